#include "render/service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/poller.h"
#include "base/process.h"
#include "base/sigpipe.h"
#include "base/signal.h"
#include "base/worker_pool.h"

namespace qov::render {

Value PluginMessage(std::string text) {
  // The service reads every one of these members; a missing one makes it abort.
  Value m = Value::Map();
  m.Set("id", Value::String(""))
      .Set("pluginName", Value::String(""))
      .Set("text", Value::String(std::move(text)))
      .Set("location", Value::Null())
      .Set("notes", Value::Array())
      .Set("detail", Value::Int(-1));
  return m;
}

namespace {

const Error kErrServiceGone = Error::New("esbuild service ended");

// Reads exactly n bytes, waiting at most `timeout_ms` for each chunk. False on EOF,
// error or time-out.
bool readFull(int fd, char* buf, size_t n, int timeout_ms) {
  size_t got = 0;
  while (got < n) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    int r = poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t k = read(fd, buf + got, n - got);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    got += static_cast<size_t>(k);
  }
  return true;
}

uint32_t u32le(const char* b) {
  const auto* p = reinterpret_cast<const unsigned char*>(b);
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The version the binary reports for itself, for the mismatch message.
std::string reportedVersion(const std::string& path) {
  auto p = base::Process::Start({.path = path,
                                 .args = {"--version"},
                                 .stdin_mode = base::StdioMode::kNull,
                                 .stdout_mode = base::StdioMode::kPipe,
                                 .stderr_mode = base::StdioMode::kNull});
  if (!p) return "unknown";
  std::string out;
  char buf[256];
  while (out.size() < 4096) {
    pollfd pfd{.fd = p->Stdout().Get(), .events = POLLIN, .revents = 0};
    if (poll(&pfd, 1, 5000) <= 0) break;
    ssize_t k = read(p->Stdout().Get(), buf, sizeof buf);
    if (k <= 0) break;
    out.append(buf, static_cast<size_t>(k));
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) {
    out.pop_back();
  }
  return out.empty() ? "unknown" : out;
}

}  // namespace

struct Call {
  base::Signal done;
  Value result;
  Error err;
};

struct BuildState {
  // Callback id -> the callback, for the ids the service names in its requests.
  std::map<int32_t, const Callback*> callbacks;
  std::map<int32_t, std::string> plugin_names;
  BuildRequest request;  // owns the callbacks
  int running = 0;       // callbacks running now; guarded by State::mu
};

// The service's streams are served without threads of their own while it is quiet: its
// output is read and decoded on the poller's thread when the poller reports it, and
// what is cheap to answer (a build's start and end, the response to one of our calls)
// is answered there too, with a write that does not block. Only a plugin callback (it
// reads files) goes to a one-thread pool, and a packet for the input that the pipe cannot
// take at once is finished by a task of another such pool. The service is started
// without its once-a-second ping: it learns of our end from its closed input, and a
// quiet service then wakes nobody. Two pools, so that a callback never waits behind a
// write the service cannot take until its own output is read.
struct Service::State {
  base::Process process;
  base::UniqueFd in;   // the service's standard input, non-blocking
  base::UniqueFd out;  // its standard output, non-blocking
  base::WorkerPool callbacks{{.max_threads = 1, .idle_timeout = std::chrono::milliseconds(100)}};
  base::WorkerPool writing{{.max_threads = 1, .idle_timeout = std::chrono::milliseconds(100)}};
  base::Poller::WatchId watch = 0;  // guarded by mu
  std::string inbox;                // output not yet decoded; the poller's callback's only

  std::mutex mu;
  // Signalled when a callback ends, for a build waiting to release what its callbacks use.
  std::condition_variable callback_done;
  // Guarded by mu.
  std::deque<std::string> outgoing;
  bool writing_queued = false;  // a write task is queued or running
  bool dead = false;
  uint32_t next_id = 0;
  int32_t next_key = 0;
  std::map<uint32_t, std::shared_ptr<Call>> calls;
  std::map<int32_t, std::shared_ptr<BuildState>> builds;
  std::atomic<bool> alive{true};

