#include "base/panic.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <string_view>
#include <typeinfo>

#include <fmt/core.h>

namespace qov::base {
namespace {

// The demangled form of a mangled name, or the name itself.
std::string demangle(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(mangled);
}

// "binary(mangled+0x1f) [0x...]" with the mangled name demangled.
std::string frameText(std::string_view symbol) {
  size_t open = symbol.find('(');
  size_t plus = symbol.find('+', open);
  if (open == std::string_view::npos || plus == std::string_view::npos || plus == open + 1)
    return std::string(symbol);
  std::string name(symbol.substr(open + 1, plus - open - 1));
  return fmt::format("{}({}{}", symbol.substr(0, open), demangle(name.c_str()),
                     symbol.substr(plus));
}

}  // namespace

std::string CurrentExceptionText() {
  std::exception_ptr current = std::current_exception();
  if (!current) return "no exception";
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "exception of type const char*";
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    return "exception of type " + (type ? demangle(type->name()) : std::string("unknown"));
  }
}

std::string StackTrace(size_t max_bytes) {
  constexpr int kMaxFrames = 128;
  void* frames[kMaxFrames];
  int n = backtrace(frames, kMaxFrames);
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, n), &std::free);
  std::string out;
  // Frame 0 is this function.
  for (int i = 1; i < n; ++i) {
    std::string line = fmt::format(
        "#{} {}\n", i - 1, symbols ? frameText(symbols.get()[i]) : fmt::format("{}", frames[i]));
    if (out.size() + line.size() > max_bytes) break;
    out += line;
  }
  return out;
}

}  // namespace qov::base
