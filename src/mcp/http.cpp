#include "mcp/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/format.h"
#include "base/url.h"
#include "base/wait.h"
#include "mcp/http_shared.h"
#include "mcp/transport.h"

namespace qov::mcp {
namespace {

using internal::Describe;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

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
  ~Transfer() {
    if (header_list) curl_slist_free_all(header_list);
  }

  HttpRequest request;
  // Owned by the loop thread once queued; cleaned up there.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  base::DoneCallback on_ctx_done;  // set once by the requesting thread

  // Loop thread only.
  bool in_multi = false;
  int pending_status = 0;
  HttpHeaders pending_headers;

  std::mutex mu;
  std::condition_variable cv;  // with mu
  bool head_done = false;      // guarded by mu
  int status = 0;              // guarded by mu
  HttpHeaders headers;         // guarded by mu
  std::string data;            // guarded by mu; unread from data_off on
  size_t data_off = 0;         // guarded by mu
  bool paused = false;         // guarded by mu; the write callback paused the transfer
  bool resume_asked = false;   // guarded by mu
  bool finished = false;       // guarded by mu; no more data will come
  base::Error error;           // guarded by mu; why it finished, when not at the body's end

  size_t unreadLocked() const { return data.size() - data_off; }
};

void finish(Transfer& t, base::Error err) {
  std::lock_guard lock(t.mu);
  if (t.finished) return;
  t.finished = true;
  if (!t.head_done && !err) err = base::Error::New("connection closed before the response head");
  t.error = std::move(err);
  t.cv.notify_all();
}

size_t onHeader(char* buffer, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(buffer, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  {
    std::lock_guard lock(t.mu);
    if (t.head_done) return n;  // trailers
  }
  if (line.starts_with("HTTP/")) {
    t.pending_headers = HttpHeaders();
    t.pending_status = 0;
    size_t sp = line.find(' ');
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
    std::string name = fields.back().first;
    std::string value = fields.back().second + " " + std::string(trimOws(line));
    fields.pop_back();
    t.pending_headers = HttpHeaders();
    for (auto& [k, v] : fields) t.pending_headers.Add(k, v);
    t.pending_headers.Add(name, value);
    return n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0)
    t.pending_headers.Add(line.substr(0, colon), trimOws(line.substr(colon + 1)));
  return n;
}

size_t onData(char* buffer, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t n = size * count;
  std::lock_guard lock(t.mu);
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
  if (t.unreadLocked() >= kPauseAt) {
    t.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (t.data_off > 0 && t.data_off * 2 >= t.data.size()) {
    t.data.erase(0, t.data_off);
    t.data_off = 0;
  }
  t.data.append(buffer, n);
  t.cv.notify_all();
  return n;
}

// The multi handle and the thread that drives it. Other threads only queue work and
// wake the thread; every curl call on a queued transfer happens on it.
class CurlLoop {
 public:
  CurlLoop() : multi_(curl_multi_init()) {}
  ~CurlLoop() {
    if (multi_) curl_multi_cleanup(multi_);
  }

  bool Ok() const { return multi_ != nullptr; }
  void Start() {
    thread_ = std::thread([this] { run(); });
  }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    if (thread_.joinable()) thread_.join();
  }

  bool Add(std::shared_ptr<Transfer> t) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return false;
      adds_.push_back(std::move(t));
    }
    curl_multi_wakeup(multi_);
    return true;
  }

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
    if (!text.empty()) text[0] = lower(text[0]);
    return base::Error::New(std::move(text));
  }

  void run() {
    while (true) {
      std::vector<std::shared_ptr<Transfer>> adds;
      std::vector<std::pair<std::weak_ptr<Transfer>, base::Error>> cancels;
      std::vector<std::weak_ptr<Transfer>> resumes;
      {
        std::lock_guard lock(mu_);
        if (stopping_) break;
        adds.swap(adds_);
        cancels.swap(cancels_);
        resumes.swap(resumes_);
      }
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
        if (t && t->in_multi) curl_easy_pause(t->easy, CURLPAUSE_CONT);
      }
      resumes.clear();

      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        auto it = active_.find(m->easy_handle);
        if (it == active_.end()) continue;
        std::shared_ptr<Transfer> t = it->second;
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
    for (auto& [easy, t] : active_) left.push_back(t);
    for (auto& t : left) {
      remove(t);
      finish(*t, kErrClientClosed);
    }
    active_.clear();
  }

  CURLM* multi_;
  std::thread thread_;
  std::mutex mu_;
  bool stopping_ = false;                                                 // guarded by mu_
  std::vector<std::shared_ptr<Transfer>> adds_;                           // guarded by mu_
  std::vector<std::pair<std::weak_ptr<Transfer>, base::Error>> cancels_;  // guarded by mu_
  std::vector<std::weak_ptr<Transfer>> resumes_;                          // guarded by mu_
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;           // loop thread only
};