  explicit State(base::Process p) : process(std::move(p)) {}

  // Queues `packet` behind what is queued, or, with nothing queued, writes it at once as
  // far as the pipe takes it; what is left goes to the writing pool.
  void send(std::string packet) {
    bool broke = false;
    {
      std::lock_guard lock(mu);
      if (dead) return;
      if (writing_queued) {
        outgoing.push_back(std::move(packet));
        return;
      }
      size_t off = 0;
      // A bundler that died leaves a pipe without reader: the write fails, not qov.
      base::SigpipeGuard sigpipe;
      while (off < packet.size()) {
        ssize_t k = write(in.Get(), packet.data() + off, packet.size() - off);
        if (k < 0 && errno == EINTR) continue;
        if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (k <= 0) {
          if (k < 0 && errno == EPIPE) sigpipe.Raised();
          broke = true;
          break;
        }
        off += static_cast<size_t>(k);
      }
      if (!broke && off == packet.size()) return;
      if (!broke) {
        outgoing.push_back(packet.substr(off));
        writing_queued = true;
      }
    }
    if (broke || writing.Submit([this] { writeQueued(); })) fail();
  }

  // Writes what is queued, the packets queued meanwhile included, waiting for the pipe to
  // take each.
  void writeQueued() {
    for (;;) {
      std::string packet;
      {
        std::lock_guard lock(mu);
        if (outgoing.empty()) {
          writing_queued = false;
          return;
        }
        packet = std::move(outgoing.front());
        outgoing.pop_front();
      }
      size_t off = 0;
      bool broke = false;
      {
        base::SigpipeGuard sigpipe;
        while (off < packet.size()) {
          ssize_t k = write(in.Get(), packet.data() + off, packet.size() - off);
          if (k < 0 && errno == EINTR) continue;
          if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd pfd{in.Get(), POLLOUT, 0};
            if (::poll(&pfd, 1, -1) >= 0 || errno == EINTR) continue;
          }
          if (k <= 0) {
            if (k < 0 && errno == EPIPE) sigpipe.Raised();
            broke = true;
            break;
          }
          off += static_cast<size_t>(k);
        }
      }
      if (broke) {
        fail();
        std::lock_guard lock(mu);
        writing_queued = false;
        return;
      }
    }
  }

  // The process is gone or the stream broke: every waiting build ends with an error.
  void fail() {
    std::map<uint32_t, std::shared_ptr<Call>> waiting;
    {
      std::lock_guard lock(mu);
      dead = true;
      alive = false;
      waiting.swap(calls);
      builds.clear();
      outgoing.clear();
    }
    for (auto& [id, call] : waiting) {
      call->err = kErrServiceGone;
      call->done.Close();
    }
  }

  // The poller's report, on its thread: reads and handles what the output holds, then
  // watches it again; at its end or on a broken packet every waiting build fails.
  void readable() {
    char chunk[64 * 1024];
    for (;;) {
      ssize_t k = read(out.Get(), chunk, sizeof chunk);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (k <= 0) {
        fail();
        return;
      }
      inbox.append(chunk, static_cast<size_t>(k));
      size_t off = 0;
      while (inbox.size() - off >= 4) {
        uint32_t n = u32le(inbox.data() + off);
        if (inbox.size() - off - 4 < n) break;
        auto packet = DecodePacket(std::string_view(inbox).substr(off + 4, n));
        off += 4 + n;
        if (!packet) {
          fail();
          return;
        }
        dispatch(std::move(*packet));
      }
      inbox.erase(0, off);
    }
    base::Poller::WatchId id;
    {
      std::lock_guard lock(mu);
      id = watch;
    }
    if (base::Poller::Shared().Rearm(id)) fail();
  }

  // A plugin callback runs on the pool; everything else is answered here.
  void dispatch(Packet p) {
    if (!p.is_response) {
      std::string command = p.value.GetString("command").value_or("");
      if (command == "on-resolve" || command == "on-load") {
        auto request = std::make_shared<Packet>(std::move(p));
        if (callbacks.Submit([this, request] { handle(std::move(*request)); })) fail();
        return;
      }
    }
    handle(std::move(p));
  }

