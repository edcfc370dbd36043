// Shell-style references in server settings ($NAME, ${NAME}): any text expands without
// crashing, asks only for names it holds, and text without "$" is left as it is.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/check.h"
#include "base/expand.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t asked = 0;
  std::string out =
      qov::base::ExpandVariables(text, [&](std::string_view name) -> std::optional<std::string> {
        ++asked;
        QOV_CHECK(!name.empty() && text.find(name) != std::string_view::npos,
                  "a looked-up name must stand in the text");
        if (name.size() % 2) return std::string(name) + "!";
        return std::nullopt;
      });
  QOV_CHECK(asked <= size, "at most one lookup per byte");
  if (text.find('$') == std::string_view::npos) QOV_CHECK(out == text, "no reference, no change");
  return 0;
}
