#include "config/dashboard_origin.h"

#include <gtest/gtest.h>

#include <string>

namespace qov::config {
namespace {

ProjectID digestWith(uint32_t web, uint32_t dash) {
  ProjectID::Digest d{};
  for (int i = 0; i < 4; ++i) {
    d[8 + i] = uint8_t(web >> (24 - 8 * i));
    d[12 + i] = uint8_t(dash >> (24 - 8 * i));
  }
  return ProjectID(d);
}

TEST(DashboardOriginTest, PortIsASecondDerivationAndNeverTheWebPort) {
  // SHA-256("abc") = ba7816bf8f01cfea 414140de 5dae2223...: bytes 12..15 are 5dae2223.
  EXPECT_EQ(DashboardOriginPort(ProjectIDFromIdentity("abc")), 49152 + (0x5dae2223 & 0x3FFF));
  struct Case {
    uint32_t web, dash;
    int want;
  };
  const Case cases[] = {
      {0x0000, 0x0001, 49153},
      {0x0005, 0xC005, 49158},  // the same low 14 bits as the web port: the next port
      {0x3FFF, 0x7FFF, 49152},  // both 65535: wraps to the bottom of the range
      {0x0000, 0x3FFF, 65535},
  };
  for (const Case& c : cases) {
    ProjectID id = digestWith(c.web, c.dash);
    EXPECT_EQ(DashboardOriginPort(id), c.want) << std::hex << c.web << " " << c.dash;
  }
  for (int i = 0; i < 500; ++i) {
    ProjectID p = ProjectIDFromIdentity("/home/u/project-" + std::to_string(i));
    ASSERT_GE(DashboardOriginPort(p), 49152);
    ASSERT_LE(DashboardOriginPort(p), 65535);
    ASSERT_NE(DashboardOriginPort(p), p.Port());
  }
  EXPECT_EQ(ProvideDashboardOriginURL(50124).value, "http://localhost:50124");
}

}  // namespace
}  // namespace qov::config
