#include "sandbox/vm/host_value.h"

#include <cmath>
#include <cstring>

namespace qov::sandbox::vm {

size_t ElementSize(ElementType type) {
  switch (type) {
    case ElementType::kInt8:
    case ElementType::kUint8:
    case ElementType::kUint8Clamped:
      return 1;
    case ElementType::kInt16:
    case ElementType::kUint16:
      return 2;
    case ElementType::kInt32:
    case ElementType::kUint32:
    case ElementType::kFloat32:
      return 4;
    case ElementType::kFloat64:
    case ElementType::kBigInt64:
    case ElementType::kBigUint64:
      return 8;
  }
  return 1;
}

bool IsFloatElement(ElementType type) {
  return type == ElementType::kFloat32 || type == ElementType::kFloat64;
}

namespace {
template <class T>
T load(const std::vector<unsigned char>& bytes, size_t i) {
  T v;
  std::memcpy(&v, bytes.data() + i * sizeof(T), sizeof(T));
  return v;
}
}  // namespace

double HostTypedArray::AsDouble(size_t i) const {
  switch (type) {
    case ElementType::kInt8:
      return load<int8_t>(bytes, i);
    case ElementType::kUint8:
    case ElementType::kUint8Clamped:
      return load<uint8_t>(bytes, i);
    case ElementType::kInt16:
      return load<int16_t>(bytes, i);
    case ElementType::kUint16:
      return load<uint16_t>(bytes, i);
    case ElementType::kInt32:
      return load<int32_t>(bytes, i);
    case ElementType::kUint32:
      return load<uint32_t>(bytes, i);
    case ElementType::kFloat32:
      return load<float>(bytes, i);
    case ElementType::kFloat64:
      return load<double>(bytes, i);
    case ElementType::kBigInt64:
      return double(load<int64_t>(bytes, i));
    case ElementType::kBigUint64:
      return double(load<uint64_t>(bytes, i));
  }
  return 0;
}

int64_t HostTypedArray::AsInt64(size_t i) const { return load<int64_t>(bytes, i); }
uint64_t HostTypedArray::AsUint64(size_t i) const { return load<uint64_t>(bytes, i); }

const HostValue& Exported::Root() const {
  static const HostValue kNone;
  return roots_.empty() ? kNone : roots_.front();
}

HostValue Exported::Text(std::string text, HostKind kind) {
  HostValue v;
  v.kind = kind;
  v.text = &texts_.emplace_back(std::move(text));
  return v;
}

std::pair<HostValue, HostMap*> Exported::NewMap() {
  HostValue v;
  v.kind = HostKind::kMap;
  HostMap* m = &maps_.emplace_back();
  v.map = m;
  return {v, m};
}

std::pair<HostValue, HostList*> Exported::NewList(HostKind kind) {
  HostValue v;
  v.kind = kind;
  HostList* l = &lists_.emplace_back();
  v.list = l;
  return {v, l};
}

std::pair<HostValue, HostTypedArray*> Exported::NewTypedArray() {
  HostValue v;
  v.kind = HostKind::kTypedArray;
  HostTypedArray* t = &typed_.emplace_back();
  v.typed = t;
  return {v, t};
}

HostValue Exported::Bool(bool b) {
  HostValue v;
  v.kind = HostKind::kBool;
  v.boolean = b;
  return v;
}

HostValue Exported::Int(int64_t i) {
  HostValue v;
  v.kind = HostKind::kInt;
  v.integer = i;
  return v;
}

HostValue Exported::Float(double d) {
  HostValue v;
  v.kind = HostKind::kFloat;
  v.number = d;
  return v;
}

HostValue Exported::Time(double ms_since_epoch) {
  HostValue v;
  v.kind = HostKind::kTime;
  v.number = ms_since_epoch;
  return v;
}

}  // namespace qov::sandbox::vm
