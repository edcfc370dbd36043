#include "sandbox/args_export.h"

namespace qov::sandbox {

std::string jsText(vm::Vm& vm, JS::HandleValue value) { return vm.Text(value); }

base::Result<AsyncArgs> exportAsyncArgs(vm::Vm& vm, const JS::CallArgs& args) {
  size_t n = args.length();
  std::vector<std::string> texts;
  texts.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    texts.push_back(jsText(vm, args[i]));
    if (vm.Interrupted()) return base::Fail(vm.InterruptionError());
  }
  auto exported = vm.Export(JS::HandleValueArray(args));
  if (!exported) return base::Fail(exported.error());
  std::vector<std::optional<std::string>> values;
  std::vector<argFaults> faults;
  values.reserve(n);
  faults.reserve(n);
  size_t budget = vm.HeapLimit();
  for (const vm::HostValue& root : exported->Roots()) {
    faults.push_back(scanArg(root));
    auto copy = plainCopy(root, budget);
    if (!copy) return base::Fail(copy.error());
    budget -= std::min(budget, copy->value_or("").size());
    values.push_back(std::move(*copy));
  }
  return AsyncArgs(std::move(values), std::move(texts), std::move(faults));
}

}  // namespace qov::sandbox