class CurlBody final : public HttpBody {
 public:
  CurlBody(std::shared_ptr<Transfer> t, std::weak_ptr<CurlLoop> loop)
      : t_(std::move(t)), loop_(std::move(loop)) {}
  ~CurlBody() override { Close(); }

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
      bool resume = t.paused && !t.resume_asked && t.unreadLocked() < kResumeAt;
      if (resume) t.resume_asked = true;
      lock.unlock();
      if (resume)
        if (auto loop = loop_.lock()) loop->Resume(t_);
      return n;
    }
    if (buffer.empty()) return size_t{0};
    if (t.error) return base::Fail(base::Wrap(t.error, Describe(t.request)));
    return size_t{0};
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    {
      std::lock_guard lock(t_->mu);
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
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

class CurlRoundTripper final : public HttpRoundTripper {
 public:
  explicit CurlRoundTripper(CurlOptions options)
      : options_(options),
        global_(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK),
        loop_(std::make_shared<CurlLoop>()) {
    if (loop_->Ok()) loop_->Start();
  }
  ~CurlRoundTripper() override {
    if (loop_->Ok()) loop_->Stop();
    loop_.reset();
    if (global_) curl_global_cleanup();
  }

  base::Result<HttpResponse> RoundTrip(const base::Context& ctx, HttpRequest request) override {
    if (!global_ || !loop_->Ok())
      return base::Fail(base::Errorf("{}: libcurl could not be initialised", Describe(request)));
    if (request.method.empty() ||
        !std::all_of(request.method.begin(), request.method.end(), isTokenChar))
      return base::Fail(base::Errorf("invalid HTTP method {}", base::Quote(request.method)));
    for (auto& [name, value] : request.headers.Fields()) {
      if (name.empty() || !std::all_of(name.begin(), name.end(), isTokenChar))
        return base::Fail(
            base::Errorf("{}: invalid header name {}", Describe(request), base::Quote(name)));
      if (!validHeaderValue(value))
        return base::Fail(base::Errorf("{}: invalid value for header {}", Describe(request), name));
    }
    if (ctx.Done()) return base::Fail(base::Wrap(ctx.Err(), Describe(request)));

    auto t = std::make_shared<Transfer>();
    t->request = std::move(request);
    if (base::Error err = setUp(*t)) {
      if (t->easy) curl_easy_cleanup(t->easy);
      return base::Fail(base::Wrap(err, Describe(t->request)));
    }
    if (!loop_->Add(t)) {
      curl_easy_cleanup(t->easy);
      t->easy = nullptr;
      return base::Fail(base::Wrap(kErrClientClosed, Describe(t->request)));
    }
    std::weak_ptr<Transfer> weak = t;
    std::weak_ptr<CurlLoop> weak_loop = loop_;
    t->on_ctx_done = ctx.OnDone([weak, weak_loop, ctx] {
      if (auto loop = weak_loop.lock()) loop->Cancel(weak, ctx.Err());
    });

    std::unique_lock lock(t->mu);
    t->cv.wait(lock, [&] { return t->head_done || t->finished; });
    if (!t->head_done) return base::Fail(base::Wrap(t->error, Describe(t->request)));
    HttpResponse response;
    response.status = t->status;
    response.headers = t->headers;
    lock.unlock();
    response.body = std::make_unique<CurlBody>(t, loop_);
    return response;
  }

 private:
  base::Error setUp(Transfer& t) {
    t.easy = curl_easy_init();
    if (!t.easy) return base::Error::New("libcurl could not make a handle");
    CURL* e = t.easy;
    const HttpRequest& r = t.request;
    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onData);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    if (options_.connect_timeout.count() > 0)
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(options_.connect_timeout.count()));
    if (r.method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (r.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      if (r.method == "POST" || !r.body.empty()) {
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
      }
      if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
    // No "Expect: 100-continue" round trip before large bodies; libcurl's own Accept and
    // Content-Type defaults give way to the request's.
    bool has_accept = false, has_type = false;
    auto append = [&](const std::string& line) {
      curl_slist* next = curl_slist_append(t.header_list, line.c_str());
      if (!next) return false;
      t.header_list = next;
      return true;
    };
    for (auto& [name, value] : r.headers.Fields()) {
      has_accept = has_accept || equalFold(name, "Accept");
      has_type = has_type || equalFold(name, "Content-Type");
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
  const bool global_;
  std::shared_ptr<CurlLoop> loop_;
};

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

class RedirectFollower final : public HttpRoundTripper {
 public:
  RedirectFollower(std::shared_ptr<HttpRoundTripper> next, int max)
      : next_(std::move(next)), max_(max) {}

  base::Result<HttpResponse> RoundTrip(const base::Context& ctx, HttpRequest request) override {
    const std::string first = Describe(request);
    auto origin = Origin(request.url);
    for (int hops = 0;; ++hops) {
      // Keep the request: the next hop may need it again.
      auto response = next_->RoundTrip(ctx, request);
      if (!response || !isRedirect(response->status)) return response;
      std::string location = response->headers.Get("Location");
      if (location.empty()) return response;
      response->body->Close();
      auto target = ResolveUrl(request.url, location);
      if (!target)
        return base::Fail(base::Wrapf(target.error(), "{}: following the redirect", first));
      auto target_origin = Origin(*target);
      if (!origin || !target_origin || *origin != *target_origin) {
        return base::Fail(base::Error::WithCause(
            fmt::format("{}: {} ({})", first, kErrCrossOriginRedirect.Message(),
                        base::Quote(*target)),
            kErrCrossOriginRedirect));
      }
      if (hops + 1 > max_)
        return base::Fail(base::Errorf("{}: stopped after {} redirects", first, max_));
      int status = response->status;
      if (status == 303 ? request.method != "HEAD"
                        : (status == 301 || status == 302) && request.method == "POST") {
        request.method = "GET";
        request.body.clear();
        request.headers.Remove("Content-Type");
        request.headers.Remove("Content-Length");
      }
      request.url = std::move(*target);
    }
  }

 private:
  std::shared_ptr<HttpRoundTripper> next_;
  const int max_;
};

// RFC 3986 section 5.2.4 on an escaped path.
std::string removeDotSegments(std::string_view path) {
  std::vector<std::string_view> out;
  bool absolute = path.starts_with('/');
  std::string_view rest = absolute ? path.substr(1) : path;
  bool trailing = false;
  while (true) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    bool last = slash == std::string_view::npos;
    trailing = false;
    if (seg == ".") {
      trailing = last;
    } else if (seg == "..") {
      if (!out.empty()) out.pop_back();
      trailing = last;
    } else {
      out.push_back(seg);
    }
    if (last) break;
    rest.remove_prefix(slash + 1);
  }
  std::string result = absolute ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) result += '/';
    result += out[i];
  }
  if (trailing && !result.ends_with('/')) result += '/';
  return result;
}

}  // namespace

