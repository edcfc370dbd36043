// Standard Base64 (RFC 4648, with padding), as MCP carries binary blobs.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qov::base {

// The bytes `text` encodes. Padding may be left off; white space is not allowed. An
// error names the offset of the first character that does not belong.
Result<std::string> DecodeBase64(std::string_view text);

}  // namespace qov::base
