#include "base/module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/files.h"
#include "base/format.h"

namespace qov::base {

namespace {

std::string lastDlError() {
  const char* text = dlerror();
  return text ? text : "unknown dynamic loader error";
}

}  // namespace

Result<void*> Module::Symbol(std::string_view name) const {
  dlerror();
  void* address = dlsym(handle_, std::string(name).c_str());
  if (!address) return Fail(Errorf("loading module {}: {}", path_, lastDlError()));
  return address;
}

std::vector<std::string> ModuleSearchPath() {
  std::vector<std::string> dirs;
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return dirs;
  dirs.push_back(self.parent_path().string());
  // Only a program that runs from inside the build tree looks there: an installed one
  // must not pick up code from wherever it happened to be built.
  std::string built = QOV_MODULE_BUILD_DIR;
  if (!built.empty() && self.string().starts_with(built + "/") && dirs.front() != built)
    dirs.push_back(std::move(built));
  return dirs;
}

Result<Module> OpenModule(std::string path) {
  // RTLD_LOCAL: what the module brings in (gRPC, libcurl) stays its own and cannot
  // stand in for symbols of the program or of other modules.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return Fail(Errorf("loading module {}: {}", path, lastDlError()));
  return Module(std::move(path), handle);
}

Result<Module> LoadModule(std::string_view name, std::span<const std::string> dirs) {
  std::vector<std::string> tried;
  for (const std::string& dir : dirs) {
    std::string path = JoinPath({dir, std::string(name)});
    if (access(path.c_str(), F_OK) == 0) return OpenModule(std::move(path));
    tried.push_back(std::move(path));
  }
  std::string looked;
  for (const std::string& path : tried) looked += (looked.empty() ? "" : ", ") + path;
  if (looked.empty()) looked = "nowhere to look";
  return Fail(Errorf("loading module {}: not found (looked for {})", Quote(name), looked));
}

Result<Module> LoadModule(std::string_view name) {
  std::vector<std::string> dirs = ModuleSearchPath();
  return LoadModule(name, dirs);
}

namespace detail {

Result<const void*> LoadModuleEntry(std::string_view name, std::string_view entry,
                                    std::span<const std::string> dirs, std::string* path) {
  Result<Module> module = LoadModule(name, dirs);
  if (!module) return Fail(module.error());
  *path = module->Path();
  Result<void*> address = module->Symbol(entry);
  if (!address) return Fail(address.error());
  auto* call = reinterpret_cast<const void* (*)()>(*address);
  const void* table = call();
  if (!table) return Fail(Errorf("loading module {}: {} gave no entry points", *path, entry));
  return table;
}

Error ModuleAbiMismatch(const std::string& path, int have, int want) {
  return Errorf(
      "loading module {}: it was built for another version of the program (interface {}, want {})",
      path, have, want);
}

}  // namespace detail

}  // namespace qov::base
