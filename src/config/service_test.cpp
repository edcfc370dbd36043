/*
 * Runs the service against real files in a temporary directory, with a resolver that can hold a
 * reload in mid-flight and a log sink that counts what happened. Make builds a service, Start runs
 * Serve on a thread, and Stop ends and joins it; in between, a test changes files, pokes or
 * reloads and checks snapshots, counts and log lines. A test that waits on a subscription has to
 * take it before causing the change, or the wake-up could be missed. The line "reload triggered"
 * marks a debounced reload, while "config reload applied" follows every successful one.
 */
#include "config/service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/writer.h"
#include "config/parse.h"
#include "logging/formatter.h"
#include "logging/line_handler.h"
#include "testing/base.h"
#include "testing/config.h"

namespace qov::config {
namespace {

using namespace std::chrono_literals;

// Bounds every wait of these tests, so a broken service fails them instead of hanging.
constexpr auto kWaitBound = 10s;

using testing::LogSink;

// Resolves "alias:<a>.secret:<n>" from a map that the test changes, and can hold every
// lookup until released, to keep a reload busy.
class ControlledResolver final : public SecretResolver {
 public:
  // Counts the lookup before waiting, so WaitEntered can see one that is being held. The wait
  // gives up the mutex, which lets the test call Set and Block meanwhile, and the map is read
  // after it, so a held lookup returns what the map contains on release.
  std::optional<std::string> Resolve(const Scope& scope, std::string_view alias,
                                     const SecretPath& path) const override {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !blocked_; });
    auto it = values_.find(ScopedKeyFor(scope, alias, path));
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  void Set(std::string key, std::string value) {
    std::lock_guard lock(mu_);
    values_[std::move(key)] = std::move(value);
  }
  void Block(bool blocked) {
    std::lock_guard lock(mu_);
    blocked_ = blocked;
    cv_.notify_all();
  }
  int Entered() const {
    std::lock_guard lock(mu_);
    return entered_;
  }
  // At least n, not exactly n: one reload can look up several secrets, so callers take Entered
  // first and wait for one more than that.
  bool WaitEntered(int n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWaitBound, [&] { return entered_ >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable int entered_ = 0;
  bool blocked_ = false;
  // Keyed as ScopedKeyFor writes it: alias:g.secret:K in the global scope, and the same form
  // behind a prefix with the project's key in a project scope.
  std::map<std::string, std::string> values_;
};

void WriteFile(const std::string& path, std::string_view text) {
  // Truncates and rewrites in place, which may raise several events for one call; the stream is
  // flushed and closed on return.
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

class ConfigServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(global_dir_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(project_root_.c_str(), 0700), 0);
    // The .qov directory is not made here. Tests that need it watched create it before Start,
    // because Serve adds its watches once, at the beginning.
    WriteFile(global_, "version = 1\n[servers.g]\ncommand = \"g-bin\"\nsecrets = [\"K\"]\n");
  }
  // Runs after a failed assertion as well. A std::thread destroyed while joinable ends the
  // process, so the join cannot be left to the end of each test.
  void TearDown() override { Stop(); }

  std::shared_ptr<ConfigService> Make(const base::Context& ctx = base::Context::Background()) {
    base::Result<std::shared_ptr<ConfigService>> made = NewConfigService(
        ctx, GlobalConfigPath{global_}, ProjectConfigPath{project_}, LocalConfigPath{local_},
        logger_, ProjectIDFromIdentity("project"), resolver_);
    EXPECT_TRUE(made.has_value()) << made.error().Message();
    return made.value_or(nullptr);
  }

  // Runs Serve in a thread and returns once it watches (its first broadcast was seen).
  void Start(const std::shared_ptr<ConfigService>& service) {
    // Taken before the thread exists, so the broadcast at the start of Serve cannot slip by
    // unseen.
    ConfigService::Subscription started = service->On(base::Context::Background());
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    // The thread holds its own reference to the service. serve_err_ is written here without a lock
    // and may be read once Stop has joined.
    serve_ = std::thread([this, service, ctx = ctx] { serve_err_ = service->Serve(ctx); });
    ASSERT_TRUE(Woken(started));
  }
  void Stop() {
    if (!serve_.joinable()) return;
    cancel_();
    serve_.join();
  }

  static bool Woken(const ConfigService::Subscription& sub) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kWaitBound);
    // A true result from Wait means the context ended first, so its negation says the signal
    // closed in time.
    return !sub.signal->Wait(ctx);
  }

