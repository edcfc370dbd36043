// JSON as text, for code that mostly relays.
//
// The gateway passes tool schemas, results and content through without looking inside,
// and those must reach the client byte for byte. So JSON values are kept as their
// original text (`RawJson`) and only the members needed are read, with a strict scanner
// that works on spans of the text and never builds a tree. Values written go through
// `Writer`, which escapes strings and splices raw values unchanged.
//
// The scanner keeps the containers it is inside of on the heap, not the stack, so the
// readers skip values of any depth; only Validate bounds the nesting, for code that goes
// on to build a tree (nlohmann/json prints recursively, so does a JavaScript engine).
//
// Modules that need to edit a value deeply parse it with nlohmann/json in their own .cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qov::base::json {

// One JSON value as text. Empty means absent (not the same as "null").
using RawJson = std::string;

enum class Kind { kInvalid, kNull, kBool, kNumber, kString, kArray, kObject };

// Checks that `text` is exactly one JSON value (RFC 8259, UTF-8, surrounding whitespace
// allowed, at most kMaxDepth levels deep). The error names what is wrong and the byte
// offset. ValidateAnyDepth bounds no nesting: for text that is only relayed or read.
inline constexpr size_t kMaxDepth = 2000;
base::Error Validate(std::string_view text);
base::Error ValidateAnyDepth(std::string_view text);

// Only the nesting of `text`, counted without recursion and without validating: fails
// when a container opens deeper than `max_depth` ("JSON nesting too deep (more than 2000
// levels) at offset 2000"). The guard in front of every tree built from outside text,
// also text that is parsed by another reader (base/json_tree.h wraps nlohmann's).
base::Error CheckDepth(std::string_view text, size_t max_depth = kMaxDepth);

// The kind of the value that starts `value` (after whitespace). Does not validate.
Kind KindOf(std::string_view value);

// The members of an object, in order, keys decoded. The callback returns false to stop.
// False when `object` is not a well-formed object (up to where the callback stopped).
bool ForEachMember(std::string_view object,
                   const std::function<bool(std::string_view key, std::string_view value)>& fn);
// The elements of an array, in order. False when `array` is not a well-formed array.
bool ForEachElement(std::string_view array, const std::function<bool(std::string_view value)>& fn);

// The raw text of member `key` (the last one when a key repeats), or nullopt.
std::optional<std::string_view> Member(std::string_view object, std::string_view key);

// Decoded scalars; nullopt when the value is not of that kind (or out of range).
std::optional<std::string> AsString(std::string_view value);
std::optional<int64_t> AsInt(std::string_view value);
std::optional<double> AsDouble(std::string_view value);
std::optional<bool> AsBool(std::string_view value);
bool IsNull(std::string_view value);

// The value without surrounding whitespace.
std::string_view Trim(std::string_view value);

// What a string literal escapes besides `"`, `\` and the control characters.
enum class Escapes {
  // Control characters as \b \f \n \r \t or \u00XX; an invalid UTF-8 byte becomes U+FFFD
  // itself. The form of every protocol message.
  kMinimal,
  // Only \n \r \t short, every other control character as \u00XX, an invalid UTF-8 byte as
  // the escape \ufffd (told apart from a U+FFFD that was sent), and U+2028 and U+2029
  // escaped, which would end a line of JavaScript. The form of the JSON log lines.
  kScript,
  // kScript, and <, > and & as \u003c, \u003e and \u0026 so that the text is safe inside
  // HTML too. The form of every JSON text the sandbox writes.
  kHtml,
};

// Appends `text` as a JSON string literal. A writer with an output limit passes
// `stop_after`: once `out` is longer than that the literal is left unfinished (the writer
// cuts its output anyway), so a huge text is not escaped whole.
void AppendString(std::string& out, std::string_view text, Escapes escapes = Escapes::kMinimal,
                  size_t stop_after = SIZE_MAX);
std::string String(std::string_view text);

// A JSON text with <, >, & and the line and paragraph separators (U+2028, U+2029) written
// as \u escapes, so that it is safe inside HTML and JavaScript source. Exact for any
// valid JSON text: outside strings JSON has none of these characters.
std::string HtmlSafe(std::string_view json_text);

// Builds compact JSON text; commas and colons are placed automatically.
//   Writer w;  w.BeginObject(); w.Key("a"); w.Int(1); w.Key("b"); w.Raw(schema); w.EndObject();
class Writer {
 public:
  Writer() = default;
  explicit Writer(std::string initial) : out_(std::move(initial)) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view value);
  Writer& Int(int64_t value);
  Writer& Double(double value);
  Writer& Bool(bool value);
  Writer& Null();
  // A value that is already JSON text (an empty one is written as null).
  Writer& Raw(std::string_view value);

  // Shorthands for one member.
  Writer& Member(std::string_view key, std::string_view value) { return Key(key).String(value); }
  Writer& RawMember(std::string_view key, std::string_view value) { return Key(key).Raw(value); }
  // A member only when `value` is present (not empty).
  Writer& RawMemberIfSet(std::string_view key, std::string_view value) {
    return value.empty() ? *this : RawMember(key, value);
  }

  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void separate();
  std::string out_;
  // One entry per open container: true once it holds an element. A key leaves the next
  // value without a comma.
  std::vector<bool> nonempty_;
  bool after_key_ = false;
};

// An object built from `object` with the member `key` set to `value` (added at the end
// when absent, replaced in place when present; an empty `value` removes it). A non-object
// input counts as {}.
RawJson WithMember(std::string_view object, std::string_view key, std::string_view value);

}  // namespace qov::base::json
