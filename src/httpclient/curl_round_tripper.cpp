// The libcurl round-tripper: every transfer on one multi handle driven by one thread.
// The body of the libcurl module (see curl_module.h).
#include <curl/curl.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/format.h"
#include "base/strings.h"
#include "base/wait.h"
#include "httpclient/client.h"
#include "httpclient/curl_module.h"

namespace qov::httpclient {
namespace {

// Runs HTTP exchanges on a libcurl multi handle and hands each one back as a response whose body
// is read while it is still arriving. RoundTrip fills a Transfer, queues it on CurlLoop and sleeps
// until the loop thread has stored the response head or finished the transfer. Callbacks onHeader
// and onData fill the Transfer under its mutex, CurlBody drains it, and finish() records the end.
// Cancels and resumes go through the loop's queues too, so the caller's side makes no curl call on
// a transfer once Add has accepted it.
std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Body bytes buffered per transfer before it pauses, and the level at which it resumes.
constexpr size_t kPauseAt = 256u << 10;
constexpr size_t kResumeAt = 64u << 10;

const base::Error kErrClientClosed = base::Wrap(kErrConnectionClosed, "HTTP client closed");
const base::Error kErrBodyClosed = base::Error::New("response body closed");

class CurlLoop;

// One exchange, shared by the caller's thread, the body and the loop thread.
struct Transfer {
  // libcurl reads the header list without copying it, so it must outlive the easy handle. The
  // handle is therefore cleaned up before the last reference to the Transfer goes.
  ~Transfer() {
    if (header_list) curl_slist_free_all(header_list);
  }

  Request request;
  // Owned by the loop thread once queued; cleaned up there.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  // CURLOPT_ERRORBUFFER points libcurl here. It stays empty when curl has no detail to give, and
  // curlError then falls back to the generic text.
  char errbuf[CURL_ERROR_SIZE] = {};
  base::DoneCallback on_ctx_done;  // set once by the requesting thread

  // Loop thread only.
  bool in_multi = false;
  // Zero means that no status code could be read from the status line. onHeader then asks curl for
  // the code.
  int pending_status = 0;
  Headers pending_headers;

  std::mutex mu;
  std::condition_variable cv;  // with mu
  bool head_done = false;      // guarded by mu
  int status = 0;              // guarded by mu
  Headers headers;             // guarded by mu
  std::string data;            // guarded by mu; unread from data_off on
  size_t data_off = 0;         // guarded by mu
  bool paused = false;         // guarded by mu; the write callback paused the transfer
  bool resume_asked = false;   // guarded by mu
  bool finished = false;       // guarded by mu; no more data will come
  base::Error error;           // guarded by mu; why it finished, when not at the body's end

