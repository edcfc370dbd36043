#include "httpserver/conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "base/fd.h"
#include "base/format.h"
#include "httpserver/wire.h"

namespace qov::httpserver {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kListenTag = 0;
constexpr uint64_t kWakeTag = 1;
// How long, and how much, a refused request's unread rest is read and dropped after the
// answer, so that closing does not reset the connection before the client has read it.
constexpr auto kLingerTime = 500ms;
constexpr size_t kLingerBytes = 256 * 1024;
// An answer buffer up to this size stays with its connection for the next answer.
constexpr size_t kKeptAnswerBytes = 16 * 1024;
// What one readiness report may read before other connections get their turn.
constexpr size_t kReadBudget = 1 << 20;
// After accept fails for want of descriptors, how long before it is tried again.
constexpr auto kAcceptPause = 100ms;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// A warning that a hostile peer could repeat at will: logged at most once in a while,
// with the count of those left out since.
class rateLimitedWarning {
 public:
  template <class... As>
  void Log(const logging::Logger& logger, std::string_view msg, As&&... attrs) {
    Clock::time_point now = Clock::now();
    if (now < next_) {
      ++suppressed_;
      return;
    }
    next_ = now + 10s;
    logger.Warn(msg, std::forward<As>(attrs)..., logging::Int("suppressed", suppressed_));
    suppressed_ = 0;
  }

 private:
  Clock::time_point next_{};
  int64_t suppressed_ = 0;
};

std::string addressText(const sockaddr_in& a) {
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return buf;
}

}  // namespace

struct ConnServer::Conn {
  enum class State { kHead, kBody, kRunning, kWriting, kLinger };
  uint64_t id = 0;
  base::UniqueFd fd;
  ConnEnds ends;
  State state = State::kHead;
  uint32_t interest = 0;
  std::optional<Clock::time_point> deadline;
  Clock::time_point idle_since;
  Clock::time_point request_start;
  bool started = false;  // a byte of the current request has arrived
  int64_t served = 0;    // answers written
  std::string in;        // read, not yet taken apart
  size_t scanned = 0;    // how much of `in` is known to hold no end of the head
  // The request being read.
  std::shared_ptr<Request> req;
  std::optional<ChunkedDecoder> chunked;
  uint64_t body_need = 0;
  bool keep_alive = true;
  bool http10 = false;
  // While its handler runs.
  base::CancelFunc cancel;
  bool peer_gone = false;  // closed or reset by the client: the answer is dropped
  bool peer_eof = false;   // the client sent its last bytes: close once they are served
  // The answer going out; between answers, a small buffer kept for the next one.
  std::string out;
  size_t out_off = 0;
  bool close_after = false;
  bool linger_after = false;
  size_t lingered = 0;
};

// One request's run on the pool, made and freed on the I/O thread with what it holds:
// the request, and the connection's buffer that the worker writes the answer into. The
// task that carries it is a pointer, kept inside the pool's function object. glibc's
// malloc frees a block another thread allocated under that thread's arena lock once
// the freeing thread's small cache is full, so blocks handed from the I/O thread to a
// worker and back had the two waiting on each other's locks on every request.
struct ConnServer::Job {
  uint64_t conn_id;
  std::weak_ptr<ConnServer> owner;
  std::shared_ptr<const Handler> handler;
  std::shared_ptr<Request> req;
  AnswerOptions options;
  std::string answer;
  bool close_after = false;
};

class ConnServer::Loop {
 public:
  Loop(int listen_fd, base::WorkerPool& pool, ConnLimits limits, ConnHooks hooks, base::Context ctx,
       std::shared_ptr<base::Signal> drained, std::shared_ptr<base::Signal> failed)
      : listen_fd_(listen_fd),
        pool_(pool),
        limits_(std::move(limits)),
        hooks_(std::move(hooks)),
        handler_(std::make_shared<const Handler>(hooks_.handler)),
        ctx_(std::move(ctx)),
        drained_(std::move(drained)),
        failed_(std::move(failed)) {}

