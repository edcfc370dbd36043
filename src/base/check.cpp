#include "base/check.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace qov::base {

namespace {

// The file as the build named it, less the part every file of the tree shares (the
// folder above src/), so the text reads the same whether the compiler was handed
// absolute paths or paths relative to the build folder.
std::string_view treeRelative(std::string_view file) {
  static constexpr std::string_view kThisFile = "src/base/check.cpp";
  std::string_view self = std::source_location::current().file_name();
  if (self.ends_with(kThisFile)) {
    std::string_view root = self.substr(0, self.size() - kThisFile.size());
    if (file.starts_with(root)) file.remove_prefix(root.size());
  }
  return file;
}

}  // namespace

void Fatal(std::string_view message, std::source_location where) {
  std::string_view file = treeRelative(where.file_name());
  std::fprintf(stderr, "fatal: %.*s:%u: %.*s\n", static_cast<int>(file.size()), file.data(),
               static_cast<unsigned>(where.line()), static_cast<int>(message.size()),
               message.data());
  std::fflush(stderr);
  std::abort();
}

namespace detail {

void CheckFailed(std::source_location where, std::string_view condition) {
  std::string text = "check failed: ";
  text += condition;
  Fatal(text, where);
}

// A message says what went wrong in the caller's words, in place of the condition.
void CheckFailed(std::source_location where, std::string_view, std::string_view message) {
  Fatal(message, where);
}

}  // namespace detail

}  // namespace qov::base
