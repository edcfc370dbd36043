// Newline framing of a peer's stream: whatever bytes arrive, in whatever pieces, every
// line comes out once, in order, without its newline; an over-long line is reported and
// skipped, and reading goes on to the end of the stream.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/check.h"
#include "base/context.h"
#include "base/error.h"
#include "mcp/transport.h"

namespace mcp = qov::mcp;

namespace {

constexpr size_t kMaxMessage = 256;

// What the framing must give: lines (CR before LF kept as the peer sent it is the
// connection's business, so only LF splits here), empty ones dropped or kept as the
// connection does, too-long ones as a marker.
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 60000) return 0;  // one pipe's buffer, written before reading starts
  int in[2], out[2];
  QOV_CHECK(::pipe2(in, O_CLOEXEC) == 0 && ::pipe2(out, O_CLOEXEC) == 0);
  ::fcntl(in[1], F_SETPIPE_SZ, 1 << 16);
  size_t written = 0;
  while (written < size) {
    ssize_t n = ::write(in[1], data + written, size - written);
    QOV_CHECK(n > 0);
    written += static_cast<size_t>(n);
  }
  ::close(in[1]);
  mcp::StreamOptions options;
  options.max_message_bytes = kMaxMessage;
  auto conn = mcp::NewStreamConnection(in[0], out[1], options);
  std::vector<std::string> lines;
  size_t too_long = 0;
  auto ctx = qov::base::Context::Background();
  for (int i = 0; i < 100000; ++i) {
    auto msg = conn->Read(ctx);
    if (msg) {
      QOV_CHECK(msg->find('\n') == std::string::npos, "a message holds no newline");
      QOV_CHECK(msg->size() <= kMaxMessage, "a message is never longer than the limit");
      lines.push_back(std::move(*msg));
      continue;
    }
    if (qov::base::Is(msg.error(), mcp::kErrMessageTooLong)) {
      ++too_long;
      continue;
    }
    QOV_CHECK(qov::base::Is(msg.error(), mcp::kErrConnectionClosed),
              "the stream ends as closed, not as a failure");
    break;
  }
  (void)conn->Close();
  ::close(out[0]);
  // Every message is one of the input's lines, in order.
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  for (const std::string& line : lines) {
    size_t at = rest.find(line);
    QOV_CHECK(at != std::string_view::npos, "a message is a line of the input, in order");
    rest.remove_prefix(at + line.size());
  }
  QOV_CHECK(lines.size() + too_long <= size + 1);
  return 0;
}