  base::Error Open() {
    epoll_.Reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_) return base::Errorf("httpserver: epoll: {}", std::strerror(errno));
    wake_.Reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake_) return base::Errorf("httpserver: eventfd: {}", std::strerror(errno));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeTag;
    if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, wake_.Get(), &ev) != 0)
      return base::Errorf("httpserver: epoll add: {}", std::strerror(errno));
    if (base::Error err = watchListener()) return err;
    return {};
  }

  void Run(std::weak_ptr<ConnServer> owner) {
    owner_ = std::move(owner);
    thread_ = std::thread([this] {
      ::pthread_setname_np(::pthread_self(), "qov-http");
      run();
    });
  }

  void Post(std::unique_ptr<Job> job) {
    {
      std::lock_guard lock(mu_);
      completions_.push_back(std::move(job));
    }
    wake();
  }

  void BeginShutdown() {
    draining_.store(true);
    {
      std::lock_guard lock(mu_);
      shutdown_asked_ = true;
    }
    wake();
  }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      stop_asked_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
  }

  bool Draining() const { return draining_.load(); }
  int OpenCount() const { return open_.load(); }
  base::Error Failure() const {
    std::lock_guard lock(mu_);
    return failure_;
  }

 private:
  using State = Conn::State;

  void wake() {
    uint64_t one = 1;
    (void)!::write(wake_.Get(), &one, sizeof one);
  }

  base::Error watchListener() {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kListenTag;
    if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, listen_fd_, &ev) != 0)
      return base::Errorf("httpserver: epoll add listener: {}", std::strerror(errno));
    listening_ = true;
    return {};
  }

  void unwatchListener() {
    if (!listening_) return;
    (void)::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, listen_fd_, nullptr);
    listening_ = false;
  }

  void run() {
    epoll_event events[64];
    while (true) {
      int n = ::epoll_wait(epoll_.Get(), events, 64, timeoutMs());
      if (n < 0 && errno != EINTR) {
        fail(base::Errorf("httpserver: epoll wait: {}", std::strerror(errno)));
        break;
      }
      for (int i = 0; i < n; ++i) {
        uint64_t tag = events[i].data.u64;
        if (tag == kWakeTag) {
          uint64_t count;
          (void)!::read(wake_.Get(), &count, sizeof count);
        } else if (tag == kListenTag) {
          acceptAll();
        } else if (auto it = conns_.find(tag); it != conns_.end()) {
          onEvent(*it->second, events[i].events);
        }
      }
      if (takeCommands()) break;
      while (!ready_.empty()) {
        uint64_t id = ready_.front();
        ready_.pop_front();
        if (auto it = conns_.find(id); it != conns_.end() && it->second->state == State::kHead)
          (void)advance(*it->second);
      }
      expire(Clock::now());
      if (draining_.load() && conns_.empty()) drained_->Close();
    }
    // Whatever is left goes: running handlers are cancelled (the server's context has
    // ended by now) and their answers, if they come, find no connection.
    while (!conns_.empty()) closeConn(*conns_.begin()->second);
    unwatchListener();
  }

  void fail(base::Error err) {
    {
      std::lock_guard lock(mu_);
      failure_ = std::move(err);
    }
    failed_->Close();
  }

  // The completions and requests of other threads; true when the loop is to end.
  bool takeCommands() {
    // Swapped with the shared list, so both keep their room and a completion posted
    // allocates nothing.
    std::vector<std::unique_ptr<Job>>& done = taken_;
    done.clear();
    bool shutdown = false, stop = false;
    {
      std::lock_guard lock(mu_);
      done.swap(completions_);
      shutdown = std::exchange(shutdown_asked_, false);
      stop = stop_asked_;
    }
    if (stop) return true;
    for (std::unique_ptr<Job>& job : done) finished(std::move(job));
    done.clear();
    if (shutdown) {
      unwatchListener();
      std::vector<Conn*> idle;
      for (auto& [id, conn] : conns_) {
        if (conn->state == State::kRunning || conn->state == State::kWriting)
          conn->close_after = true;
        else
          idle.push_back(conn.get());
      }
      for (Conn* conn : idle) closeConn(*conn);
    }
    return false;
  }

  int timeoutMs() const {
    std::optional<Clock::time_point> soonest = accept_resume_;
    for (const auto& [id, conn] : conns_)
      if (conn->deadline && (!soonest || *conn->deadline < *soonest)) soonest = conn->deadline;
    if (!soonest) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*soonest - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 60000));
  }

  void expire(Clock::time_point now) {
    if (accept_resume_ && now >= *accept_resume_) {
      accept_resume_.reset();
      if (!draining_.load()) (void)watchListener();
    }
    std::vector<Conn*> late;
    for (auto& [id, conn] : conns_)
      if (conn->deadline && now >= *conn->deadline) late.push_back(conn.get());
    // A head or body that is late, an answer the client does not take, an idle
    // connection past its keep-alive, a lingering close: each simply closes.
    for (Conn* conn : late) closeConn(*conn);
  }

  void acceptAll() {
    for (int i = 0; i < 64; ++i) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
        // Out of descriptors (or worse): rest a moment rather than spin on a listener
        // that stays readable.
        accept_failed_.Log(hooks_.logger, "accept failed",
                           logging::String("error", std::strerror(errno)));
        unwatchListener();
        accept_resume_ = Clock::now() + kAcceptPause;
        return;
      }
      accepted(base::UniqueFd(fd), peer);
    }
  }

  void accepted(base::UniqueFd fd, const sockaddr_in& peer) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ConnEnds ends;
    ends.remote_addr = addressText(peer);
    ends.remote_port = ntohs(peer.sin_port);
    if (::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      ends.local_addr = addressText(local);
      ends.local_port = ntohs(local.sin_port);
    }
    // Before anything is read: a connection of someone else gets nothing of ours.
    if (hooks_.admit_peer && !hooks_.admit_peer(ends)) return;
    if (static_cast<int>(conns_.size()) >= limits_.max_connections && !evictIdle()) {
      full_.Log(hooks_.logger, "connection limit reached, connection refused",
                logging::Int("limit", limits_.max_connections));
      return;
    }
    int one = 1;
    (void)::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto conn = std::make_unique<Conn>();
    conn->id = next_id_++;
    conn->fd = std::move(fd);
    conn->ends = std::move(ends);
    Clock::time_point now = Clock::now();
    conn->idle_since = now;
    // The first request's head is due from the accept on: a connection that never
    // sends anything is no cheaper to keep than one that sends slowly.
    conn->deadline = now + limits_.header_timeout;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = conn->id;
    if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, conn->fd.Get(), &ev) != 0) return;
    conn->interest = ev.events;
    open_.fetch_add(1);
    conns_.emplace(conn->id, std::move(conn));
  }

  // Closes the connection that has waited longest for a request; false when none waits.
  bool evictIdle() {
    Conn* oldest = nullptr;
    for (auto& [id, conn] : conns_)
      if (conn->state == State::kHead && !conn->started &&
          (!oldest || conn->idle_since < oldest->idle_since))
        oldest = conn.get();
    if (!oldest) return false;
    closeConn(*oldest);
    return true;
  }

  void closeConn(Conn& conn) {
    if (conn.state == State::kRunning) conn.cancel(base::Error::New("connection closed"));
    (void)::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, conn.fd.Get(), nullptr);
    open_.fetch_sub(1);
    conns_.erase(conn.id);  // closes the socket
  }

  void setInterest(Conn& conn, uint32_t events) {
    if (conn.interest == events) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = conn.id;
    (void)::epoll_ctl(epoll_.Get(), EPOLL_CTL_MOD, conn.fd.Get(), &ev);
    conn.interest = events;
  }

  void onEvent(Conn& conn, uint32_t events) {
    switch (conn.state) {
      case State::kHead:
      case State::kBody:
        if (events & EPOLLERR) return closeConn(conn);
        return readRequest(conn);
      case State::kRunning:
        return watchRunning(conn, events);
      case State::kWriting:
        if (events & (EPOLLERR | EPOLLHUP)) return closeConn(conn);
        return sendOut(conn);
      case State::kLinger:
        return linger(conn);
    }
  }

  // Reads what is there and acts on it.
  void readRequest(Conn& conn) {
    char buf[64 * 1024];
    size_t budget = kReadBudget;
    while (budget > 0) {
      ssize_t n;
      if (conn.state == State::kBody && !conn.chunked) {
        // A sized body goes straight where the handler reads it.
        std::string& body = conn.req->body;
        size_t want = std::min<uint64_t>(conn.body_need, sizeof buf);
        size_t at = body.size();
        body.resize(at + want);
        n = ::recv(conn.fd.Get(), body.data() + at, want, 0);
        body.resize(at + (n > 0 ? n : 0));
        if (n > 0) conn.body_need -= n;
      } else {
        n = ::recv(conn.fd.Get(), buf, sizeof buf, 0);
        if (n > 0) conn.in.append(buf, n);
      }
      if (n == 0) return closeConn(conn);  // the client is gone; nothing to answer
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        if (errno == EINTR) continue;
        return closeConn(conn);
      }
      budget -= std::min<size_t>(budget, n);
      if (!conn.started) {
        conn.started = true;
        conn.request_start = Clock::now();
        // A new connection's first head stays due from the accept; after an idle wait
        // the head is due from its first byte.
        if (conn.served > 0) conn.deadline = conn.request_start + limits_.header_timeout;
      }
      if (!advance(conn)) return;
      if (conn.state != State::kHead && conn.state != State::kBody) return;
    }
  }

  // Takes apart what has arrived; false when the connection was closed.
  bool advance(Conn& conn) {
    if (conn.state == State::kHead) {
      std::optional<size_t> end = FindHeadEnd(conn.in, conn.scanned);
      if (!end) {
        conn.scanned = conn.in.size();
        if (conn.in.size() > limits_.max_head_bytes) {
          refuse(conn, 431, "request header fields too large");
          return false;
        }
        return true;
      }
      if (*end > limits_.max_head_bytes) {
        refuse(conn, 431, "request header fields too large");
        return false;
      }
      auto head = ParseRequestHead(std::string_view(conn.in).substr(0, *end),
                                   {limits_.max_head_bytes, limits_.max_headers});
      conn.in.erase(0, *end);
      conn.scanned = 0;
      if (!head) {
        refuse(conn, head.error().status, head.error().text);
        return false;
      }
      return startRequest(conn, std::move(*head));
    }
    if (conn.state == State::kBody) {
      if (conn.chunked) {
        auto complete = conn.chunked->Feed(conn.in, conn.req->body);
        if (!complete) {
          refuse(conn, complete.error().status, complete.error().text);
          return false;
        }
        if (*complete) return dispatch(conn);
      } else if (conn.body_need == 0) {
        return dispatch(conn);
      }
    }
    return true;
  }

  bool startRequest(Conn& conn, RequestHead head) {
    auto req = std::make_shared<Request>();
    req->method = std::move(head.method);
    req->raw_path = std::move(head.raw_path);
    req->raw_query = std::move(head.raw_query);
    req->headers = std::move(head.headers);
    req->remote_addr = conn.ends.remote_addr;
    req->remote_port = conn.ends.remote_port;
    req->local_addr = conn.ends.local_addr;
    req->local_port = conn.ends.local_port;
    conn.keep_alive = head.keep_alive;
    conn.http10 = head.minor_version == 0;
    const bool has_body = head.chunked || head.content_length > 0;

    size_t limit = limits_.default_body_limit;
    Response refusal;
    bool admitted = true;
    if (hooks_.before_body) {
      try {
        admitted = hooks_.before_body(*req, refusal, limit);
      } catch (...) {
        refusal = Response();
        WritePlainError(refusal, 500, "internal server error");
        admitted = false;
      }
    }
    if (!admitted) {
      // The body, if any, is never read: the connection cannot be used again.
      conn.req = std::move(req);
      answerNow(conn, refusal, !has_body && conn.keep_alive, has_body);
      return false;
    }
    if (!head.chunked && head.content_length > limit) {
      refuse(conn, 413, "request body too large");
      return false;
    }
    conn.req = std::move(req);
    if (!has_body) return dispatch(conn);
    if (head.expect_continue) {
      ssize_t n = ::send(conn.fd.Get(), kContinue.data(), kContinue.size(), MSG_NOSIGNAL);
      // A fresh connection's send buffer takes 25 bytes; when it does not, the client
      // is not one to wait for.
      if (n != static_cast<ssize_t>(kContinue.size())) {
        closeConn(conn);
        return false;
      }
    }
    conn.state = State::kBody;
    conn.deadline = conn.request_start + limits_.read_timeout;
    if (head.chunked) {
      conn.chunked.emplace(limit);
    } else {
      conn.chunked.reset();
      conn.body_need = head.content_length;
      size_t take = std::min<uint64_t>(conn.body_need, conn.in.size());
      conn.req->body.assign(conn.in, 0, take);
      conn.in.erase(0, take);
      conn.body_need -= take;
    }
    return advance(conn);
  }

  // False when the connection is no longer running a request (or is gone).
  bool dispatch(Conn& conn) {
    conn.state = State::kRunning;
    conn.deadline.reset();
    conn.chunked.reset();
    auto c = base::WithCancel(ctx_);
    conn.cancel = c.cancel;
    std::shared_ptr<Request> req = std::move(conn.req);
    req->ctx = c.ctx;
    AnswerOptions options;
    options.head_request = req->method == "HEAD";
    options.keep_alive = conn.keep_alive && !draining_.load();
    options.http10 = conn.http10;
    options.idle_seconds = static_cast<int>(
        std::chrono::duration_cast<std::chrono::seconds>(limits_.idle_timeout).count());
    if ((req->method == "GET" || req->method == "HEAD") && !limits_.ranged_path_prefix.empty() &&
        std::string_view(req->raw_path).starts_with(limits_.ranged_path_prefix))
      options.range = req->Header("Range");
    // While the handler runs, the connection is watched for the client going away;
    // bytes of a next request are kept (up to a head's worth) for after the answer.
    setInterest(conn, conn.in.size() < limits_.max_head_bytes ? EPOLLIN | EPOLLRDHUP : 0);
    auto job = std::make_unique<Job>();
    job->conn_id = conn.id;
    job->owner = owner_;
    job->handler = handler_;
    job->req = std::move(req);
    job->options = std::move(options);
    job->answer = std::move(conn.out);
    Job* running = job.get();
    base::Error err = pool_.Submit([running] {
      std::unique_ptr<Job> job(running);
      Response res;
      try {
        (*job->handler)(*job->req, res);
      } catch (...) {
        res = Response();
        WritePlainError(res, 500, "internal server error");
      }
      std::shared_ptr<ConnServer> self = job->owner.lock();
      if (!self) return;
      AnswerOptions& options = job->options;
      options.keep_alive = options.keep_alive && !self->loop_->Draining();
      SerializeAnswerTo(res, options, job->answer);
      job->close_after = !options.keep_alive;
      self->complete(std::move(job));
    });
    if (!err) {
      (void)job.release();  // the task's now
    } else {
      conn.cancel();
      Response res;
      WritePlainError(res, 503, "service unavailable");
      conn.state = State::kHead;  // not running: nothing to cancel
      answerNow(conn, res, false, false);
      return false;
    }
    return true;
  }

  void watchRunning(Conn& conn, uint32_t events) {
    bool gone = events & (EPOLLERR | EPOLLHUP);
    if (!gone && (events & (EPOLLIN | EPOLLRDHUP))) {
      char buf[16 * 1024];
      ssize_t n = ::recv(conn.fd.Get(), buf, sizeof buf, 0);
      if (n > 0) {
        conn.in.append(buf, n);
        if (conn.in.size() >= limits_.max_head_bytes) setInterest(conn, 0);
        return;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
      if (n == 0 && !conn.in.empty()) {
        // The client has said all it will: what it pipelined is served, then we close.
        conn.peer_eof = true;
        setInterest(conn, 0);
        return;
      }
      gone = true;
    }
    if (!gone) return;
    // The client closed or reset the connection: nobody waits for this answer, so the
    // work for it stops.
    conn.peer_gone = true;
    conn.cancel(base::Error::New("client closed the connection"));
    (void)::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, conn.fd.Get(), nullptr);
    conn.interest = 0;
  }

  void finished(std::unique_ptr<Job> job) {
    auto it = conns_.find(job->conn_id);
    if (it == conns_.end()) return;
    Conn& conn = *it->second;
    if (conn.state != State::kRunning) return;
    conn.cancel();  // the request is over; its context goes with it
    conn.state = State::kHead;
    job->req.reset();  // the body goes before the answer waits to be written
    if (conn.peer_gone) return closeConn(conn);
    startWrite(conn, std::move(job->answer), job->close_after || conn.close_after, false);
  }

  // A refusal of the server's own: plain text, and the connection closes after it.
  void refuse(Conn& conn, int status, std::string_view text) {
    Response res;
    WritePlainError(res, status, text);
    answerNow(conn, res, false, true);
  }

  void answerNow(Conn& conn, Response& res, bool keep_alive, bool linger) {
    AnswerOptions options;
    options.keep_alive = keep_alive && !draining_.load();
    options.http10 = conn.http10;
    options.head_request = conn.req && conn.req->method == "HEAD";
    options.idle_seconds = static_cast<int>(
        std::chrono::duration_cast<std::chrono::seconds>(limits_.idle_timeout).count());
    conn.req.reset();
    conn.chunked.reset();
    startWrite(conn, SerializeAnswer(res, options), !options.keep_alive, linger);
  }

  void startWrite(Conn& conn, std::string answer, bool close_after, bool linger) {
    conn.state = State::kWriting;
    conn.out = std::move(answer);
    conn.out_off = 0;
    conn.close_after = close_after;
    conn.linger_after = linger;
    conn.deadline = Clock::now() + limits_.write_timeout;
    sendOut(conn);
  }

  void sendOut(Conn& conn) {
    while (conn.out_off < conn.out.size()) {
      ssize_t n = ::send(conn.fd.Get(), conn.out.data() + conn.out_off,
                         conn.out.size() - conn.out_off, MSG_NOSIGNAL);
      if (n > 0) {
        conn.out_off += n;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        setInterest(conn, EPOLLOUT);
        return;
      }
      return closeConn(conn);
    }
    // Kept for the next answer when small: most are; a large one is given back.
    if (conn.out.capacity() > kKeptAnswerBytes) conn.out = std::string();
    conn.out.clear();
    ++conn.served;
    written(conn);
  }

  void written(Conn& conn) {
    if (conn.linger_after) {
      // Our answer is out; the rest of the refused request is read and dropped for a
      // moment, so that the close reaches the client after the answer, not as a reset
      // that could destroy it.
      ::shutdown(conn.fd.Get(), SHUT_WR);
      conn.state = State::kLinger;
      conn.lingered = 0;
      conn.deadline = Clock::now() + kLingerTime;
      setInterest(conn, EPOLLIN | EPOLLRDHUP);
      return;
    }
    if (conn.close_after || (conn.peer_eof && conn.in.empty())) return closeConn(conn);
    Clock::time_point now = Clock::now();
    conn.state = State::kHead;
    conn.started = !conn.in.empty();
    conn.scanned = 0;
    if (conn.started) {
      conn.request_start = now;
      conn.deadline = now + limits_.header_timeout;
    } else {
      conn.idle_since = now;
      conn.deadline = now + limits_.idle_timeout;
    }
    setInterest(conn, conn.peer_eof ? 0 : EPOLLIN | EPOLLRDHUP);
    // A pipelined request is taken up by the loop, not from here: a long pipeline of
    // answers written at once would otherwise nest as deep as it is long.
    if (conn.started) ready_.push_back(conn.id);
  }

  void linger(Conn& conn) {
    char buf[64 * 1024];
    while (true) {
      ssize_t n = ::recv(conn.fd.Get(), buf, sizeof buf, 0);
      if (n > 0) {
        conn.lingered += n;
        if (conn.lingered > kLingerBytes) return closeConn(conn);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      return closeConn(conn);
    }
  }

  const int listen_fd_;
  base::WorkerPool& pool_;
  const ConnLimits limits_;
  const ConnHooks hooks_;
  // Shared with the jobs, which may outlive the loop (their answers are then dropped).
  const std::shared_ptr<const Handler> handler_;
  const base::Context ctx_;
  std::shared_ptr<base::Signal> drained_;
  std::shared_ptr<base::Signal> failed_;
  std::weak_ptr<ConnServer> owner_;
  base::UniqueFd epoll_;
  base::UniqueFd wake_;
  std::thread thread_;
  std::atomic<bool> draining_{false};
  std::atomic<int> open_{0};

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Job>> completions_;  // guarded by mu_
  bool shutdown_asked_ = false;         // guarded by mu_
  bool stop_asked_ = false;             // guarded by mu_
  base::Error failure_;                 // guarded by mu_

  // The I/O thread's own.
  std::map<uint64_t, std::unique_ptr<Conn>> conns_;
  std::vector<std::unique_ptr<Job>> taken_;  // completions being finished
  std::deque<uint64_t> ready_;  // connections with a pipelined request to take up
  uint64_t next_id_ = 2;        // 0 and 1 tag the listener and the wake-up
  bool listening_ = false;
  std::optional<Clock::time_point> accept_resume_;
  rateLimitedWarning accept_failed_;
  rateLimitedWarning full_;
};

base::Result<std::shared_ptr<ConnServer>> ConnServer::Start(int listen_fd, base::WorkerPool& pool,
                                                            ConnLimits limits, ConnHooks hooks,
                                                            const base::Context& ctx) {
  std::shared_ptr<ConnServer> server(new ConnServer());
  server->loop_ = std::make_unique<Loop>(listen_fd, pool, std::move(limits), std::move(hooks), ctx,
                                         server->drained_, server->failed_);
  if (base::Error err = server->loop_->Open()) return base::Fail(err);
  server->loop_->Run(server);
  return server;
}

ConnServer::~ConnServer() {
  if (loop_) loop_->Stop();
}

void ConnServer::BeginShutdown() { loop_->BeginShutdown(); }

void ConnServer::Stop() { loop_->Stop(); }

base::Error ConnServer::FailureError() const { return loop_->Failure(); }

int ConnServer::OpenConnections() const { return loop_->OpenCount(); }

void ConnServer::complete(std::unique_ptr<Job> job) { loop_->Post(std::move(job)); }

}  // namespace qov::httpserver
