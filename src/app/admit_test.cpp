#include "app/admit.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qov::app {
namespace {

using namespace std::chrono_literals;
using admission::Admitted;
using base::Clock;
using lifecycle::Surface;

const base::Error kErrHeld = base::Error::New("call not admitted: another caller holds admission");
const base::Error kErrNoServer = base::Error::New("admission: acquisition named no server");

// Records each acquisition: which operation, and the context it was given. With
// `wait_out` it never grants and fails when the context ends, like a server held by
// someone else; with `refuse` it fails at once; otherwise it grants a context of its
// own built on the given one.
class fakeAdmission final : public SurfaceAdmission {
 public:
  struct Call {
    std::string op;
    std::string alias;
    base::Context ctx;
  };
  explicit fakeAdmission(bool wait_out = false, bool refuse = false)
      : wait_out_(wait_out), refuse_(refuse) {}

  base::Result<Admitted> Exclusive(const base::Context& ctx, std::string_view alias) override {
    return acquire("exclusive", ctx, alias);
  }
  base::Result<Admitted> Shared(const base::Context& ctx, std::string_view alias) override {
    return acquire("shared", ctx, alias);
  }
  std::vector<Call> calls;

 private:
  base::Result<Admitted> acquire(std::string op, const base::Context& ctx, std::string_view alias) {
    calls.push_back({op, std::string(alias), ctx});
    if (refuse_) return base::Fail(kErrNoServer);
    if (wait_out_) {
      ctx.Wait();
      return base::Fail(kErrHeld);
    }
    return Admitted{base::WithCancel(ctx).ctx, nullptr};
  }
  bool wait_out_;
  bool refuse_;
};

TEST(AdmitForTest, WithoutAnAdmissionNeitherSurfaceGetsAnAdmitFunction) {
  AdmitFor admit_for = ProvideAdmitFor(base::Context(), nullptr);
  EXPECT_FALSE(admit_for(Surface::kStdio));
  EXPECT_FALSE(admit_for(Surface::kDashboard));
}

TEST(AdmitForTest, EachSurfaceTakesItsHoldUnderItsCeiling) {
  struct Case {
    const char* name;
    base::Context start;  // the start-up context the overrides are read from
    Surface surface;
    std::string op;
    std::chrono::nanoseconds ceiling;
  };
  base::Context plain;
  base::Context overridden = plain.WithValue(kDashboardBoundKey, std::chrono::nanoseconds(5s))
                                 .WithValue(kStdioCeilingKey, std::chrono::nanoseconds(2min));
  const Case cases[] = {
      {"stdio", plain, Surface::kStdio, "exclusive", 1h},
      {"dashboard", plain, Surface::kDashboard, "shared", 30s},
      {"stdio override", overridden, Surface::kStdio, "exclusive", 2min},
      {"dashboard override", overridden, Surface::kDashboard, "shared", 5s},
  };
  for (const Case& c : cases) {
    auto adm = std::make_shared<fakeAdmission>();
    admission::Admit admit = ProvideAdmitFor(c.start, adm)(c.surface);
    ASSERT_TRUE(admit) << c.name;
    Clock::time_point before = Clock::now();
    base::Result<Admitted> admitted = admit(base::Context(), "weather");
    Clock::time_point after = Clock::now();
    ASSERT_TRUE(admitted) << c.name;
    ASSERT_EQ(adm->calls.size(), 1u);
    EXPECT_EQ(adm->calls[0].op, c.op) << c.name;
    EXPECT_EQ(adm->calls[0].alias, "weather");
    // The ceiling bounds the wait and what the caller then does with the context.
    for (const base::Context* ctx : {&adm->calls[0].ctx, &admitted->ctx}) {
      std::optional<Clock::time_point> deadline = ctx->Deadline();
      ASSERT_TRUE(deadline) << c.name;
      EXPECT_GE(*deadline, before + c.ceiling) << c.name;
      EXPECT_LE(*deadline, after + c.ceiling) << c.name;
    }
  }
}

TEST(AdmitForTest, ACallersEarlierDeadlineStaysInForce) {
  auto adm = std::make_shared<fakeAdmission>();
  auto [caller, cancel] = base::WithTimeout(base::Context(), 1s);
  base::Result<Admitted> admitted =
      ProvideAdmitFor(base::Context(), adm)(Surface::kStdio)(caller, "git");
  ASSERT_TRUE(admitted);
  EXPECT_EQ(admitted->ctx.Deadline(), caller.Deadline());
}

TEST(AdmitForTest, AWaitThatOutlastsTheCeilingFailsWithTheAdmissionsError) {
  auto adm = std::make_shared<fakeAdmission>(/*wait_out=*/true);
  base::Context start =
      base::Context().WithValue(kDashboardBoundKey, std::chrono::nanoseconds(50ms));
  base::Result<Admitted> admitted =
      ProvideAdmitFor(start, adm)(Surface::kDashboard)(base::Context(), "weather");
  ASSERT_FALSE(admitted);
  EXPECT_TRUE(admitted.error().SameAs(kErrHeld)) << admitted.error().Message();
  ASSERT_EQ(adm->calls.size(), 1u);
  EXPECT_TRUE(base::Is(adm->calls[0].ctx.Err(), base::kErrDeadlineExceeded));
}

TEST(AdmitForTest, ARefusedAdmissionReleasesItsBoundAtOnce) {
  auto adm = std::make_shared<fakeAdmission>(/*wait_out=*/false, /*refuse=*/true);
  base::Result<Admitted> admitted =
      ProvideAdmitFor(base::Context(), adm)(Surface::kStdio)(base::Context(), "");
  ASSERT_FALSE(admitted);
  EXPECT_TRUE(admitted.error().SameAs(kErrNoServer));
  ASSERT_EQ(adm->calls.size(), 1u);
  EXPECT_TRUE(base::Is(adm->calls[0].ctx.Err(), base::kErrCanceled)) << "not an hour later";
}

TEST(AdmitForDeathTest, AnUnsetOrUnknownSurfaceIsAProgrammingError) {
  AdmitFor admit_for = ProvideAdmitFor(base::Context(), std::make_shared<fakeAdmission>());
  EXPECT_DEATH(admit_for(Surface::kUnset), "no admission mode for an unset surface");
  EXPECT_DEATH(admit_for(static_cast<Surface>(7)), "unhandled Surface\\(7\\)");
}

}  // namespace
}  // namespace qov::app