  size_t unreadLocked() const { return data.size() - data_off; }
};

// The first end wins: a cancel that arrives after the transfer completed changes nothing. A clean
// end without a head is turned into an error, because RoundTrip reports t.error whenever it wakes
// with head_done unset.
void finish(Transfer& t, base::Error err) {
  std::lock_guard lock(t.mu);
  if (t.finished) return;
  t.finished = true;
  if (!t.head_done && !err) err = base::Error::New("connection closed before the response head");
  t.error = std::move(err);
  t.cv.notify_all();
}

// Collects header lines into the pending fields, which need no lock as the loop thread alone uses
// them, and publishes them in one step at the blank line. It returns n on each path, since any
// other count makes libcurl abort the transfer.
size_t onHeader(char* buffer, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(buffer, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  {
    std::lock_guard lock(t.mu);
    if (t.head_done) return n;  // trailers
  }
  // A status line starts a new block, so whatever an interim answer left in the pending fields is
  // dropped here.
  if (line.starts_with("HTTP/")) {
    t.pending_headers = Headers();
    t.pending_status = 0;
    size_t sp = line.find(' ');
    // In "HTTP/1.1 200 OK" the space is at 8, so at least 12 characters are needed and the digits
    // are at 9 to 11. "HTTP/2 200" has no reason phrase and just fits, with the space at 6 and a
    // length of 10.
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      int code = 0;
      for (size_t i = sp + 1; i < sp + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') return n;
        code = code * 10 + (line[i] - '0');
      }
      t.pending_status = code;
    }
    return n;
  }
  if (line.empty()) {
    // With "100 Continue" the pending status is 100, so nothing is published and the caller keeps
    // waiting. A status of 0 still counts as a final head, with curl's own code in its place.
    if (t.pending_status >= 200 || t.pending_status == 0) {
      long code = 0;
      curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
      std::lock_guard lock(t.mu);
      t.head_done = true;
      t.status = t.pending_status ? t.pending_status : static_cast<int>(code);
      t.headers = std::move(t.pending_headers);
      t.cv.notify_all();
    }
    // An interim (1xx) answer: the real one follows.
    return n;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t.pending_headers.Fields().empty()) {
    // An obsolete folded continuation of the previous field.
    auto fields = t.pending_headers.Fields();
    // Name and value are copied before pop_back destroys the entry they come from. "X-A: one"
    // followed by "  two" ends up as a single field with the value "one two".
    std::string name = fields.back().first;
    std::string value = fields.back().second + " " + std::string(trimOws(line));
    fields.pop_back();
    t.pending_headers = Headers();
    for (auto& [k, v] : fields) t.pending_headers.Add(k, v);
    t.pending_headers.Add(name, value);
    return n;
  }
  size_t colon = line.find(':');
  // A line without a colon, or with nothing before it, is skipped and does not fail the transfer.
  if (colon != std::string_view::npos && colon > 0)
    t.pending_headers.Add(line.substr(0, colon), trimOws(line.substr(colon + 1)));
  return n;
}

// Appends body bytes to the Transfer's buffer, or pauses the transfer when the reader is too far
// behind.
size_t onData(char* buffer, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t n = size * count;
  std::lock_guard lock(t.mu);
  // A call means that data is flowing again, so both flags are reset and a later pause can ask for
  // its own resume.
  t.paused = false;
  t.resume_asked = false;
  if (!t.head_done) {
    // Bodies follow their head; a server that skipped it sends plain data.
    long code = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
    t.head_done = true;
    t.status = static_cast<int>(code);
    t.headers = std::move(t.pending_headers);
  }
  // The check comes before the append, so the buffer can pass the mark by one chunk: with 262,143
  // bytes unread the next chunk is still taken. On a pause nothing is stored, because libcurl
  // keeps these bytes and delivers them again after the resume.
  if (t.unreadLocked() >= kPauseAt) {
    t.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  // Read bytes are dropped once they make up at least half of the buffer, so an erase never moves
  // more than it frees. With 100 KiB read out of 180 KiB, 80 KiB move to the front; erasing on
  // each call would move the unread part over and over.
  if (t.data_off > 0 && t.data_off * 2 >= t.data.size()) {
    t.data.erase(0, t.data_off);
    t.data_off = 0;
  }
  t.data.append(buffer, n);
  t.cv.notify_all();
  return n;
}

// The multi handle and the thread that drives it, started by the first transfer (a
// round-tripper that never sends holds no thread). Other threads only queue work and
// wake the thread; every curl call on a queued transfer happens on it.
class CurlLoop {
 public:
  CurlLoop() : multi_(curl_multi_init()) {}
  // The thread must have ended by now, since it uses multi_ until run() returns. Stop() sees to
  // that.
  ~CurlLoop() {
    if (multi_) curl_multi_cleanup(multi_);
  }

  bool Ok() const { return multi_ != nullptr; }

  // Not while a transfer is being added: the owner stops the loop when no request of its
  // own is under way.
  void Stop() {
    {
      // Set under mu_, so that an Add either queued its transfer before this and run() ends it, or
      // sees the flag and returns false.
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    if (thread_.joinable()) thread_.join();
  }

  // On false the caller still owns the easy handle and must clean it up. On true the handle
  // belongs to the loop thread.
  bool Add(std::shared_ptr<Transfer> t) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return false;
      adds_.push_back(std::move(t));
    }
    // The transfer is queued before the thread starts, so the first pass of run() already finds
    // it.
    std::call_once(started_, [this] { thread_ = std::thread([this] { run(); }); });
    curl_multi_wakeup(multi_);
    return true;
  }

  // Takes a weak pointer, so a queued cancel does not keep alive a transfer that has already gone.
  void Cancel(std::weak_ptr<Transfer> t, base::Error why) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;  // the loop ends every transfer as it stops
      cancels_.emplace_back(std::move(t), std::move(why));
    }
    curl_multi_wakeup(multi_);
  }