  // Waits for the next applied reload after `change` runs.
  bool ReloadAfter(ConfigService& service, const std::function<void()>& change) {
    ConfigService::Subscription sub = service.On(base::Context::Background());
    change();
    return Woken(sub);
  }

  // The paths below are built from this and from one another, so the declarations have to stay in
  // this order.
  base::testing::TempDir tmp_;
  const std::string global_dir_ = tmp_.Path() + "/global";
  const std::string project_root_ = tmp_.Path() + "/project";
  const std::string qov_dir_ = project_root_ + "/.qov";
  const std::string global_ = global_dir_ + "/config.toml";
  const std::string project_ = qov_dir_ + "/config.toml";
  const std::string local_ = qov_dir_ + "/config.local.toml";
  const std::string project_key_ = ProjectIDFromIdentity("project").SecretKey();

  std::shared_ptr<LogSink> sink_ = std::make_shared<LogSink>();
  logging::Logger logger_{
      std::make_shared<logging::LineHandler>(logging::NewJsonFormatter(), logging::Level::kDebug,
                                             std::vector<std::shared_ptr<base::Writer>>{sink_})};
  std::shared_ptr<ControlledResolver> resolver_ = std::make_shared<ControlledResolver>();

  std::thread serve_;
  base::CancelFunc cancel_;
  base::Error serve_err_;
};

TEST_F(ConfigServiceTest, ConstructionPublishesTheResolvedSnapshot) {
  resolver_->Set("alias:g.secret:K", "v1");
  auto sink = std::make_shared<base::Channel<std::shared_ptr<ConfigService>>>(1);
  base::Context ctx = base::Context::Background().WithValue(kConfigServiceSinkKey, sink);
  std::shared_ptr<ConfigService> service = Make(ctx);
  ASSERT_TRUE(service);
  EXPECT_EQ(service->Current()->servers->at("g").resolved_env, (TextMap{{"K", "v1"}}));
  // None of the files written here declares this server; loading supplies it.
  EXPECT_TRUE(service->Current()->servers->contains("ui_builder"));
  EXPECT_EQ(service->ReloadCount(), 0);
  EXPECT_EQ(sink->TryReceive(), service);
  EXPECT_EQ(sink_->Count("config loaded"), 1);
  EXPECT_NE(sink_->Text().find("\"component\":\"config\""), std::string::npos);
}

TEST_F(ConfigServiceTest, ABrokenLayerFailsConstruction) {
  // The table header is never closed, so parsing fails and the error comes back before a snapshot
  // is published.
  WriteFile(global_, "version = 1\n[servers\n");
  base::Result<std::shared_ptr<ConfigService>> made = NewConfigService(
      base::Context::Background(), GlobalConfigPath{global_}, ProjectConfigPath{project_},
      LocalConfigPath{local_}, logger_, ProjectID(), nullptr);
  ASSERT_FALSE(made.has_value());
  EXPECT_TRUE(base::Is(made.error(), kErrMalformedToml)) << made.error().Message();
  EXPECT_EQ(sink_->Count("config loaded"), 0);
}

