// A layer file as the user (or anything that can write .qov/) left it: any bytes parse
// and validate or fail with an error naming the file, never crash; a file that parses,
// written again by our own writer, parses to what the writer gives once more.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/check.h"
#include "config/parse.h"
#include "config/toml_writer.h"

namespace config = qov::config;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const auto layer = static_cast<config::Layer>(data[0] % 3);
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto parsed = config::Parse(text, "/p/.qov/config.toml", layer);
  if (!parsed) {
    QOV_CHECK(parsed.error().Message().find("/p/.qov/config.toml") != std::string::npos,
              "an error names the file");
    return 0;
  }
  auto written = config::EncodeToml(*parsed);
  if (!written) return 0;
  auto again = config::Parse(*written, "/p/.qov/config.toml", layer);
  QOV_CHECK(again.has_value(), "what the writer writes must parse");
  auto rewritten = config::EncodeToml(*again);
  QOV_CHECK(rewritten.has_value() && *rewritten == *written,
            "written again, a parsed file must not change");
  return 0;
}
