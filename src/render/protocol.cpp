/*
 * Turns values and packets into the bytes that protocol.h describes and back. Encoding walks the
 * value tree depth first, appends to one string and fills in the packet length last. Decoding
 * moves a cursor over the body through the same shapes in the same order; a step that meets bad
 * input returns false, and DecodePacket turns that into one error. EncodePacket writes the length
 * prefix, while DecodePacket expects it already taken off, so a round trip must skip the first
 * four bytes.
 */
#include "render/protocol.h"

#include <cstring>

namespace qov::render {

Value Value::Bool(bool v) {
  Value out;
  out.kind = Kind::kBool;
  out.b = v;
  return out;
}
Value Value::Int(int32_t v) {
  Value out;
  out.kind = Kind::kInt;
  out.i = v;
  return out;
}
Value Value::String(std::string v) {
  Value out;
  out.kind = Kind::kString;
  out.s = std::move(v);
  return out;
}
Value Value::Bytes(std::string v) {
  Value out;
  out.kind = Kind::kBytes;
  out.s = std::move(v);
  return out;
}
Value Value::Array(std::vector<Value> v) {
  Value out;
  out.kind = Kind::kArray;
  out.items = std::move(v);
  return out;
}

// Appends without looking for the key, so a key set twice is sent twice and Get finds the first.
// The kind is left alone, so the value should already be a map.
Value& Value::Set(std::string key, Value v) {
  members.emplace_back(std::move(key), std::move(v));
  return *this;
}

// Searches in insertion order. The pointer leads into members, so a later Set can leave it
// dangling.
const Value* Value::Get(std::string_view key) const {
  if (kind != Kind::kMap) return nullptr;
  for (const auto& [k, v] : members) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Bytes are accepted as well as strings; a caller that must tell them apart looks at the kind.
std::optional<std::string> Value::GetString(std::string_view key) const {
  const Value* v = Get(key);
  if (v == nullptr || (v->kind != Kind::kString && v->kind != Kind::kBytes)) return std::nullopt;
  return v->s;
}

std::optional<int32_t> Value::GetInt(std::string_view key) const {
  const Value* v = Get(key);
  if (v == nullptr || v->kind != Kind::kInt) return std::nullopt;
  return v->i;
}

namespace {

void putU32(std::string& out, uint32_t v) {
  char b[4] = {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
               static_cast<char>((v >> 16) & 0xFF), static_cast<char>((v >> 24) & 0xFF)};
  out.append(b, 4);
}

void putBlob(std::string& out, std::string_view s) {
  putU32(out, static_cast<uint32_t>(s.size()));
  out.append(s);
}

void encode(std::string& out, const Value& v) {
  // The enum's number is the tag on the wire, so renumbering Kind would change the protocol.
  out.push_back(static_cast<char>(v.kind));
  switch (v.kind) {
    case Value::Kind::kNull:
      break;
    case Value::Kind::kBool:
      out.push_back(v.b ? 1 : 0);
      break;
    case Value::Kind::kInt:
      // The bits go out unchanged: -7 is sent as F9 FF FF FF, and Decode casts them back.
      putU32(out, static_cast<uint32_t>(v.i));
      break;
    case Value::Kind::kString:
    case Value::Kind::kBytes:
      putBlob(out, v.s);
      break;
    case Value::Kind::kArray:
      putU32(out, static_cast<uint32_t>(v.items.size()));
      for (const Value& item : v.items) encode(out, item);
      break;
    case Value::Kind::kMap:
      putU32(out, static_cast<uint32_t>(v.members.size()));
      for (const auto& [k, item] : v.members) {
        putBlob(out, k);
        encode(out, item);
      }
      break;
  }
}

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  bool U8(uint8_t& v) {
    if (in_.size() < 1) return false;
    v = static_cast<uint8_t>(in_[0]);
    in_.remove_prefix(1);
    return true;
  }
  bool U32(uint32_t& v) {
    if (in_.size() < 4) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(in_.data());
    // Read as unsigned, since a signed byte of 0x80 or more would set the higher bits too.
    v = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
    in_.remove_prefix(4);
    return true;
  }
  bool Blob(std::string& v) {
    uint32_t n;
    // The length is compared with what is left before anything is copied, so a false one allocates
    // nothing.
    if (!U32(n) || in_.size() < n) return false;
    v.assign(in_.substr(0, n));
    in_.remove_prefix(n);
    return true;
  }
  // Values nest only a few levels in practice; the bound keeps a hostile stream from
  // exhausting the stack.
  bool Decode(Value& v, int depth = 0) {
    if (depth > 64) return false;
    uint8_t tag;
    if (!U8(tag)) return false;
    switch (tag) {
      case 0:
        v = Value::Null();
        return true;
      case 1: {
        uint8_t b;
        if (!U8(b)) return false;
        v = Value::Bool(b != 0);
        return true;
      }
      case 2: {
        uint32_t n;
        if (!U32(n)) return false;
        v = Value::Int(static_cast<int32_t>(n));
        return true;
      }
      case 3:
      case 4: {
        std::string s;
        if (!Blob(s)) return false;
        v = tag == 3 ? Value::String(std::move(s)) : Value::Bytes(std::move(s));
        return true;
      }
      case 5: {
        uint32_t n;
        // An element takes at least its tag byte, so a count above the bytes left cannot be met.
        // Without this check resize could be asked for billions of elements.
        if (!U32(n) || n > in_.size()) return false;
        v = Value::Array();
        v.items.resize(n);
        for (auto& item : v.items) {
          if (!Decode(item, depth + 1)) return false;
        }
        return true;
      }
      case 6: {
        uint32_t n;
        if (!U32(n) || n > in_.size()) return false;
        v = Value::Map();
        v.members.resize(n);
        for (auto& [k, item] : v.members) {
          if (!Blob(k) || !Decode(item, depth + 1)) return false;
        }
        return true;
      }
      default:
        return false;
    }
  }
  bool Done() const { return in_.empty(); }

 private:
  std::string_view in_;
};

}  // namespace

std::string EncodePacket(const Packet& packet) {
  std::string out;
  // Holds the place of the length, which is known once the value is encoded.
  putU32(out, 0);
  // Response 5 goes out as 5 << 1 | 1 = 11, which DecodePacket splits into 5 and true again.
  putU32(out, packet.id << 1 | (packet.is_response ? 1u : 0u));
  encode(out, packet.value);
  uint32_t n = static_cast<uint32_t>(out.size() - 4);
  std::string len;
  putU32(len, n);
  std::memcpy(out.data(), len.data(), 4);
  return out;
}

Result<Packet> DecodePacket(std::string_view body) {
  Reader r(body);
  uint32_t header;
  Packet p;
  // The order matters, as each call reads on from where the last stopped; Done refuses bytes left
  // over.
  if (!r.U32(header) || !r.Decode(p.value) || !r.Done()) {
    return Fail(Error::New("malformed esbuild packet"));
  }
  p.id = header >> 1;
  p.is_response = (header & 1) != 0;
  return p;
}

}  // namespace qov::render
