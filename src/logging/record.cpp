/*
 * Converts levels to text and flag texts to levels; the two are not inverses, since a name with an
 * offset such as INFO+2 parses as INFO.
 */
#include "logging/record.h"

#include <fmt/core.h>

namespace qov::logging {

std::string LevelName(Level level) {
  auto named = [](std::string_view base, int offset) {
    if (offset == 0) return std::string(base);
    return fmt::format("{}{:+d}", base, offset);
  };
  int v = int(level);
  // Takes everything under INFO: -6 gives DEBUG-2, -1 gives DEBUG+3.
  if (v < int(Level::kInfo)) return named("DEBUG", v - int(Level::kDebug));
  if (v < int(Level::kWarn)) return named("INFO", v - int(Level::kInfo));
  if (v < int(Level::kError)) return named("WARN", v - int(Level::kWarn));
  return named("ERROR", v - int(Level::kError));
}

Level ParseLevel(std::string_view text) {
  std::string lower(text);
  // Folds ASCII letters only, so the result does not depend on the locale.
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  if (lower == "debug") return Level::kDebug;
  if (lower == "warn") return Level::kWarn;
  if (lower == "error") return Level::kError;
  return Level::kInfo;
}

}  // namespace qov::logging
