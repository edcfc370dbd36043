// The MCP layer's names for the JSON text reader and writer of base/json.h.
//
// RawJson and json:: are spelled mcp::RawJson and mcp::json:: in some fifty files of
// other modules; these aliases keep those spellings valid. New code includes
// base/json.h and says base::json::.
#pragma once

#include "base/json.h"

namespace qov::mcp {

using base::json::RawJson;
namespace json = base::json;

}  // namespace qov::mcp
