// Fixtures of the dashboard store's tests: a project in a temporary directory and a
// page validator that answers from a table instead of running the bundler.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>

#include "base/files.h"
#include "dashboard/service.h"
#include "testing/base.h"

namespace qov::dashboard::testing {

// Answers every build with `result` (or what `fn` returns) and records the last source.
class FakeValidator final : public PageValidator {
 public:
  Result<render::DashboardValidation> ValidateDashboardPage(
      const base::Context&, const render::DashboardSource& src) override {
    // The copy outlives the call, so a test can check afterwards which entry and directory the
    // service asked to build.
    last = src;
    ++calls;
    // A set fn wins and result is then ignored.
    if (fn) return fn(src);
    return result;
  }
  render::DashboardValidation result{};
  std::function<Result<render::DashboardValidation>(const render::DashboardSource&)> fn;
  render::DashboardSource last{};
  int calls = 0;
};

// Holds the options and the fake validator apart from the service, so a test can adjust both
// before the service exists.
class Project {
 public:
  Project() { options = Options(dir.Path()); }

  static ServiceOptions Options(const std::string& root) {
    return ServiceOptions{
        .project_dir = root,
        .dashboards_dir = root + "/.qov/dashboards",
        .components_dir = root + "/.qov/ui-components",
        .thumbnails_dir = root + "/.qov/cache/thumbnails",
        .configured_aliases = {},
        .validator = {},
        .logger = {},
    };
  }

  Service& Svc() {
    // Built once, on the first call. Replace options fields such as configured_aliases before
    // that; the validator is shared, so its result can still be changed later.
    if (!service) {
      if (!options.validator) options.validator = validator;
      service = NewService(options);
    }
    return *service;
  }

  std::string Root() const { return dir.Path(); }
  std::string Dashboards() const { return options.dashboards_dir; }
  std::string Dash(std::string_view name) const { return Dashboards() + "/" + std::string(name); }
  std::string Read(const std::string& path) const {
    Result<std::string> text = base::ReadWholeFile(path);
    // The marker names the path, so a failed comparison shows which file was missing instead of
    // dereferencing an error.
    return text ? *text : "<unreadable " + path + ">";
  }
  void Write(const std::string& path, std::string_view text) const {
    (void)base::MkdirAll(base::DirName(path), 0750);
    (void)base::WriteFileAtomic(path, text, 0644);
  }
  bool Exists(const std::string& path) const {
    // lstat does not follow links, so a dangling symlink counts as existing.
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
  }

  // Declared before service and so destroyed after it: the directory outlives the service working
  // in it.
  base::testing::TempDir dir;
  ServiceOptions options;
  std::shared_ptr<FakeValidator> validator = std::make_shared<FakeValidator>();
  std::unique_ptr<Service> service;
};

}  // namespace qov::dashboard::testing