  void handle(Packet p) {
    if (p.is_response) {
      std::shared_ptr<Call> call;
      {
        std::lock_guard lock(mu);
        auto it = calls.find(p.id);
        if (it == calls.end()) return;
        call = it->second;
        calls.erase(it);
      }
      call->result = std::move(p.value);
      call->done.Close();
      return;
    }
    std::string command = p.value.GetString("command").value_or("");
    Value answer = Value::Map();
    if (command == "on-start" || command == "on-end") {
      answer.Set("errors", Value::Array()).Set("warnings", Value::Array());
    } else if (command == "on-resolve" || command == "on-load") {
      answer = runCallbacks(p.value);
    }
    // Anything else (a "ping", should one come) gets an empty map.
    send(EncodePacket({.id = p.id, .is_response = true, .value = std::move(answer)}));
  }

  Value runCallbacks(const Value& request) {
    std::shared_ptr<BuildState> build;
    {
      std::lock_guard lock(mu);
      auto it = builds.find(request.GetInt("key").value_or(-1));
      if (it != builds.end()) {
        build = it->second;
        ++build->running;
      }
    }
    Value answer = Value::Map();
    if (build == nullptr) return answer;
    answer = answerFrom(*build, request);
    {
      std::lock_guard lock(mu);
      --build->running;
    }
    callback_done.notify_all();
    return answer;
  }

  static Value answerFrom(BuildState& build, const Value& request) {
    Value answer = Value::Map();
    const Value* ids = request.Get("ids");
    if (ids == nullptr) return answer;
    for (const Value& id : ids->items) {
      auto cb = build.callbacks.find(id.i);
      if (cb == build.callbacks.end()) continue;
      std::optional<Value> result = cb->second->fn(request);
      if (!result) continue;
      answer = std::move(*result);
      answer.Set("id", Value::Int(id.i));
      answer.Set("pluginName", Value::String(build.plugin_names[id.i]));
      break;
    }
    return answer;
  }
};

base::Error Service::CheckBinary(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
    return base::Errorf("esbuild binary not found at {} (qov needs esbuild {})", path,
                        kEsbuildVersion);
  return {};
}

Result<std::shared_ptr<Service>> Service::Start(const std::string& path) {
  if (base::Error err = CheckBinary(path)) return Fail(err);
  auto proc =
      base::Process::Start({.path = path,
                            .args = {fmt::format("--service={}", kEsbuildVersion)},
                            .stdin_mode = base::StdioMode::kPipe,
                            .stdout_mode = base::StdioMode::kPipe,
                            .stderr_mode = base::StdioMode::kInherit,
                            .kill_group_with_owner = true});
  if (!proc) return Fail(base::Wrapf(proc.error(), "starting esbuild at {}", path));
  auto state = std::make_shared<State>(std::move(*proc));
  state->in = std::move(state->process.Stdin());
  state->out = std::move(state->process.Stdout());

  // The service opens with its version, length-prefixed. A binary of another version
  // refuses our --service flag and closes its output instead.
  char len[4];
  std::string version;
  bool ok = readFull(state->out.Get(), len, 4, 10000);
  if (ok) {
    uint32_t n = u32le(len);
    ok = n > 0 && n < 256;
    if (ok) {
      version.resize(n);
      ok = readFull(state->out.Get(), version.data(), n, 10000);
    }
  }
  if (!ok) version = reportedVersion(path);
  if (!ok || version != kEsbuildVersion) {
    return Fail(
        base::Errorf("esbuild at {} is version {}, qov needs {}", path, version, kEsbuildVersion));
  }
  for (int fd : {state->out.Get(), state->in.Get()}) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
      return Fail(base::Wrap(base::FromErrno(errno), "esbuild streams"));
  }
  {
    // Held while the watch is made: its first report may come before Add returns, and
    // the reading needs the watch's id to arm it again.
    std::lock_guard lock(state->mu);
    auto watch = base::Poller::Shared().AddOneShot(state->out.Get(),
                                                   [s = state.get()](uint32_t) { s->readable(); });
    if (!watch) return Fail(base::Wrap(watch.error(), "esbuild output"));
    state->watch = *watch;
  }
  return std::shared_ptr<Service>(new Service(std::move(state)));
}