void HttpHeaders::Set(std::string_view name, std::string_view value) {
  Remove(name);
  Add(name, value);
}

void HttpHeaders::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void HttpHeaders::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return equalFold(f.first, name); });
}

std::string HttpHeaders::Get(std::string_view name) const {
  for (auto& f : fields_)
    if (equalFold(f.first, name)) return f.second;
  return {};
}

bool HttpHeaders::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return equalFold(f.first, name); });
}

std::string CanonicalHeaderName(std::string_view name) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), isTokenChar)) return std::string(name);
  std::string out(name);
  bool start = true;
  for (char& c : out) {
    c = start ? upper(c) : lower(c);
    start = c == '-';
  }
  return out;
}

base::Result<std::string> ReadAll(const base::Context& ctx, HttpBody& body, size_t limit) {
  std::string out;
  char chunk[16384];
  while (true) {
    auto n = body.Read(ctx, chunk);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return out;
    if (out.size() + *n > limit) {
      body.Close();
      return base::Fail(base::Wrapf(kErrBodyTooLarge, "reading more than {} bytes",
                                    static_cast<unsigned long long>(limit)));
    }
    out.append(chunk, *n);
  }
}

std::shared_ptr<HttpRoundTripper> NewCurlRoundTripper(CurlOptions options) {
  return std::make_shared<CurlRoundTripper>(options);
}