  void Resume(std::weak_ptr<Transfer> t) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      resumes_.push_back(std::move(t));
    }
    curl_multi_wakeup(multi_);
  }

 private:
  // The handle leaves the multi before it is cleaned up, and active_ is erased while t->easy still
  // holds the key. The caller must pass a pointer of its own: a reference to the entry in active_
  // would die at the erase.
  void remove(const std::shared_ptr<Transfer>& t) {
    if (t->in_multi) {
      curl_multi_remove_handle(multi_, t->easy);
      t->in_multi = false;
      active_.erase(t->easy);
    }
    if (t->easy) {
      curl_easy_cleanup(t->easy);
      t->easy = nullptr;
    }
  }

  base::Error curlError(const Transfer& t, CURLcode code) {
    std::string text = t.errbuf[0] ? std::string(t.errbuf) : curl_easy_strerror(code);
    // "Failed to connect" becomes "failed to connect", because RequestFailed puts this text into a
    // longer message.
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
    return base::Error::New(std::move(text));
  }

  void run() {
    while (true) {
      std::vector<std::shared_ptr<Transfer>> adds;
      std::vector<std::pair<std::weak_ptr<Transfer>, base::Error>> cancels;
      std::vector<std::weak_ptr<Transfer>> resumes;
      {
        // The queues are swapped out under the lock and worked off without it, so other threads
        // never wait for mu_ while curl runs its callbacks.
        std::lock_guard lock(mu_);
        if (stopping_) break;
        adds.swap(adds_);
        cancels.swap(cancels_);
        resumes.swap(resumes_);
      }
      // Adds go before cancels. A transfer that was queued and cancelled within one pass is then
      // in the multi when its cancel is handled; the other way round, its handle would be gone
      // before the add.
      for (auto& t : adds) {
        CURLMcode rc = curl_multi_add_handle(multi_, t->easy);
        if (rc != CURLM_OK) {
          remove(t);
          finish(*t, base::Error::New(curl_multi_strerror(rc)));
          continue;
        }
        t->in_multi = true;
        active_[t->easy] = t;
      }
      // Dropped now, because the poll below may last up to ten seconds and these copies would keep
      // ended transfers alive that long.
      adds.clear();
      for (auto& [weak, why] : cancels) {
        auto t = weak.lock();
        if (!t) continue;
        remove(t);
        finish(*t, why);
      }
      cancels.clear();
      for (auto& weak : resumes) {
        auto t = weak.lock();
        // A cancel in this same pass may have cleaned up the handle, so in_multi is checked first.
        if (t && t->in_multi) curl_easy_pause(t->easy, CURLPAUSE_CONT);
      }
      resumes.clear();

      int running = 0;
      // The header and write callbacks run inside this call, on this thread.
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        auto it = active_.find(m->easy_handle);
        if (it == active_.end()) continue;
        // A copy of the pointer, as remove() erases the entry that it refers to.
        std::shared_ptr<Transfer> t = it->second;
        // Read before remove(), since taking the handle out of the multi invalidates the message m
        // points to.
        CURLcode result = m->data.result;
        base::Error err = result == CURLE_OK ? base::Error() : curlError(*t, result);
        remove(t);
        finish(*t, std::move(err));
      }
      // Waits for socket activity, curl's own timers, or a wake-up from another thread.
      curl_multi_poll(multi_, nullptr, 0, 10000, nullptr);
    }
    std::vector<std::shared_ptr<Transfer>> left;
    {
      std::lock_guard lock(mu_);
      left.swap(adds_);
      cancels_.clear();
      resumes_.clear();
    }
    // Copied out first, because remove() erases from active_ and would break an iteration over it.
    // Transfers still waiting in adds_ end the same way, although they never entered the multi.
    for (auto& [easy, t] : active_) left.push_back(t);
    for (auto& t : left) {
      remove(t);
      finish(*t, kErrClientClosed);
    }
    active_.clear();
  }

  CURLM* multi_;
  std::once_flag started_;
  std::thread thread_;  // set once, under started_
  std::mutex mu_;
  bool stopping_ = false;                                                 // guarded by mu_
  std::vector<std::shared_ptr<Transfer>> adds_;                           // guarded by mu_
  std::vector<std::pair<std::weak_ptr<Transfer>, base::Error>> cancels_;  // guarded by mu_
  std::vector<std::weak_ptr<Transfer>> resumes_;                          // guarded by mu_
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;           // loop thread only
};

