// nlohmann/json trees from text that came from outside, bounded in depth.
//
// nlohmann parses without recursion, but prints, copies, compares and converts its
// values recursively: a value nested 100,000 deep parses fine and then overflows the
// stack wherever it is used. So every tree built from outside text is first checked
// with json::CheckDepth and refused beyond json::kMaxDepth, with the depth in the
// message. Include this only from .cpp files that already use nlohmann (it is heavy).
//
//   Json args = base::json::ParseOrDiscard<Json>(raw);        // for parse(raw, nullptr, false)
//   base::Result<Json> doc = base::json::ParseTree<Json>(raw);  // the reason on failure
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json.h"

namespace qov::base::json {

// The tree of `text`, or a discarded value when it is not JSON or nests too deep: a
// drop-in for J::parse(text, nullptr, false).
template <class J>
J ParseOrDiscard(std::string_view text) {
  if (CheckDepth(text)) return J(J::value_t::discarded);
  return J::parse(text, nullptr, /*allow_exceptions=*/false);
}

// The tree of `text`; the error names the depth ("JSON nesting too deep (more than 2000
// levels) at offset 2000") or the parser's own message.
template <class J>
base::Result<J> ParseTree(std::string_view text) {
  if (base::Error err = CheckDepth(text)) return base::Fail(std::move(err));
  try {
    return J::parse(text);
  } catch (const typename J::exception& e) {
    return base::Fail(base::Error::New(e.what()));
  }
}

}  // namespace qov::base::json