std::shared_ptr<HttpRoundTripper> FollowRedirects(std::shared_ptr<HttpRoundTripper> next,
                                                  int max_redirects) {
  return std::make_shared<RedirectFollower>(std::move(next), max_redirects);
}

std::shared_ptr<HttpRoundTripper> NewDefaultHttpClient() {
  return FollowRedirects(NewCurlRoundTripper());
}

base::Result<std::string> ResolveUrl(std::string_view base_text, std::string_view ref_text) {
  auto base = base::ParseUrl(base_text);
  if (!base) return base::Fail(base.error());
  auto ref = base::ParseUrl(ref_text);
  if (!ref) return base::Fail(ref.error());
  if (base->scheme.empty() || base->host.empty())
    return base::Fail(base::Errorf("base URL {} is not absolute", base::Quote(base_text)));
  base::Url out;
  std::string path;
  std::string query;
  if (!ref->scheme.empty() || !ref->host.empty() || !ref->user.empty()) {
    out.scheme = ref->scheme.empty() ? base->scheme : ref->scheme;
    out.user = ref->user;
    out.host = ref->host;
    path = removeDotSegments(ref->EscapedPath());
    query = ref->raw_query;
  } else {
    out.scheme = base->scheme;
    out.user = base->user;
    out.host = base->host;
    std::string ref_path = ref->EscapedPath();
    if (ref_path.empty()) {
      path = base->EscapedPath();
      query = ref->raw_query.empty() && !ref->force_query ? base->raw_query : ref->raw_query;
    } else {
      if (ref_path.starts_with('/')) {
        path = ref_path;
      } else {
        std::string bp = base->EscapedPath();
        size_t slash = bp.rfind('/');
        path = (slash == std::string::npos ? std::string("/") : bp.substr(0, slash + 1)) + ref_path;
      }
      query = ref->raw_query;
    }
    path = removeDotSegments(path);
  }
  if (!path.empty() && !path.starts_with('/')) path.insert(0, "/");
  std::string text = out.String() + path;
  if (!query.empty()) text += "?" + query;
  auto check = base::ParseUrl(text);
  if (!check) return base::Fail(check.error());
  return check->String();
}

base::Result<std::string> Origin(std::string_view url) {
  auto u = base::ParseUrl(url);
  if (!u) return base::Fail(u.error());
  if ((u->scheme != "http" && u->scheme != "https") || u->host.empty())
    return base::Fail(base::Errorf("{} is not an absolute http(s) URL", base::Quote(url)));
  std::string host = u->Hostname();
  std::transform(host.begin(), host.end(), host.begin(), lower);
  std::string port = u->Port();
  if (port.empty()) port = u->scheme == "https" ? "443" : "80";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return u->scheme + "://" + host + ":" + port;
}

std::string_view HttpStatusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 409:
      return "Conflict";
    case 415:
      return "Unsupported Media Type";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

}  // namespace qov::mcp