class CurlBody final : public Body {
 public:
  CurlBody(std::shared_ptr<Transfer> t, std::weak_ptr<CurlLoop> loop)
      : t_(std::move(t)), loop_(std::move(loop)) {}
  // Dropping a body that was not read to its end cancels the transfer, so the loop does not keep
  // it running or paused for nobody.
  ~CurlBody() override { Close(); }

  // Hands over buffered bytes first and the transfer's error only after them, so data that came
  // before a failure is not lost. Zero for a non-empty buffer means the body's end. If ctx ends
  // during the wait, only this call fails and the transfer goes on.
  base::Result<size_t> Read(const base::Context& ctx, std::span<char> buffer) override {
    Transfer& t = *t_;
    std::unique_lock lock(t.mu);
    if (!base::WaitOrDone(ctx, lock, t.cv, [&] { return t.unreadLocked() > 0 || t.finished; }))
      return base::Fail(ctx.Err());
    size_t n = std::min(buffer.size(), t.unreadLocked());
    if (n > 0) {
      std::memcpy(buffer.data(), t.data.data() + t.data_off, n);
      t.data_off += n;
      if (t.data_off == t.data.size()) {
        t.data.clear();
        t.data_off = 0;
      }
      // The gap between the two marks keeps the transfer from switching at each read. With exactly
      // 262,144 bytes unread and reads of 777, the 254th read leaves 64,786, the first count under
      // 65,536, and asks for the resume. resume_asked keeps later reads from queueing it again
      // before onData runs.
      bool resume = t.paused && !t.resume_asked && t.unreadLocked() < kResumeAt;
      if (resume) t.resume_asked = true;
      // Released before Resume takes the loop's mutex, so the two locks are not held together
      // here.
      lock.unlock();
      if (resume)
        if (auto loop = loop_.lock()) loop->Resume(t_);
      return n;
    }
    if (buffer.empty()) return size_t{0};
    if (t.error) return base::Fail(RequestFailed(t.request, t.error));
    return size_t{0};
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    {
      std::lock_guard lock(t_->mu);
      // A finished transfer has already left the loop, so there is nothing to cancel.
      if (t_->finished) return;
    }
    if (auto loop = loop_.lock()) loop->Cancel(t_, kErrBodyClosed);
  }

 private:
  std::shared_ptr<Transfer> t_;
  std::weak_ptr<CurlLoop> loop_;
  bool closed_ = false;
};

