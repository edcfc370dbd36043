/*
 * Builds configuration snapshots, swaps them in while readers keep working, and wakes subscribers
 * after each swap. load assembles a complete State privately, publish stores it and then advances
 * the generation, and state lets a thread reuse its last copy until that number moves. Serve
 * decides when to reload from file events, pokes and a timer; ReloadNow takes the same reload path
 * on the caller's thread, and the two take turns on reload_mu_. A first State must be published
 * before the service is handed out, because the read methods dereference it directly.
 */
#include "config/service.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "base/files.h"
#include "base/scope_exit.h"
#include "config/dir_watcher.h"

namespace qov::config {

using base::Clock;
using base::Error;

// The open subscriptions. Shared with the cancel functions handed out, so a cancel that
// outlives the service does nothing harmful.
struct ConfigService::Subscribers {
  std::mutex mu;
  std::unordered_map<uint64_t, std::shared_ptr<base::Signal>> handles;  // guarded by mu
  std::atomic<uint64_t> counter{0};
};

namespace {

// Reads and clears an eventfd's counter; false when it had nothing.
bool drainEventFd(int fd) {
  uint64_t count = 0;
  for (;;) {
    ssize_t n = ::read(fd, &count, sizeof count);
    // One read returns the whole sum and sets the counter to zero, so two pokes come back as a
    // count of 2 and a single true.
    if (n == sizeof count) return count > 0;
    if (n < 0 && errno == EINTR) continue;
    return false;  // EAGAIN: nothing pending
  }
}

void signalEventFd(int fd) {
  uint64_t one = 1;
  // A full counter (never in practice) still leaves the fd readable, which is all a
  // poke or a wake-up needs.
  while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

timespec untilDeadline(Clock::time_point deadline) {
  auto left = deadline - Clock::now();
  // ppoll rejects a negative timeout, so an overdue deadline becomes {0, 0}, a poll that returns
  // at once. With 1.25 s left the result is {1, 250000000}.
  if (left < Clock::duration::zero()) left = Clock::duration::zero();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(left - secs);
  return timespec{static_cast<time_t>(secs.count()), static_cast<long>(nanos.count())};
}

uint64_t nextServiceId() {
  // Counting starts at 1, which leaves 0 to mean an empty per-thread copy in state().
  static std::atomic<uint64_t> last{0};
  return ++last;
}

}  // namespace

ConfigService::ConfigService(std::string global_path, std::string project_path,
                             std::string local_path, std::string project_id, logging::Logger logger,
                             std::shared_ptr<const SecretResolver> resolver,
                             std::chrono::nanoseconds fallback_interval, base::UniqueFd poke_fd)
    : global_path_(std::move(global_path)),
      project_path_(std::move(project_path)),
      local_path_(std::move(local_path)),
      project_id_(std::move(project_id)),
      logger_(std::move(logger)),
      resolver_(resolver ? std::move(resolver) : std::make_shared<NopSecretResolver>()),
      fallback_interval_(fallback_interval),
      poke_fd_(std::move(poke_fd)),
      id_(nextServiceId()),
      subscribers_(std::make_shared<Subscribers>()) {}

ConfigService::~ConfigService() = default;

base::Result<std::shared_ptr<ConfigService>> NewConfigService(
    const base::Context& ctx, GlobalConfigPath global_path, ProjectConfigPath project_path,
    LocalConfigPath local_path, logging::Logger logger, const ProjectID& project_id,
    std::shared_ptr<const SecretResolver> resolver) {
  std::chrono::nanoseconds fallback = kConfigFallbackInterval;
  // A zero or negative override is ignored: with it the fallback deadline would be due on every
  // pass and Serve would reload without pause.
  if (const auto* d = ctx.Value(kConfigFallbackIntervalKey); d && d->count() > 0) fallback = *d;

  base::UniqueFd poke_fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!poke_fd) return base::Fail(base::Wrap(base::FromErrno(errno), "eventfd"));

  std::shared_ptr<ConfigService> service(new ConfigService(
      std::move(global_path.value), std::move(project_path.value), std::move(local_path.value),
      project_id.SecretKey(), logger.Component("config"), std::move(resolver), fallback,
      std::move(poke_fd)));

