// Loadable modules: shared objects installed beside the program that carry what only
// some configurations need (a heavy library stack such as gRPC or libcurl), so that a
// run that never needs them does not pay for loading them at start.
//
// A module links nothing of ours: it uses the program's own symbols (the program and
// the tests that load modules export theirs) and offers one C entry point that returns
// its table of functions, `Api`, whose first member is the interface number `abi`.
//
//   const base::Result<const MyApi*>& api() {
//     static const auto api = base::LoadModuleApi<MyApi>("qov-x.so", "qov_x_module");
//     return api;  // opened once, on the first call, whichever thread makes it
//   }
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qov::base {

// An opened module. It is never closed: what it made may live as long as the process.
class Module {
 public:
  const std::string& Path() const { return path_; }
  // The address of the module's symbol `name`.
  Result<void*> Symbol(std::string_view name) const;

 private:
  friend Result<Module> OpenModule(std::string path);
  Module(std::string path, void* handle) : path_(std::move(path)), handle_(handle) {}
  std::string path_;
  void* handle_;
};

// Where modules are looked for, in order: the running program's directory (an installed
// program has its modules beside it), then, for a program that runs from inside the
// build tree (the tests), the tree's output directory, where the modules are built.
std::vector<std::string> ModuleSearchPath();

// Opens the module file at `path` with every symbol bound now: a module that needs
// something the program lacks fails here rather than at some later call.
Result<Module> OpenModule(std::string path);

// Opens the module file `name` from the first of `dirs` that holds one.
Result<Module> LoadModule(std::string_view name, std::span<const std::string> dirs);
Result<Module> LoadModule(std::string_view name);

namespace detail {
Result<const void*> LoadModuleEntry(std::string_view name, std::string_view entry,
                                    std::span<const std::string> dirs, std::string* path);
Error ModuleAbiMismatch(const std::string& path, int have, int want);
}  // namespace detail

// Loads the module `name` and calls its entry point `entry` (a C function taking nothing
// and returning `const Api*`); the table must be of interface `Api::kAbi`. The module is
// looked for in `dirs`, by default along ModuleSearchPath().
template <class Api>
Result<const Api*> LoadModuleApi(std::string_view name, std::string_view entry,
                                 std::span<const std::string> dirs) {
  std::string path;
  Result<const void*> table = detail::LoadModuleEntry(name, entry, dirs, &path);
  if (!table) return Fail(table.error());
  const auto* api = static_cast<const Api*>(*table);
  if (api->abi != Api::kAbi) return Fail(detail::ModuleAbiMismatch(path, api->abi, Api::kAbi));
  return api;
}
template <class Api>
Result<const Api*> LoadModuleApi(std::string_view name, std::string_view entry) {
  std::vector<std::string> dirs = ModuleSearchPath();
  return LoadModuleApi<Api>(name, entry, dirs);
}

}  // namespace qov::base
