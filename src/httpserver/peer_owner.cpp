/*
 * Finds the user id that owns the peer's end of a TCP connection by looking up the socket as the
 * peer sees it, with the peer as local end and the server as remote end. Both lookups parse the
 * addresses to raw bytes first. One then sends the kernel a single netlink request and reads the
 * reply, and the other scans a text table for a line with the same two ends. LoopbackPeerOwner
 * tries them in that order and fails only when both do.
 */
#include "httpserver/peer_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/fd.h"
#include "base/format.h"

namespace qov::httpserver {

namespace {

// The address in network byte order. IPv4 fills the first four bytes and the rest stay zero, so
// all 16 can be copied into a netlink request for either family.
struct Address {
  int family = AF_INET;
  unsigned char bytes[16] = {};
};

base::Result<Address> parseAddress(std::string_view text) {
  std::string s(text);
  if (s.size() > 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  Address a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes) == 1) return a;
  a.family = AF_INET6;
  if (inet_pton(AF_INET6, s.c_str(), a.bytes) == 1) return a;
  return base::Fail(base::Errorf("peer owner: address {} does not parse", base::Quote(text)));
}

base::Error notFound(std::string_view source) {
  return base::Errorf("peer owner: no such socket in {}", source);
}

// /proc/net/tcp prints each 32-bit word of an address as the hexadecimal of its value
// in host order.
std::string procHex(const Address& a, int port) {
  std::string out;
  size_t words = a.family == AF_INET ? 1 : 4;
  for (size_t w = 0; w < words; ++w) {
    uint32_t word;
    std::memcpy(&word, a.bytes + 4 * w, 4);
    out += fmt::format("{:08X}", word);
  }
  return out + fmt::format(":{:04X}", port);
}

}  // namespace

base::Result<uid_t> PeerOwnerFromSockDiag(std::string_view peer_addr, int peer_port,
                                          std::string_view server_addr, int server_port) {
  auto peer = parseAddress(peer_addr);
  if (!peer) return base::Fail(peer.error());
  auto server = parseAddress(server_addr);
  if (!server) return base::Fail(server.error());
  // The request has one family field for both ends.
  if (peer->family != server->family)
    return base::Fail(base::Error::New("peer owner: address families differ"));

  base::UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return base::Fail(base::Errorf("peer owner: netlink socket: {}", std::strerror(errno)));
  // Header and request go out as one message. The braces zero the fields not set below.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 req;
  } msg{};
  msg.header.nlmsg_len = sizeof msg;
  msg.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without a dump flag the kernel looks up the one socket named by the id instead of listing them
  // all.
  msg.header.nlmsg_flags = NLM_F_REQUEST;
  msg.req.sdiag_family = static_cast<__u8>(peer->family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  // The peer is the source because its own socket is wanted; swapped ends would name the server's
  // side of the connection. Ports travel in network byte order.
  msg.req.id.idiag_sport = htons(static_cast<uint16_t>(peer_port));
  msg.req.id.idiag_dport = htons(static_cast<uint16_t>(server_port));
  std::memcpy(msg.req.id.idiag_src, peer->bytes, sizeof msg.req.id.idiag_src);
  std::memcpy(msg.req.id.idiag_dst, server->bytes, sizeof msg.req.id.idiag_dst);
  // Tells the kernel to match on addresses and ports alone, as no socket cookie is known.
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.Get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) <
      0)
    return base::Fail(base::Errorf("peer owner: netlink send: {}", std::strerror(errno)));

  // Aligned because the bytes are read in place as netlink headers.
  alignas(nlmsghdr) char buf[8192];
  ssize_t n;
  do {
    n = ::recv(fd.Get(), buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0)
    return base::Fail(base::Errorf("peer owner: netlink receive: {}", std::strerror(errno)));
  size_t left = static_cast<size_t>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    // The kernel reports failure as a negative errno, hence the sign change.
    if (h->nlmsg_type == NLMSG_ERROR) {
      auto* err = static_cast<nlmsgerr*>(NLMSG_DATA(h));
      return base::Fail(
          base::Errorf("peer owner: socket diagnostics: {}", std::strerror(-err->error)));
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
    auto* diag = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
    // The ports are checked again on the reply: a listening socket on the peer's port has remote
    // port 0 and is passed over.
    if (ntohs(diag->id.idiag_sport) == peer_port && ntohs(diag->id.idiag_dport) == server_port)
      return static_cast<uid_t>(diag->idiag_uid);
  }
  return base::Fail(notFound("the socket diagnostics"));
}

base::Result<uid_t> PeerOwnerFromProcNet(std::string_view peer_addr, int peer_port,
                                         std::string_view server_addr, int server_port,
                                         const std::string& proc_net_dir) {
  auto peer = parseAddress(peer_addr);
  if (!peer) return base::Fail(peer.error());
  auto server = parseAddress(server_addr);
  if (!server) return base::Fail(server.error());
  // The peer's family picks the table. A server address of the other family gives text of another
  // length, so no line matches and the result is "no such socket".
  std::string file = proc_net_dir + (peer->family == AF_INET ? "/tcp" : "/tcp6");
  std::ifstream in(file);
  if (!in) return base::Fail(base::Errorf("peer owner: cannot read {}", file));
  std::string local = procHex(*peer, peer_port);
  std::string remote = procHex(*server, server_port);
  std::string line;
  std::getline(in, line);  // the column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, l, r, state, queues, timer, retransmits, uid;
    // The uid is the eighth field, since each pair joined by a colon, such as the two queue sizes,
    // reads as one word. Shorter lines are skipped.
    if (!(fields >> slot >> l >> r >> state >> queues >> timer >> retransmits >> uid)) continue;
    // Compared as text, which works because procHex pads and capitalises the digits as the kernel
    // does.
    if (l != local || r != remote) continue;
    try {
      return static_cast<uid_t>(std::stoul(uid));
    } catch (...) {
      return base::Fail(base::Errorf("peer owner: bad uid {} in {}", base::Quote(uid), file));
    }
  }
  return base::Fail(notFound(file));
}

base::Result<uid_t> LoopbackPeerOwner(std::string_view peer_addr, int peer_port,
                                      std::string_view server_addr, int server_port) {
  auto diag = PeerOwnerFromSockDiag(peer_addr, peer_port, server_addr, server_port);
  // Any failure leads to the second source, including an answer that there is no such socket.
  if (diag) return diag;
  auto proc = PeerOwnerFromProcNet(peer_addr, peer_port, server_addr, server_port);
  if (proc) return proc;
  // Keeps both reasons, so the caller can see why each source gave no owner.
  return base::Fail(base::Join({diag.error(), proc.error()}));
}

}  // namespace qov::httpserver