bool validHeaderValue(std::string_view v) {
  // The length of 3 is given because a view made from the bare literal would stop at the NUL and
  // leave it out of the set.
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

class CurlRoundTripper final : public RoundTripper {
 public:
  explicit CurlRoundTripper(CurlOptions options)
      : options_(options),
        global_(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK),
        loop_(std::make_shared<CurlLoop>()) {}
  // The order matters: the loop thread is joined first, then this reference to the loop is
  // dropped, and libcurl's global state goes last. Bodies hold the loop weakly and may outlive
  // this object; their transfers have ended with kErrClientClosed unless they finished earlier.
  ~CurlRoundTripper() override {
    if (loop_->Ok()) loop_->Stop();
    loop_.reset();
    if (global_) curl_global_cleanup();
  }

  // Checks the request, starts the transfer and returns at the response head. A failure after that
  // point reaches the caller through the body's Read.
  base::Result<Response> RoundTrip(const base::Context& ctx, Request request) override {
    if (!global_ || !loop_->Ok())
      return base::Fail(base::Errorf("{}: libcurl could not be initialised", Describe(request)));
    if (!IsToken(request.method))
      return base::Fail(base::Errorf("invalid HTTP method {}", base::Quote(request.method)));
    for (auto& [name, value] : request.headers.Fields()) {
      if (!IsToken(name))
        return base::Fail(
            base::Errorf("{}: invalid header name {}", Describe(request), base::Quote(name)));
      if (!validHeaderValue(value))
        return base::Fail(base::Errorf("{}: invalid value for header {}", Describe(request), name));
    }
    if (ctx.Done()) return base::Fail(RequestFailed(request, ctx.Err()));

    auto t = std::make_shared<Transfer>();
    t->request = std::move(request);
    if (base::Error err = setUp(*t)) {
      if (t->easy) curl_easy_cleanup(t->easy);
      return base::Fail(RequestFailed(t->request, err));
    }
    if (!loop_->Add(t)) {
      curl_easy_cleanup(t->easy);
      t->easy = nullptr;
      return base::Fail(RequestFailed(t->request, kErrClientClosed));
    }
    // The callback is stored in the Transfer itself, so a strong pointer in it would form a cycle
    // and the Transfer would never be freed.
    std::weak_ptr<Transfer> weak = t;
    std::weak_ptr<CurlLoop> weak_loop = loop_;
    // Registered after Add, so that a cancel from it cannot be queued ahead of the transfer it is
    // meant for.
    t->on_ctx_done = ctx.OnDone([weak, weak_loop, ctx] {
      if (auto loop = weak_loop.lock()) loop->Cancel(weak, ctx.Err());
    });

    std::unique_lock lock(t->mu);
    // The context is not watched here. Its end comes in through the callback above, as a Cancel
    // that makes the loop call finish().
    t->cv.wait(lock, [&] { return t->head_done || t->finished; });
    if (!t->head_done) return base::Fail(RequestFailed(t->request, t->error));
    Response response;
    response.status = t->status;
    response.headers = t->headers;
    lock.unlock();
    response.body = std::make_unique<CurlBody>(t, loop_);
    return response;
  }

 private:
  // Passes curl raw pointers into t (callback data, error buffer, body, header list), so t must
  // stay at its address until the easy handle is cleaned up. On an error the caller cleans up
  // t.easy, which may be null.
  base::Error setUp(Transfer& t) {
    t.easy = curl_easy_init();
    if (!t.easy) return base::Error::New("libcurl could not make a handle");
    CURL* e = t.easy;
    const Request& r = t.request;
    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    // Keeps libcurl from using signals for timeouts, which would affect the whole process from the
    // loop thread.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect comes back as an ordinary response, which leaves the decision to
    // RedirectFollower.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    // Without this a proxy's 200 answer to CONNECT would reach onHeader and be published as the
    // response head.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onData);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    // Decoding happens before onData, so the pause and resume marks count decoded bytes.
    if (options_.decompress) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    if (options_.connect_timeout.count() > 0)
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(options_.connect_timeout.count()));
    if (r.method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (r.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      if (r.method == "POST" || !r.body.empty()) {
        // With the size given, a body may contain zero bytes; curl would otherwise measure it as a
        // C string. The body is not copied either and is read from t.request as it is sent.
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
      }
      // The body options switch curl to POST, so for PUT and the like the method name is put back
      // here. A DELETE without a body sets just this.
      if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
    // No "Expect: 100-continue" round trip before large bodies; libcurl's own Accept and
    // Content-Type defaults give way to the request's.
    bool has_accept = false, has_type = false;
    auto append = [&](const std::string& line) {
      // A failed append returns null and leaves the old list intact, so header_list is overwritten
      // only on success and the Transfer can still free it.
      curl_slist* next = curl_slist_append(t.header_list, line.c_str());
      if (!next) return false;
      t.header_list = next;
      return true;
    };
    for (auto& [name, value] : r.headers.Fields()) {
      has_accept = has_accept || base::EqualFoldAscii(name, "Accept");
      has_type = has_type || base::EqualFoldAscii(name, "Content-Type");
      // "Name;" is libcurl's way to send a header with an empty value.
      if (!append(value.empty() ? name + ";" : name + ": " + value))
        return base::Error::New("out of memory");
    }
    if (!append("Expect:")) return base::Error::New("out of memory");
    if (!has_accept && !append("Accept:")) return base::Error::New("out of memory");
    if (!has_type && !append("Content-Type:")) return base::Error::New("out of memory");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);
    return {};
  }

  const CurlOptions options_;
  // Members are initialised in the order of declaration. This one must stay ahead of loop_, whose
  // constructor already calls into libcurl.
  const bool global_;
  std::shared_ptr<CurlLoop> loop_;
};

std::shared_ptr<RoundTripper> newCurlRoundTripper(CurlOptions options) {
  return std::make_shared<CurlRoundTripper>(options);
}

// Lives in the module's static storage, so the pointer handed out below is valid while the module
// stays loaded.
const CurlModuleApi kApi = {.abi = CurlModuleApi::kAbi, .new_round_tripper = newCurlRoundTripper};

}  // namespace
}  // namespace qov::httpclient

// C linkage keeps the symbol's name equal to kCurlModuleEntry, by which the program looks it up.
// The two must change together.
extern "C" __attribute__((visibility("default"))) const void* qov_curl_module() {
  return &qov::httpclient::kApi;
}
