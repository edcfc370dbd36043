// Who is on the other end of a loopback TCP connection: the user that owns the peer's
// socket. The web server admits only its own user, since any local user can reach its
// predictable port.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace qov::httpserver {

// The owner of the socket whose local end is `peer_addr:peer_port` and whose remote end
// is `server_addr:server_port` (the connection as the peer sees it). Asks the kernel's
// socket diagnostics first, then reads /proc/net/tcp (tcp6 for IPv6 addresses).
// Errors: an address that does not parse, or no such socket in either source.
base::Result<uid_t> LoopbackPeerOwner(std::string_view peer_addr, int peer_port,
                                      std::string_view server_addr, int server_port);

// The same, from each source alone (for tests).
base::Result<uid_t> PeerOwnerFromSockDiag(std::string_view peer_addr, int peer_port,
                                          std::string_view server_addr, int server_port);
base::Result<uid_t> PeerOwnerFromProcNet(std::string_view peer_addr, int peer_port,
                                         std::string_view server_addr, int server_port,
                                         const std::string& proc_net_dir = "/proc/net");

}  // namespace qov::httpserver
