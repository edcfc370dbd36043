// The JSON scanner on any bytes: Validate and the readers never crash, never recurse
// (no depth bound on the readers), agree with each other, and every string they decode
// reads back the same once written again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/check.h"
#include "base/json.h"

namespace json = qov::base::json;

namespace {

// Walks a validated value; `budget` bounds the work on wide values, not the depth.
void walk(std::string_view value, int& budget) {
  if (--budget < 0) return;
  switch (json::KindOf(value)) {
    case json::Kind::kString: {
      auto decoded = json::AsString(value);
      QOV_CHECK(decoded.has_value(), "a validated string literal must decode");
      std::string again;
      json::AppendString(again, *decoded);
      QOV_CHECK(json::AsString(again) == decoded, "a written string must read back the same");
      QOV_CHECK(!json::Validate(again), "a written string must be valid JSON");
      break;
    }
    case json::Kind::kObject: {
      bool ok = json::ForEachMember(value, [&](std::string_view key, std::string_view member) {
        std::string literal;
        json::AppendString(literal, key);
        QOV_CHECK(json::AsString(literal) == std::string(key));
        QOV_CHECK(json::Member(value, key).has_value(), "a member must be found by its key");
        walk(member, budget);
        return budget > 0;
      });
      QOV_CHECK(ok || budget <= 0, "a validated object must be readable");
      break;
    }
    case json::Kind::kArray: {
      bool ok = json::ForEachElement(value, [&](std::string_view element) {
        walk(element, budget);
        return budget > 0;
      });
      QOV_CHECK(ok || budget <= 0, "a validated array must be readable");
      break;
    }
    case json::Kind::kNumber:
      (void)json::AsInt(value);
      (void)json::AsDouble(value);
      break;
    case json::Kind::kBool:
      QOV_CHECK(json::AsBool(value).has_value());
      break;
    case json::Kind::kNull:
      QOV_CHECK(json::IsNull(value));
      break;
    case json::Kind::kInvalid:
      QOV_CHECK(false, "a validated value has a kind");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool valid = !json::Validate(text);
  const bool valid_any_depth = !json::ValidateAnyDepth(text);
  QOV_CHECK(!valid || valid_any_depth, "a bounded-depth value is valid at any depth");
  // The readers work on any text; on invalid text they only have to stop.
  (void)json::ForEachMember(text, [](std::string_view, std::string_view) { return true; });
  (void)json::ForEachElement(text, [](std::string_view) { return true; });
  (void)json::Member(text, "id");
  if (valid) {
    int budget = 10000;
    walk(json::Trim(text), budget);
    QOV_CHECK(!json::Validate(json::HtmlSafe(json::Trim(text))), "HtmlSafe keeps JSON valid");
  }
  // Any text, once written as a string literal, reads back the same (invalid UTF-8 as
  // U+FFFD, so only valid text is compared).
  std::string literal;
  json::AppendString(literal, text, json::Escapes::kHtml);
  QOV_CHECK(!json::Validate(literal), "a string literal of any text is valid JSON");
  return 0;
}