Service::Service(std::shared_ptr<State> state) : state_(std::move(state)) {}

Service::~Service() {
  // What is queued goes out first.
  state_->writing.Shutdown();
  // The service waits for running builds before it honours a closed input; nothing is
  // waiting for them any more, so it is killed outright.
  (void)state_->process.SignalGroup(SIGKILL);
  base::Poller::Shared().Remove(state_->watch);
  state_->callbacks.Shutdown();
  state_->fail();
  state_->in.Reset(-1);
}

bool Service::Alive() const { return state_->alive.load(); }

Result<Value> Service::Build(const base::Context& ctx, BuildRequest request) {
  // A build that finishes fast would otherwise win over a context that had already ended.
  if (Error err = ctx.Err()) return Fail(err);
  auto build = std::make_shared<BuildState>();
  build->request = std::move(request);
  auto call = std::make_shared<Call>();
  uint32_t id;
  int32_t key;
  int32_t next_callback = 0;
  Value plugins = Value::Array();
  for (const Plugin& plugin : build->request.plugins) {
    auto encode = [&](const std::vector<Callback>& list) {
      Value out = Value::Array();
      for (const Callback& cb : list) {
        int32_t cid = next_callback++;
        build->callbacks[cid] = &cb;
        build->plugin_names[cid] = plugin.name;
        Value item = Value::Map();
        item.Set("id", Value::Int(cid))
            .Set("filter", Value::String(cb.filter))
            .Set("namespace", Value::String(cb.name_space));
        out.items.push_back(std::move(item));
      }
      return out;
    };
    Value p = Value::Map();
    p.Set("name", Value::String(plugin.name))
        .Set("onStart", Value::Bool(false))
        .Set("onEnd", Value::Bool(false))
        .Set("onResolve", encode(plugin.on_resolve))
        .Set("onLoad", encode(plugin.on_load));
    plugins.items.push_back(std::move(p));
  }
  Value flags = Value::Array();
  for (const auto& f : build->request.flags) flags.items.push_back(Value::String(f));
  Value entries = Value::Array();
  for (const auto& e : build->request.entries) {
    entries.items.push_back(Value::Array({Value::String(""), Value::String(e)}));
  }
  {
    std::lock_guard lock(state_->mu);
    if (state_->dead) return Fail(kErrServiceGone);
    id = state_->next_id++;
    key = state_->next_key++;
    state_->calls[id] = call;
    state_->builds[key] = build;
  }
  Value req = Value::Map();
  req.Set("command", Value::String("build"))
      .Set("key", Value::Int(key))
      .Set("entries", std::move(entries))
      .Set("flags", std::move(flags))
      .Set("write", Value::Bool(false))
      .Set("stdinContents", Value::Null())
      .Set("stdinResolveDir", Value::Null())
      .Set("absWorkingDir", Value::String(build->request.abs_working_dir))
      .Set("nodePaths", Value::Array())
      .Set("context", Value::Bool(false))
      .Set("plugins", std::move(plugins));
  state_->send(EncodePacket({.id = id, .is_response = false, .value = std::move(req)}));

  Error waited = call->done.Wait(ctx);
  {
    // The build's callbacks are not answered any more once the caller has gone, and the
    // service's late result is dropped. A callback already running may use what the
    // caller lent the plugins (its file tree): it is waited for, which takes at most one
    // file read.
    std::unique_lock lock(state_->mu);
    state_->builds.erase(key);
    state_->calls.erase(id);
    state_->callback_done.wait(lock, [&] { return build->running == 0; });
  }
  if (waited) return Fail(waited);
  if (call->err) return Fail(call->err);
  if (auto e = call->result.GetString("error")) return Fail(base::Errorf("esbuild: {}", *e));
  return std::move(call->result);
}

}  // namespace qov::render
