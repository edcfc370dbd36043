// Runs a function when the scope ends, on every way out.
//
//   ScopeExit remove_temp([&] { unlink(tmp.c_str()); });
#pragma once

#include <utility>

namespace qov::base {

template <class F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F fn) : fn_(std::move(fn)) {}
  ~ScopeExit() { fn_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F fn_;
};

}  // namespace qov::base
