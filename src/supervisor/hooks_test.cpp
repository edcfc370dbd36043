#include "supervisor/hooks.h"

#include <gtest/gtest.h>

#include "supervisor/testing.h"

namespace qov::supervisor {
namespace {

using testing::CapturedLog;

class namedService : public Service {
 public:
  explicit namedService(std::string name) : name_(std::move(name)) {}
  std::string String() const override { return name_; }
  base::Error Serve(const base::Context& ctx) override { return ctx.Err(); }

 private:
  std::string name_;
};

class serverStart final : public namedService, public Instanced {
 public:
  serverStart(std::string name, uint64_t instance) : namedService(std::move(name)), id_(instance) {}
  uint64_t InstanceID() const override { return id_; }

 private:
  uint64_t id_;
};

Event panicOf(std::shared_ptr<Service> service) {
  std::string name = service->String();
  return Event{
      Event::Kind::kPanicked, std::move(service), std::move(name), {}, "boom", "#0 here\n"};
}

// The text of each record without its time stamp.
std::vector<std::string> records(const CapturedLog& log) {
  std::vector<std::string> out;
  std::string text = log.Text();
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    std::string line = text.substr(pos, end - pos);
    out.push_back(line.substr(line.find(" level=") + 1));
    pos = end + 1;
  }
  return out;
}

TEST(SupervisorEventHookTest, OneRecordPerEventKind) {
  struct Case {
    const char* name;
    Event event;
    std::vector<std::string> want;
  };
  auto svc = std::make_shared<namedService>("catalog");
  const Case cases[] = {
      {"termination",
       {Event::Kind::kTerminated, svc, "catalog", base::Error::New("fetch failed"), {}, {}},
       {"level=WARN msg=\"service terminated\" service=catalog error=\"fetch failed\""}},
      {"termination without error",
       {Event::Kind::kTerminated, svc, "catalog", {}, {}, {}},
       {"level=WARN msg=\"service terminated\" service=catalog error=<nil>"}},
      {"panic",
       {Event::Kind::kPanicked, svc, "catalog", {}, "index out of range", "#0 f\n"},
       {"level=ERROR msg=\"service panicked\" service=catalog panic=\"index out of range\""}},
      {"stop time-out",
       {Event::Kind::kStopTimeout, svc, "catalog", {}, {}, {}},
       {"level=WARN msg=\"service stop timeout\" service=catalog"}},
      {"back-off",
       {Event::Kind::kBackoff, nullptr, {}, {}, {}, {}},
       {"level=DEBUG msg=\"supervisor backoff\""}},
      {"resume", {Event::Kind::kResume, nullptr, {}, {}, {}, {}}, {}},
  };
  for (const Case& c : cases) {
    CapturedLog log;
    SupervisorEventHook(log.logger)(c.event);
    EXPECT_EQ(records(log), c.want) << c.name;
  }
}

TEST(ServersEventHookTest, APanicBecomesAReportForTheAliasAndIsLogged) {
  struct Case {
    std::shared_ptr<Service> service;
    std::string alias;
    uint64_t instance;
  };
  const Case cases[] = {
      {std::make_shared<serverStart>("ServerService(weather)", 3), "weather", 3},
      {std::make_shared<namedService>("weather"), "weather", 0},
      {std::make_shared<namedService>("ServerService()"), "", 0},
      {std::make_shared<namedService>("ServerService(x"), "ServerService(x", 0},
  };
  for (const Case& c : cases) {
    CapturedLog log;
    std::vector<ServerPanic> got;
    ServersEventHook(
        [&](ServerPanic p) {
          got.push_back(std::move(p));
          return true;
        },
        log.logger)(panicOf(c.service));
    ASSERT_EQ(got.size(), 1u) << c.service->String();
    EXPECT_EQ(got[0].alias, c.alias);
    EXPECT_EQ(got[0].value, "boom");
    EXPECT_EQ(got[0].stack, "#0 here\n");
    EXPECT_EQ(got[0].instance_id, c.instance) << c.service->String();
    EXPECT_EQ(records(log).size(), 1u);
  }
}

TEST(ServersEventHookTest, AFullChannelDropsTheReportWithAnErrorFirst) {
  CapturedLog log;
  int offered = 0;
  EventHook hook = ServersEventHook([&](ServerPanic) { return ++offered, false; }, log.logger);
  hook(panicOf(std::make_shared<serverStart>("ServerService(weather)", 2)));
  // Other events pass to the logging hook and offer nothing.
  hook(Event{Event::Kind::kStopTimeout,
             std::make_shared<namedService>("ServerService(git)"),
             "ServerService(git)",
             {},
             {},
             {}});
  EXPECT_EQ(offered, 1);
  EXPECT_EQ(records(log),
            (std::vector<std::string>{
                "level=ERROR msg=\"lifecycle channel full, dropped Panicked event\" alias=weather",
                "level=ERROR msg=\"service panicked\" service=ServerService(weather) panic=boom",
                "level=WARN msg=\"service stop timeout\" service=ServerService(git)"}));
}

}  // namespace
}  // namespace qov::supervisor
