// The origin dashboards run in: a listener of its own beside the web app's, so that a
// dashboard's code shares nothing with the web app's pages. Its port follows the web
// port's rules: derived from the project, an ephemeral one when that is taken.
#pragma once

#include "config/model.h"
#include "config/project.h"

namespace qov::config {

// 49152 + (digest bytes 12..15 read big-endian, AND 0x3FFF), the web port's derivation on
// the next four bytes; never ProjectID::Port() itself (the next port of the range then,
// 65535 wrapping to 49152), so the two listeners of one project never ask for one port.
int DashboardOriginPort(const ProjectID& id);

using DashboardOriginURL = NamedText<struct DashboardOriginURLTag>;

// "http://localhost:<port>" for the port the dashboards' listener actually bound.
DashboardOriginURL ProvideDashboardOriginURL(int listener_port);

}  // namespace qov::config
