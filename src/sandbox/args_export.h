// Making AsyncArgs from a script's call (loop thread; includes the interpreter's API).
#pragma once

#include "sandbox/args.h"
#include "sandbox/vm/vm.h"

namespace qov::sandbox {

// Texts, checks and copies of every argument of the call (the receiver is not used).
// One export serves all arguments, so an object passed twice is read once. Fails only
// when the run is interrupted or the copies would exceed the run's memory limit.
base::Result<AsyncArgs> exportAsyncArgs(vm::Vm& vm, const JS::CallArgs& args);

// The value converted to text by the interpreter; "" when that throws.
std::string jsText(vm::Vm& vm, JS::HandleValue value);

}  // namespace qov::sandbox
