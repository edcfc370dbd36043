// The written TOML form of a configuration, used when the program rewrites a layer file.
//
// A library's writer would sort every key and choose its own layout; the form here is
// fixed so that a rewritten project file stays readable and diffs stay small:
//   - two spaces of indent per table level (a table's keys one level deeper than its
//     header, a header one level less than its depth);
//   - within a table its plain keys first, in record order, then its sub-tables and
//     arrays of tables; map entries (aliases, header, environment, input and variable
//     names) in ascending byte order of their keys;
//   - absent optional values, lists and tables are left out; texts are written even
//     when empty; fields without a TOML key are never written;
//   - a blank line before each top-level table and each array-of-tables element.
// Reading the written text back gives the same record.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/model.h"

namespace qov::config {

// The TOML text of `config`. Fails only for text that TOML cannot hold (invalid UTF-8).
base::Result<std::string> EncodeToml(const Config& config);

// A key as TOML writes it: bare when it is non-empty and made of A-Z, a-z, 0-9, "-"
// and "_", else a quoted basic string.
std::string TomlKey(std::string_view key);

// A text as a TOML basic string: quotes, backslash escapes for '"', '\\' and the
// control characters. The caller has checked that it is valid UTF-8.
std::string TomlString(std::string_view text);

}  // namespace qov::config