TEST_F(ConfigServiceTest, EditsRenamesAndTouchesEachCauseOneReload) {
  ASSERT_EQ(::mkdir(qov_dir_.c_str(), 0700), 0);
  std::shared_ptr<ConfigService> service = Make();
  ASSERT_TRUE(service);
  Start(service);

  struct Case {
    const char* name;
    std::function<void()> change;
    const char* want_server;  // present in the snapshot afterwards
  } cases[] = {
      {"edit of the project layer",
       [&] { WriteFile(project_, "version = 1\n[servers.edited]\ncommand = \"e\"\n"); }, "edited"},
      {"rename over the global layer by an editor",
       [&] {
         // The temporary name is not a layer file's, so creating and writing it is ignored; the
         // rename onto config.toml is what counts.
         std::string temp = global_dir_ + "/.config-1234.toml";
         WriteFile(temp, "version = 1\n[servers.renamed]\ncommand = \"r\"\n");
         ASSERT_EQ(::rename(temp.c_str(), global_.c_str()), 0);
       },
       "renamed"},
      {"creation of the local layer", [&] { WriteFile(local_, "version = 1\n"); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // In the first case the reload count goes from 0 to 1 for the edit and 2 for the poke, while
    // the trigger count stops at 1, since a poke does not log that line. The second case starts
    // from 2 and 1.
    int64_t before = service->ReloadCount();
    int triggered = sink_->Count("reload triggered");
    ASSERT_TRUE(ReloadAfter(*service, c.change));
    EXPECT_EQ(service->ReloadCount(), before + 1);
    if (c.want_server) {
      EXPECT_TRUE(service->Current()->servers->contains(c.want_server));
    }
    // A poke after it reloads once more, and no second debounced reload came between.
    ASSERT_TRUE(ReloadAfter(*service, [&] { service->Poke(); }));
    EXPECT_EQ(service->ReloadCount(), before + 2);
    EXPECT_EQ(sink_->Count("reload triggered"), triggered + 1);
  }

  // A touch: only the file's times change.
  int64_t before = service->ReloadCount();
  // The contents stay as they were, yet a reload is applied and counted: the service does not
  // compare the new configuration with the old.
  timespec times[2] = {{1'000'000, 0}, {1'000'000, 0}};
  ASSERT_TRUE(ReloadAfter(*service,
                          [&] { ASSERT_EQ(::utimensat(AT_FDCWD, local_.c_str(), times, 0), 0); }));
  EXPECT_EQ(service->ReloadCount(), before + 1);
}

TEST_F(ConfigServiceTest, OtherFilesInAWatchedDirectoryTriggerNothing) {
  std::shared_ptr<ConfigService> service = Make();
  ASSERT_TRUE(service);
  Start(service);
  WriteFile(global_dir_ + "/.config-5678.toml", "version = 1\n");
  WriteFile(global_dir_ + "/notes.txt", "x");
  // Five debounce intervals, long enough for a wrongly scheduled reload to show.
  EXPECT_FALSE(sink_->WaitCount("reload triggered", 1, 500ms));
  EXPECT_EQ(service->ReloadCount(), 0);
}

TEST_F(ConfigServiceTest, ABrokenFileKeepsTheLastGoodSnapshotAndIsRetriedEachTick) {
  resolver_->Set("alias:g.secret:K", "v1");
  base::Context ctx = base::Context::Background().WithValue(kConfigFallbackIntervalKey,
                                                            std::chrono::nanoseconds(150ms));
  std::shared_ptr<ConfigService> service = Make(ctx);
  ASSERT_TRUE(service);
  Start(service);
  std::shared_ptr<const Config> good = service->Current();
  ConfigService::Subscription sub = service->On(base::Context::Background());

  WriteFile(global_, "version = 1\n[servers.g\n");
  // The debounced reload fails, then every fallback tick tries and fails again.
  ASSERT_TRUE(sink_->WaitCount("config reload failed", 3, kWaitBound));
  // Compares addresses, not contents: a failed reload must leave the very same object current.
  EXPECT_EQ(service->Current(), good);
  EXPECT_EQ(service->ScopeFor("g"), Scope());
  EXPECT_EQ(service->ReloadCount(), 0);
  // A failed reload returns before the broadcast, so this subscription is unspent and is the one
  // that wakes after the repair below.
  EXPECT_FALSE(sub.signal->Closed());
  EXPECT_NE(sink_->Text().find("malformed TOML"), std::string::npos);

  WriteFile(global_, "version = 1\n[servers.g]\ncommand = \"fixed\"\n");
  ASSERT_TRUE(Woken(sub));
  EXPECT_EQ(service->Current()->servers->at("g").command, "fixed");
}

TEST_F(ConfigServiceTest, FallbackTicksReloadAndWakeSubscribers) {
  base::Context ctx = base::Context::Background().WithValue(kConfigFallbackIntervalKey,
                                                            std::chrono::nanoseconds(100ms));
  std::shared_ptr<ConfigService> service = Make(ctx);
  ASSERT_TRUE(service);
  Start(service);
  for (int i = 1; i <= 3; ++i) {
    ConfigService::Subscription sub = service->On(base::Context::Background());
    ASSERT_TRUE(Woken(sub));
  }
  // At least three, because a tick can also fall between a wake-up and the next subscription.
  EXPECT_GE(service->ReloadCount(), 3);
  EXPECT_EQ(sink_->Count("reload triggered"), 0);
}

TEST_F(ConfigServiceTest, PokeReloadsAtOnceAndResolvesSecretsAgain) {
  resolver_->Set("alias:g.secret:K", "v1");
  std::shared_ptr<ConfigService> service = Make();
  ASSERT_TRUE(service);
  // A poke before Serve runs waits for it; so does a project directory made later.
  resolver_->Set("alias:g.secret:K", "v2");
  // The two pokes add up to 2 in the eventfd and Serve takes them in one read, hence the single
  // reload checked below.
  service->Poke();
  service->Poke();
  ASSERT_EQ(::mkdir(qov_dir_.c_str(), 0700), 0);
  WriteFile(project_, "version = 1\n[servers.late]\ncommand = \"l\"\nsecrets = [\"K\"]\n");
  resolver_->Set("project:" + project_key_ + ".alias:late.secret:K", "project value");

  Start(service);
  // Waits on the log rather than on a subscription, since the reload may already be over when
  // Start returns.
  ASSERT_TRUE(sink_->WaitCount("config reload applied", 1, kWaitBound));
  EXPECT_EQ(service->ReloadCount(), 1);
  std::shared_ptr<const Config> cfg = service->Current();
  EXPECT_EQ(cfg->servers->at("g").resolved_env, (TextMap{{"K", "v2"}}));
  EXPECT_EQ(cfg->servers->at("late").resolved_env, (TextMap{{"K", "project value"}}));
  EXPECT_EQ(service->ScopeFor("late"), ScopeFromProjectID(project_key_));
  EXPECT_EQ(service->ScopeFor("g"), Scope());
  EXPECT_EQ(service->ScopeFor("unknown"), Scope());
  EXPECT_EQ(sink_->Count("reload triggered"), 0);
  EXPECT_EQ(sink_->Count("config reload applied"), 1);
}

TEST_F(ConfigServiceTest, ReloadNowIsSeenByTheNextReadAndNoEarlierReloadUndoesIt) {
  std::shared_ptr<ConfigService> service = Make();
  ASSERT_TRUE(service);
  ASSERT_EQ(::mkdir(qov_dir_.c_str(), 0700), 0);
  // Without Serve: the write is in Current() when ReloadNow returns.
  WriteFile(project_, "version = 1\n[servers.first]\ncommand = \"f\"\n");
  service->ReloadNow();
  EXPECT_TRUE(service->Current()->servers->contains("first"));

  // A reload of Serve's that read the files before the next write is still resolving
  // secrets when the writer reloads: the writer's reload comes after it, not before.
  Start(service);
  // Construction and ReloadNow have already done lookups, so the held one is recognised by a count
  // above this.
  int entered = resolver_->Entered();
  resolver_->Block(true);
  service->Poke();
  // Secrets are resolved after the files are merged, so a lookup held here proves that Serve's
  // reload has already read the first version.
  ASSERT_TRUE(resolver_->WaitEntered(entered + 1));
  WriteFile(project_, "version = 1\n[servers.second]\ncommand = \"s\"\n");
  std::thread writer([&] { service->ReloadNow(); });
  std::this_thread::sleep_for(50ms);  // lets the writer's reload run into the busy one
  resolver_->Block(false);
  writer.join();
  std::shared_ptr<const Config> cfg = service->Current();
  EXPECT_TRUE(cfg->servers->contains("second"));
  EXPECT_FALSE(cfg->servers->contains("first"));
}

// Each thread keeps a copy of the snapshot it read last: two services read in turn from
// one thread each give their own, and a thread that read before another thread's reload
// reads the new snapshot next, however many reads it made before.
TEST_F(ConfigServiceTest, EveryThreadReadsEachServicesLatestSnapshot) {
  ASSERT_EQ(::mkdir(qov_dir_.c_str(), 0700), 0);
  WriteFile(project_, "version = 1\n[servers.one]\ncommand = \"o\"\n");
  // The files are read at construction, so the same path gives the two services different servers.
  // Both are at generation 1, which leaves the service id to keep this thread's copy from mixing
  // them up.
  std::shared_ptr<ConfigService> one = Make();
  WriteFile(project_, "version = 1\n[servers.two]\ncommand = \"t\"\n");
  std::shared_ptr<ConfigService> two = Make();
  ASSERT_TRUE(one && two);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(one->Current()->servers->contains("one"));
    EXPECT_TRUE(two->Current()->servers->contains("two"));
  }
  std::thread reader([&] {
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(one->Current()->servers->contains("one"));
  });
  reader.join();
  std::mutex mu;
  std::condition_variable cv;
  // 1 means the holder has cached the old snapshot, 2 that the main thread has reloaded. The order
  // is forced because the holder's copy has to be stale when it reads again.
  int step = 0;
  std::thread holder([&] {
    EXPECT_TRUE(one->Current()->servers->contains("one"));
    std::unique_lock lock(mu);
    step = 1;
    cv.notify_all();
    cv.wait(lock, [&] { return step == 2; });
    // This thread's copy is at generation 1 and the reload made it 2, so the read has to fetch
    // again.
    EXPECT_TRUE(one->Current()->servers->contains("two"));
    EXPECT_TRUE(one->ScopeFor("two").IsProject());  // an entry of the project layer now
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return step == 1; });
  }
  one->ReloadNow();  // now reads the second file, as `two` did
  {
    std::lock_guard lock(mu);
    step = 2;
    cv.notify_all();
  }
  holder.join();
  EXPECT_TRUE(one->Current()->servers->contains("two"));
  EXPECT_TRUE(two->Current()->servers->contains("two"));
}

