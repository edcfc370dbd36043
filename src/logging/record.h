// The data of a log record: levels, attribute values and the record itself.
//
// A record carries a time, a level, a fixed lower-case message and key/value
// attributes that hold the facts of the event:
//
//   logger.Info("shutdown complete", Duration("duration", took), String("reason", why));
//
// Values are a small closed set (text, integers, floats, booleans, durations, times,
// errors and nested groups) so that both line formats can render every one of them
// without reflection.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace qov::logging {

// Severity, lowest first. The gaps leave room for levels in between (INFO+2 is a
// valid level and is named "INFO+2").
enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

constexpr Level operator+(Level level, int delta) { return Level(int(level) + delta); }
constexpr Level operator-(Level level, int delta) { return Level(int(level) - delta); }

// "DEBUG", "INFO", "WARN", "ERROR", or the nearest lower name with the offset ("WARN-1",
// "ERROR+3"); levels below DEBUG are "DEBUG-n".
std::string LevelName(Level level);

// The level of a logging flag: "debug", "info", "warn", "error" in any case; any other
// text ("warning" and "" included) gives INFO.
Level ParseLevel(std::string_view text);

struct Attr;

class Value {
 public:
  using Group = std::vector<Attr>;
  using TimePoint = std::chrono::system_clock::time_point;
  using Storage = std::variant<std::string, int64_t, uint64_t, double, bool,
                               std::chrono::nanoseconds, TimePoint, base::Error, Group>;

  Value() = default;
  Value(std::string v) : storage_(std::move(v)) {}
  Value(std::string_view v) : storage_(std::string(v)) {}
  Value(const char* v) : storage_(std::string(v)) {}
  Value(bool v) : storage_(v) {}
  template <std::signed_integral T>
  Value(T v) : storage_(int64_t(v)) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Value(T v) : storage_(uint64_t(v)) {}
  Value(double v) : storage_(v) {}
  Value(float v) : storage_(double(v)) {}
  template <class Rep, class Period>
  Value(std::chrono::duration<Rep, Period> v)
      : storage_(std::chrono::duration_cast<std::chrono::nanoseconds>(v)) {}
  template <class Dur>
  Value(std::chrono::time_point<std::chrono::system_clock, Dur> v)
      : storage_(std::chrono::time_point_cast<std::chrono::system_clock::duration>(v)) {}
  Value(base::Error v) : storage_(std::move(v)) {}
  Value(Group v) : storage_(std::move(v)) {}

  const Storage& Get() const { return storage_; }
  template <class T>
  const T* If() const {
    return std::get_if<T>(&storage_);
  }

 private:
  Storage storage_;
};

struct Attr {
  std::string key;
  Value value;
};

inline Attr String(std::string_view key, std::string_view value) {
  return {std::string(key), Value(value)};
}
inline Attr Int(std::string_view key, int64_t value) { return {std::string(key), Value(value)}; }
inline Attr Uint(std::string_view key, uint64_t value) { return {std::string(key), Value(value)}; }
inline Attr Float(std::string_view key, double value) { return {std::string(key), Value(value)}; }
inline Attr Bool(std::string_view key, bool value) { return {std::string(key), Value(value)}; }
template <class Rep, class Period>
Attr Duration(std::string_view key, std::chrono::duration<Rep, Period> value) {
  return {std::string(key), Value(value)};
}
inline Attr Time(std::string_view key, std::chrono::system_clock::time_point value) {
  return {std::string(key), Value(value)};
}
// The conventional attribute for an error: key "error", the error's text as value.
inline Attr Err(base::Error err) { return {"error", Value(std::move(err))}; }
// Nested attributes: keys "name.key" in text lines, a nested object in JSON lines. A
// group with an empty name adds its attributes to the enclosing level.
inline Attr Group(std::string_view key, std::vector<Attr> attrs) {
  return {std::string(key), Value(std::move(attrs))};
}
// Any value type Value accepts.
template <class T>
Attr Any(std::string_view key, T&& value) {
  return {std::string(key), Value(std::forward<T>(value))};
}

struct Record {
  // A default (zero) time leaves the time out of the line.
  std::chrono::system_clock::time_point time;
  Level level = Level::kInfo;
  std::string msg;
  std::vector<Attr> attrs;
};

}  // namespace qov::logging
