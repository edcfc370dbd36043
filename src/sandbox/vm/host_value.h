// Host forms of script values: what a script value becomes when it leaves the interpreter.
//
// Exporting copies a value out of the interpreter into a tree that no longer touches the
// engine, so it can be checked, written as JSON or handed to another thread while the
// script goes on changing its own objects. The tree keeps the value's shape faithfully,
// including the parts JSON cannot carry: a shared object stays one node reached twice,
// an object that contains itself becomes a node that points back at an ancestor, and a
// function or a Proxy becomes an `kOther` node that names what it was.
//
// Scalars sit inline in a `HostValue` (16 bytes); texts and containers live in the
// `Exported` arena that owns the whole tree, so a large array of numbers costs about
// twice its size in the interpreter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace qov::sandbox::vm {

enum class HostKind : uint8_t {
  kNone,        // undefined, null (and an invalid Date)
  kBool,        // boolean
  kInt,         // a number that is a 32-bit integer in the interpreter
  kFloat,       // any other number
  kText,        // string
  kTime,        // Date: `number` holds milliseconds since the epoch
  kBigInt,      // BigInt: `text` holds the decimal digits with their sign
  kMap,         // ordinary object: own enumerable string keys in the object's own order
  kList,        // array
  kPairs,       // Map: `list` holds key, value, key, value, ...
  kTypedArray,  // typed array
  kOther,       // anything else: `text` says what it is ("a function", "a Proxy")
};

// Element types of typed arrays, in the interpreter's order.
enum class ElementType : uint8_t {
  kInt8,
  kUint8,
  kInt16,
  kUint16,
  kInt32,
  kUint32,
  kFloat32,
  kFloat64,
  kUint8Clamped,
  kBigInt64,
  kBigUint64,
};

size_t ElementSize(ElementType type);
bool IsFloatElement(ElementType type);

struct HostMap;
struct HostList;
struct HostTypedArray;

struct HostValue {
  HostValue() : integer(0) {}

  HostKind kind = HostKind::kNone;
  union {
    bool boolean;
    int64_t integer;
    double number;
    const std::string* text;
    const HostMap* map;
    const HostList* list;
    const HostTypedArray* typed;
  };

  bool IsNone() const { return kind == HostKind::kNone; }
};

struct HostMap {
  std::vector<std::pair<std::string, HostValue>> entries;
};

struct HostList {
  std::vector<HostValue> items;
};

struct HostTypedArray {
  ElementType type = ElementType::kUint8;
  std::vector<unsigned char> bytes;

  size_t Length() const { return bytes.size() / ElementSize(type); }
  // Element i as a double (exact for every type but the 64-bit integer ones).
  double AsDouble(size_t i) const;
  int64_t AsInt64(size_t i) const;    // kBigInt64
  uint64_t AsUint64(size_t i) const;  // kBigUint64
};

// One or more exported values and the arena that owns every node they reach. Moving it
// keeps every node where it is.
class Exported {
 public:
  Exported() = default;
  Exported(Exported&&) = default;
  Exported& operator=(Exported&&) = default;
  Exported(const Exported&) = delete;
  Exported& operator=(const Exported&) = delete;

  // The first exported value (none when nothing was exported).
  const HostValue& Root() const;
  const std::vector<HostValue>& Roots() const { return roots_; }

  // Building a tree (the exporter and tests).
  HostValue Text(std::string text, HostKind kind = HostKind::kText);
  HostValue Other(std::string what) { return Text(std::move(what), HostKind::kOther); }
  std::pair<HostValue, HostMap*> NewMap();
  std::pair<HostValue, HostList*> NewList(HostKind kind = HostKind::kList);
  std::pair<HostValue, HostTypedArray*> NewTypedArray();
  void AddRoot(HostValue value) { roots_.push_back(value); }

  static HostValue Bool(bool b);
  static HostValue Int(int64_t i);
  static HostValue Float(double d);
  static HostValue Time(double ms_since_epoch);

 private:
  std::vector<HostValue> roots_;
  std::deque<std::string> texts_;
  std::deque<HostMap> maps_;
  std::deque<HostList> lists_;
  std::deque<HostTypedArray> typed_;
};

}  // namespace qov::sandbox::vm