  base::Result<std::shared_ptr<const ConfigService::State>> first = service->load();
  if (!first) return base::Fail(first.error());
  service->publish(std::move(*first));

  // Offered after the publish, so whoever receives the service can call Current at once. A refused
  // offer does not fail construction.
  if (const auto* sink = ctx.Value(kConfigServiceSinkKey); sink && *sink)
    (void)(*sink)->TryOffer(service);
  service->logger_.Info("config loaded");
  return service;
}

base::Result<std::shared_ptr<const ConfigService::State>> ConfigService::load() const {
  base::Result<MergedConfig> merged = LoadAndMerge(global_path_, project_path_, local_path_);
  if (!merged) return base::Fail(merged.error());
  auto state = std::make_shared<State>();
  state->scopes = SecretScopeLayers(*merged);
  state->cfg = std::move(merged->config);
  ResolveSecrets(state->cfg, *resolver_, state->scopes, project_id_);
  return std::shared_ptr<const State>(std::move(state));
}

std::shared_ptr<const ConfigService::State> ConfigService::state() const {
  struct copy {
    uint64_t service = 0, generation = 0;
    std::shared_ptr<const State> state;
  };
  thread_local copy seen;
  // Read before the snapshot: a snapshot read after a generation is at least as new as
  // what that generation published.
  const uint64_t generation = generation_.load(std::memory_order_acquire);
  // Both numbers have to match. Two services that have just been constructed are both at
  // generation 1, so the generation alone would hand one service's snapshot to a reader of the
  // other.
  if (seen.service != id_ || seen.generation != generation) {
    seen.state = current_.load();
    seen.service = id_;
    seen.generation = generation;
  }
  return seen.state;
}

void ConfigService::publish(std::shared_ptr<const State> next) {
  // The store comes first. If the generation moved before it, a reader could file the old snapshot
  // under the new number and keep returning it until the next publish.
  current_.store(std::move(next));
  generation_.fetch_add(1, std::memory_order_release);
}

std::shared_ptr<const Config> ConfigService::Current() const {
  std::shared_ptr<const State> s = state();
  const Config* cfg = &s->cfg;
  // Points at cfg but shares ownership of the whole State, so the configuration stays valid while
  // the caller holds it, whatever is published meanwhile.
  return std::shared_ptr<const Config>(std::move(s), cfg);
}

Scope ConfigService::ScopeFor(std::string_view alias) const {
  return ScopeForLayer(state()->scopes, alias, project_id_);
}

ConfigService::Subscription ConfigService::On(const base::Context&) {
  auto signal = std::make_shared<base::Signal>();
  uint64_t id = ++subscribers_->counter;
  {
    std::lock_guard lock(subscribers_->mu);
    subscribers_->handles.emplace(id, signal);
  }
  std::weak_ptr<Subscribers> weak = subscribers_;
  return Subscription{signal, [weak, id] {
                        if (std::shared_ptr<Subscribers> subs = weak.lock()) {
                          std::lock_guard lock(subs->mu);
                          subs->handles.erase(id);
                        }
                      }};
}

void ConfigService::broadcast() {
  std::unordered_map<uint64_t, std::shared_ptr<base::Signal>> woken;
  {
    std::lock_guard lock(subscribers_->mu);
    // Emptying the map is what makes subscriptions one-shot. The signals are closed after the lock
    // is released, so a woken thread can call On or cancel without waiting for the rest, and its
    // new entry belongs to the next broadcast.
    woken.swap(subscribers_->handles);
  }
  for (auto& [id, signal] : woken) signal->Close();
}

void ConfigService::Poke() { signalEventFd(poke_fd_.Get()); }

void ConfigService::ReloadNow() { reload(); }

void ConfigService::reload() {
  std::unique_lock lock(reload_mu_);
  base::Result<std::shared_ptr<const State>> next = load();
  // A failed load has changed nothing: the old snapshot stays current, the count stands and
  // subscriptions remain open for the next reload that succeeds.
  if (!next) {
    logger_.Error("config reload failed", logging::Err(next.error()));
    return;
  }
  // Counted and published before the broadcast, so a woken subscriber sees both the new snapshot
  // and the new count.
  ++reload_count_;
  publish(std::move(*next));
  lock.unlock();
  broadcast();
  logger_.Info("config reload applied");
}

Error ConfigService::Serve(const base::Context& ctx) {
  base::Result<DirWatcher> watcher = DirWatcher::New();
  if (!watcher) return watcher.error();

  std::vector<std::string> dirs;
  // Directories are watched instead of the files, so a layer file that is created later or renamed
  // into place is noticed too. Layers that share a directory add it once.
  for (const std::string* path : {&global_path_, &project_path_, &local_path_}) {
    std::string dir = base::DirName(*path);
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
  }
  // A directory that does not exist yet (.qov before the first server is added) is
  // left to the fallback reload and to pokes.
  for (const std::string& dir : dirs) (void)watcher->Add(dir);

  // Wakes the wait below when the context ends.
  base::UniqueFd wake(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake) return base::Wrap(base::FromErrno(errno), "eventfd");
  base::DoneCallback on_done = ctx.OnDone([fd = wake.Get()] { signalEventFd(fd); });

  broadcast();
  // On every way out, in this order: no more timers, wake every subscriber, then the
  // watcher (and the wake-up) are closed by their destructors.
  base::ScopeExit finish([&] {
    on_done.Stop();
    broadcast();
  });

  const std::set<std::string> names = {base::BaseName(global_path_), base::BaseName(project_path_),
                                       base::BaseName(local_path_)};
  constexpr uint32_t kTriggers = DirWatcher::kCreate | DirWatcher::kWrite | DirWatcher::kRemove |
                                 DirWatcher::kRename | DirWatcher::kChmod;

  Clock::time_point fallback_at = Clock::now() + fallback_interval_;
  // The end of the debounce interval; the far future while no reload is pending.
  constexpr Clock::time_point kNoReload = Clock::time_point::max();
  // Each relevant event moves this forward: with 100 ms, events at 0, 60 and 90 ms give one reload
  // at about 190 ms.
  Clock::time_point debounce_at = kNoReload;

  for (;;) {
    Clock::time_point deadline = std::min(fallback_at, debounce_at);
    pollfd fds[3] = {
        {watcher->Fd(), POLLIN, 0}, {poke_fd_.Get(), POLLIN, 0}, {wake.Get(), POLLIN, 0}};
    timespec timeout = untilDeadline(deadline);
    int n = ::ppoll(fds, 3, &timeout, nullptr);
    if (n < 0 && errno != EINTR) return base::Wrap(base::FromErrno(errno), "waiting for changes");
    // An interrupted wait also gets here, with n at -1, and the n > 0 tests below keep it away
    // from revents. An ended context wins over pending events and pokes.
    if (ctx.Done()) return {};

    if (n > 0 && (fds[0].revents & POLLIN)) {
      base::Result<DirWatcher::Batch> batch = watcher->Read();
      if (!batch) return batch.error();
      // After an overflow the lost events could have named a layer file, so it counts as a change.
      bool relevant = batch->overflowed;
      for (const DirWatcher::Event& ev : batch->events)
        relevant = relevant || ((ev.ops & kTriggers) && names.contains(ev.name));
      // A burst of events ends in one reload, one interval after its last event.
      if (relevant) debounce_at = Clock::now() + debounce_interval_;
    } else if (n > 0 && (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))) {
      return Error::New("file watcher failed");
    }

    Clock::time_point now = Clock::now();
    if (now >= debounce_at) {
      debounce_at = kNoReload;
      logger_.Info("reload triggered");
      reload();
      fallback_at = Clock::now() + fallback_interval_;
    }
    // Drained before the reload. A poke that arrives while the files are being read stays in the
    // counter and earns a reload of its own; draining afterwards would swallow it.
    bool poked = n > 0 && (fds[1].revents & POLLIN) && drainEventFd(poke_fd_.Get());
    if (poked || Clock::now() >= fallback_at) {
      reload();
      fallback_at = Clock::now() + fallback_interval_;
    }
  }
}

}  // namespace qov::config
