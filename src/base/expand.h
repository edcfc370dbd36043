// Shell-style variable references in a text: $NAME, ${NAME} and the one-character
// special names ($1, $*, ${#} ...), as a POSIX shell reads them without quoting.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qov::base {

// Replaces every reference with what `lookup` gives for its name (nothing for an unknown
// name). A "$" that starts no name stays; "${}" and an unclosed "${" are dropped.
std::string ExpandVariables(
    std::string_view text,
    const std::function<std::optional<std::string>(std::string_view)>& lookup);

}  // namespace qov::base
