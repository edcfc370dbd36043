/*
 * Computes a project's port without probing whether it is free; the URL takes whatever port is
 * passed in.
 */
#include "config/dashboard_origin.h"

#include <cstdint>

#include "base/format.h"

namespace qov::config {

int DashboardOriginPort(const ProjectID& id) {
  const ProjectID::Digest& d = id.digest();
  uint32_t v =
      uint32_t(d[12]) << 24 | uint32_t(d[13]) << 16 | uint32_t(d[14]) << 8 | uint32_t(d[15]);
  // The mask leaves at most 16383, so the sum never passes 65535.
  int port = 49152 + int(v & 0x3FFF);
  if (port == id.Port()) port = port == 65535 ? 49152 : port + 1;
  return port;
}

DashboardOriginURL ProvideDashboardOriginURL(int listener_port) {
  return {fmt::format("http://localhost:{}", listener_port)};
}

}  // namespace qov::config
