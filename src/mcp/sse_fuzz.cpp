// The event-stream reader of remote servers (legacy SSE and streamable HTTP answers):
// any bytes, cut anywhere, give the same events as the whole stream at once; with a small
// limit, no event larger than the limit ever comes out.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/check.h"
#include "mcp/sse.h"

namespace mcp = qov::mcp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  constexpr size_t kRoomy = 1 << 20;  // more than any input: only the cuts differ
  constexpr size_t kSmall = 64;
  // The first byte says where the stream is cut into pieces.
  const size_t step = 1 + data[0] % 17;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  mcp::SseParser whole(kRoomy);
  std::vector<mcp::SseEvent> at_once;
  qov::base::Error whole_err = whole.Feed(bytes, at_once);
  if (!whole_err) whole.Finish(at_once);

  mcp::SseParser pieces(kRoomy);
  std::vector<mcp::SseEvent> in_pieces;
  qov::base::Error piece_err;
  for (size_t at = 0; at < bytes.size() && !piece_err; at += step)
    piece_err = pieces.Feed(bytes.substr(at, step), in_pieces);
  if (!piece_err) pieces.Finish(in_pieces);

  QOV_CHECK(!whole_err && !piece_err, "a stream within the limit must not fail");
  QOV_CHECK(at_once == in_pieces, "how the stream is cut must not change its events");

  mcp::SseParser small(kSmall);
  std::vector<mcp::SseEvent> bounded;
  for (size_t at = 0; at < bytes.size(); at += step)
    if (small.Feed(bytes.substr(at, step), bounded)) break;
  small.Finish(bounded);
  for (const auto& event : bounded)
    QOV_CHECK(event.data.size() <= kSmall, "no event larger than the limit comes out");
  return 0;
}
