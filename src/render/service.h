// A long-lived esbuild service process and the builds that run on it.
//
// `Service::Start` runs `esbuild --service=<version> --ping` and checks the version the
// binary announces. `Build` sends one build request and answers the service's plugin
// callbacks (resolve and load) from the `Plugin`s of that request until the build's
// result arrives. Builds run concurrently; each carries its own plugins.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "render/protocol.h"

namespace qov::render {

using base::Error;
using base::Fail;
using base::Result;

// The esbuild release whose service protocol this host speaks.
inline constexpr std::string_view kEsbuildVersion = "0.28.2";

// One resolve or load callback: `filter` is a Go regular expression, an empty
// `name_space` matches every namespace. `fn` gets the service's request and returns
// the result map (path, namespace, contents, loader, errors, warnings...), or nullopt
// to leave the import to the next callback.
struct Callback {
  std::string filter{};
  std::string name_space{};
  std::function<std::optional<Value>(const Value& request)> fn;
};

struct Plugin {
  std::string name{};
  std::vector<Callback> on_resolve{};
  std::vector<Callback> on_load{};
};

struct BuildRequest {
  std::vector<std::string> flags{};    // command-line flags, "--bundle" and the like
  std::vector<std::string> entries{};  // entry points
  std::string abs_working_dir{};
  std::vector<Plugin> plugins{};
};

// A message for a callback's `errors` or `warnings` list, without location: the service
// places it at the import that caused it.
Value PluginMessage(std::string text);

class Service {
 public:
  // Starts the binary at `path`. A missing binary, one of another version, or one that
  // does not speak the protocol is an error naming the path and the versions.
  static Result<std::shared_ptr<Service>> Start(const std::string& path);
  // Whether `path` is a file Start could run: an error naming the path and the version
  // qov needs when it is missing or a directory.
  static base::Error CheckBinary(const std::string& path);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Runs one build and returns the service's result map (errors, warnings, outputFiles,
  // metafile). Ends early with ctx.Err(); a service that died is an error.
  Result<Value> Build(const base::Context& ctx, BuildRequest request);

  // False once the process has gone (its output closed or the protocol broke).
  bool Alive() const;

  struct State;

 private:
  explicit Service(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace qov::render
