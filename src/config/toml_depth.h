// How deeply a TOML text nests its tables and arrays, counted without parsing it.
//
// The TOML reader builds and frees its tree recursively, and bounds only the nesting of
// inline values: one table header of 100,000 dotted parts (200 KB of text) ends the
// process with a stack overflow. So every TOML text is measured first: table headers,
// dotted keys, inline tables and arrays all count, each level once.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace qov::config {

// The deepest TOML text read; the reader's own bound on inline values is the same.
inline constexpr size_t kMaxTomlDepth = 256;

// Fails at the first place where the text nests deeper than `max_depth`: "line 3,
// column 7: nesting too deep (more than 256 levels)". Says nothing about whether the
// text is otherwise valid TOML.
base::Error CheckTomlDepth(std::string_view text, size_t max_depth = kMaxTomlDepth);

}  // namespace qov::config
