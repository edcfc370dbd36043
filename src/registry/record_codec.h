// The JSON form of the catalog's records, shared by the readers and writers of registry
// answers, `server.json` files, cache files and the registry's official metadata. For the
// registry module's own .cpp files: it brings in nlohmann/json.
//
// Reading parses the text into a document first (which validates it), maps the document
// onto the records, then cuts the raw `_meta` texts out of the original text. Writing
// puts keys in the order of the record model and leaves unset fields out.
#pragma once

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "registry/records.h"

namespace qov::registry::internal {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

enum class Keys { kIgnoreUnknown, kRefuseUnknown };

// Thrown inside the decoder only; caught by the entry points that use it.
struct DecodeFailure {
  std::string message;
};

// Maps a parsed document onto the records. A value of the wrong JSON type for a known
// key, and with kRefuseUnknown a key the model lacks, throws DecodeFailure naming its
// path ("servers[0].server.name: expected string, got number").
class Decoder {
 public:
  explicit Decoder(Keys keys) : keys_(keys) {}

  // True for an object (checked against `known` with kRefuseUnknown), false for null.
  bool Object(const json& v, const std::string& path,
              std::initializer_list<std::string_view> known) const;
  // The member `key` of an object, or null.
  static const json* Member(const json& obj, std::string_view key);
  // A string or integer member into `out`; left as it is when absent or null.
  static void Text(const json& obj, std::string_view key, const std::string& path,
                   std::string& out);
  static void Integer(const json& obj, std::string_view key, const std::string& path, int64_t& out);

  // The records of the array member "servers" of `obj`.
  std::vector<ServerResponse> Servers(const json& obj, const std::string& path) const;
  // `_meta` is free-form: only its type is checked here; FillRawMetas and the callers
  // cut its text out of the source.
  ServerJSON Server(const json& v, const std::string& path) const;
  OfficialRegistryMeta Official(const json& v) const;

 private:
  static void boolean(const json& obj, std::string_view key, const std::string& path, bool& out);
  template <class F>
  static void list(const json& obj, std::string_view key, const std::string& path, F&& each);
  static void texts(const json& obj, std::string_view key, const std::string& path,
                    std::vector<std::string>& out);
  void inputFields(const json& o, const std::string& path, VariableInput& in) const;
  VariableInput variableInput(const json& v, const std::string& path) const;
  void variables(const json& obj, const std::string& path, VariableMap& out) const;
  KeyValueInput keyValue(const json& v, const std::string& path) const;
  Argument argument(const json& v, const std::string& path) const;
  void headers(const json& obj, const std::string& path, std::vector<RemoteHeader>& out) const;
  void arguments(const json& obj, std::string_view key, const std::string& path,
                 std::vector<Argument>& out) const;
  Package package(const json& v, const std::string& path) const;
  Remote remote(const json& v, const std::string& path) const;
  ServerResponse serverResponse(const json& v, const std::string& path) const;

  Keys keys_;
};

// The parsed document, or the parser's message.
base::Result<json> ParseDocument(std::string_view text);
// The parser's message without its "[json.exception....] " tag.
std::string ParserMessage(const std::exception& e);

// `text` after a byte-order mark, which the parser skips too.
std::string_view WithoutByteOrderMark(std::string_view text);
// Copies the raw `_meta` texts of the records of the array member "servers" of the
// object `text` into `out`, which the decoder filled from the same array, element for
// element.
void FillRawMetas(std::string_view text, std::vector<ServerResponse>& out);

// How the writers treat text that is not UTF-8: `replace` for records that came from a
// registry, `strict` for cache files, which must read back as written.
using Handler = json::error_handler_t;
std::string Dump(const ojson& o, Handler handler);
// A member only when `v` is set (not empty, not false).
void PutText(ojson& o, const char* key, const std::string& v);
void PutBool(ojson& o, const char* key, bool v);
std::string EncodeServerJSON(const ServerJSON& s, Handler handler);
std::string EncodeServerResponse(const ServerResponse& r, Handler handler);

}  // namespace qov::registry::internal