TEST_F(ConfigServiceTest, PokesDuringABusyReloadCauseOneMore) {
  std::shared_ptr<ConfigService> service = Make();
  ASSERT_TRUE(service);
  Start(service);
  int entered = resolver_->Entered();
  resolver_->Block(true);
  service->Poke();
  // The first poke has left the counter by now, because Serve drains before it reloads. The next
  // two therefore add up to a fresh 2 and cause one further reload, 2 in all.
  ASSERT_TRUE(resolver_->WaitEntered(entered + 1));
  service->Poke();
  service->Poke();
  resolver_->Block(false);
  ASSERT_TRUE(sink_->WaitCount("config reload applied", 2, kWaitBound));
  EXPECT_FALSE(sink_->WaitCount("config reload applied", 3, 500ms));
  EXPECT_EQ(service->ReloadCount(), 2);
}

TEST_F(ConfigServiceTest, SubscriptionsAreOneShot) {
  std::shared_ptr<ConfigService> service = Make();
  ASSERT_TRUE(service);
  // Made before Serve: woken when it starts.
  ConfigService::Subscription early = service->On(base::Context::Background());
  Start(service);
  EXPECT_TRUE(Woken(early));

  ConfigService::Subscription kept = service->On(base::Context::Background());
  ConfigService::Subscription cancelled = service->On(base::Context::Background());
  // Erased before the poke, so its signal stays open through the broadcast; the repeated call
  // finds no entry and does nothing.
  cancelled.cancel();
  cancelled.cancel();
  ASSERT_TRUE(ReloadAfter(*service, [&] { service->Poke(); }));
  EXPECT_TRUE(Woken(kept));
  EXPECT_FALSE(cancelled.signal->Closed());
  kept.cancel();  // after the broadcast: nothing

  // Stopping wakes everyone still subscribed, and Serve ends without an error.
  ConfigService::Subscription during = service->On(base::Context::Background());
  Stop();
  // No wait is needed: Stop joins the thread, and Serve broadcasts on its way out.
  EXPECT_TRUE(during.signal->Closed());
  EXPECT_FALSE(serve_err_) << serve_err_.Message();

  // Serve can run again; a subscription made while it was stopped wakes at its start.
  ConfigService::Subscription between = service->On(base::Context::Background());
  Start(service);
  EXPECT_TRUE(Woken(between));
}

TEST_F(ConfigServiceTest, ScopesNeedAProjectIdentity) {
  ASSERT_EQ(::mkdir(qov_dir_.c_str(), 0700), 0);
  WriteFile(project_, "version = 1\n[servers.p]\ncommand = \"p\"\n");
  base::Result<std::shared_ptr<ConfigService>> made = NewConfigService(
      base::Context::Background(), GlobalConfigPath{global_}, ProjectConfigPath{project_},
      LocalConfigPath{local_}, logger_, ProjectID(), nullptr);
  ASSERT_TRUE(made.has_value());
  // The project layer declares p, but with an empty ProjectID there is no project scope to give
  // it, so the global one is returned.
  EXPECT_EQ((*made)->ScopeFor("p"), Scope());
}

}  // namespace
}  // namespace qov::config
