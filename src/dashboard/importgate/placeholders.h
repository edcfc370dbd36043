// Filling the "{name}" placeholders of the fixed diagnostic paragraphs.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace qov::dashboard::importgate {

// One pass over `text`: each placeholder is replaced by its value, and a value is never
// scanned again, so a submitted text that happens to contain "{alias}" stays as it is.
std::string FillPlaceholders(
    std::string_view text,
    std::initializer_list<std::pair<std::string_view, std::string_view>> values);

}  // namespace qov::dashboard::importgate
