// The value and packet encoding of the esbuild service protocol.
//
// Every packet is a little-endian u32 length, a u32 of (id << 1) | is_response, then
// one value: a tag byte (0 null, 1 bool, 2 int32, 3 string, 4 bytes, 5 array, 6 map)
// and its payload, lengths and counts as u32.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qov::render {

using base::Error;
using base::Fail;
using base::Result;

struct Value {
  enum class Kind : uint8_t {
    kNull = 0,
    kBool = 1,
    kInt = 2,
    kString = 3,
    kBytes = 4,
    kArray = 5,
    kMap = 6
  };
  Kind kind = Kind::kNull;
  bool b = false;
  int32_t i = 0;
  std::string s;  // kString and kBytes
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;

  static Value Null() { return {}; }
  static Value Bool(bool v);
  static Value Int(int32_t v);
  static Value String(std::string v);
  static Value Bytes(std::string v);
  static Value Array(std::vector<Value> v = {});
  static Value Map() {
    Value v;
    v.kind = Kind::kMap;
    return v;
  }

  // Adds a member to a map; returns *this for chaining.
  Value& Set(std::string key, Value v);
  // The member of a map, or nullptr.
  const Value* Get(std::string_view key) const;
  // Shorthands that read a member of the expected kind; nullopt otherwise.
  std::optional<std::string> GetString(std::string_view key) const;
  std::optional<int32_t> GetInt(std::string_view key) const;
};

struct Packet {
  uint32_t id = 0;
  bool is_response = false;
  Value value{};
};

std::string EncodePacket(const Packet& packet);
// Decodes one packet body (without its leading length). Malformed input is an error.
Result<Packet> DecodePacket(std::string_view body);

}  // namespace qov::render
