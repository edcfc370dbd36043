/*
 * Copies a text once from left to right and puts in the value wherever a listed placeholder
 * begins.
 */
#include "dashboard/importgate/placeholders.h"

namespace qov::dashboard::importgate {

std::string FillPlaceholders(
    std::string_view text,
    std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    bool replaced = false;
    if (text[i] == '{') {
      for (const auto& [placeholder, value] : values) {
        if (text.substr(i, placeholder.size()) != placeholder) continue;
        out += value;
        i += placeholder.size();
        replaced = true;
        break;
      }
    }
    // Also reached for a brace that begins no listed placeholder, so unknown names stay as
    // written.
    if (!replaced) out += text[i++];
  }
  return out;
}

}  // namespace qov::dashboard::importgate
