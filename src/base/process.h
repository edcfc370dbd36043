// Child processes.
//
// `Process::Start` runs a program as a child we own: its pid, a pidfd for waiting and
// signalling without pid-reuse races, and the parent ends of any pipes. A child that
// cannot be executed is reported as an error from `Start` ("starting prog: no such file
// or directory"), never as a process that exits 127. A `Process` dropped before it was
// reaped kills its child (its whole process group when it has one) and reaps it, so no
// path leaves a zombie or a stray server behind. With `kill_group_with_owner` the
// child's group goes even when this program dies without running a destructor.
//
// `StartDetached` is for programs we never wait for (a browser opened on a URL): the
// child is re-parented away from us at once, yet a failure to execute it still comes
// back as an error.
//
//   auto p = Process::Start({.path = "node", .args = {"server.js"},
//                            .stdin_mode = StdioMode::kPipe, .stdout_mode = StdioMode::kPipe});
//   UniqueFd out = std::move(p->Stdout());       // hand the pipe to a transport
//   Result<ExitStatus> st = p->Wait(ctx);        // ends early with ctx.Err()
//
// Waiting costs no thread: the pidfd is watched on the shared `Poller`, whose thread
// reaps the child when it ends and wakes the waiters (or runs the `OnExit` callback).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"

namespace qov::base {

enum class StdioMode {
  kDefault,  // kInherit for Start, kNull for StartDetached
  kInherit,  // share the parent's descriptor
  kNull,     // /dev/null
  kPipe,     // a pipe whose parent end the Process owns (Start only)
};

struct ProcessSpec {
  // The program; without a slash it is looked up in PATH the way execvp does, using
  // the PATH of `env` when that has one, else this process's PATH.
  std::string path{};
  std::vector<std::string> args{};                // argv[1..]; argv[0] is `path` as given
  std::optional<std::vector<std::string>> env{};  // KEY=VALUE entries; nullopt inherits ours
  std::string dir{};                              // working directory; empty inherits ours
  StdioMode stdin_mode = StdioMode::kDefault;
  StdioMode stdout_mode = StdioMode::kDefault;
  StdioMode stderr_mode = StdioMode::kDefault;
  // A session and process group of its own (setsid), so that signalling the group
  // reaches everything the child started, and a terminal's signals do not reach it.
  bool new_session = true;
  // With new_session: nothing of the child's process group outlives its owner. A small
  // watchdog process, forked before the program is executed, joins the group, keeps no
  // descriptor but the read end of a pipe whose write end only the `Process` holds, and
  // kills the whole group with SIGKILL as soon as that pipe closes: when the `Process`
  // is destroyed (also after the child was reaped, for what it left behind) or when
  // this program ends in any way, SIGKILL included. Being a member, the watchdog also
  // keeps the group's id from being reused while anything of the group may still be
  // signalled. It blocks every other signal, so signalling the group does not end it.
  bool kill_group_with_owner = false;
};

// How a child ended.
struct ExitStatus {
  int code = -1;   // the exit code; -1 when a signal ended the child
  int signal = 0;  // the signal that ended it, 0 when it exited
  bool core_dumped = false;

  bool Exited() const { return signal == 0; }
  bool Success() const { return signal == 0 && code == 0; }
  // "exit status 1", "signal: killed", "signal: aborted (core dumped)".
  std::string String() const;
};

// Signalling a child that has already been reaped ("os: process already finished").
extern const Error kErrProcessDone;
// Start could not make the pipe for one of the child's standard streams, so nothing was
// started. The error itself reads "creating stdout pipe: <cause>" (stdin, stderr), with
// no "starting" prefix, and matches this with Is.
extern const Error kErrCreatingPipe;

// How a child ended, or why it could not be reaped.
using ExitCallback = std::function<void(Result<ExitStatus>)>;

class Process {
 public:
  static Result<Process> Start(const ProcessSpec& command);

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  // Kills (the group, when the child has one) and reaps a child not yet waited for.
  ~Process();

  int Pid() const;
  // The parent ends of the pipes asked for (invalid otherwise). Move or release them
  // to give them to another owner; they are close-on-exec.
  UniqueFd& Stdin() { return stdin_; }
  UniqueFd& Stdout() { return stdout_; }
  UniqueFd& Stderr() { return stderr_; }

  // Sends `sig` to the child through its pidfd.
  Error Signal(int sig);
  // Sends `sig` to the child's process group; only for a child started in a new session.
  Error SignalGroup(int sig);

  // Waits until the child ends and reaps it. When `ctx` ends first, returns ctx.Err()
  // and leaves the child running, to be waited for again. After the child was reaped,
  // every call returns the same status.
  Result<ExitStatus> Wait(const Context& ctx);
  // The status when the child has ended (reaping it), else nullopt. Never blocks.
  std::optional<ExitStatus> TryWait();
  // Runs `fn` once when the child has ended and was reaped: on the poller's thread, or
  // at once on this thread when that has already happened. `fn` must not block, and
  // may destroy the Process. One callback per Process; destroying the Process before
  // the child ends drops it uncalled. Fails only when the child cannot be watched.
  Error OnExit(ExitCallback fn);

 private:
  struct State;
  Process();
  std::unique_ptr<State> state_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
};

// Finds the program a name stands for the way execvp does: a name with a slash is
// returned as it is; a bare name is looked for in each directory of `path_var` (a PATH
// value, where an empty entry is the working directory; this process's PATH when
// nullopt) and the first regular file we may execute wins. A miss is an error wrapping
// ENOENT ("executable file not found in $PATH"), or EACCES when only files we may not
// execute were found.
Result<std::string> LookPath(std::string_view file,
                             std::optional<std::string> path_var = std::nullopt);

// Starts a program we will never wait for. The child is forked twice: the middle
// process exits at once and is reaped here, and the program is re-parented to init
// (or the nearest subreaper). Its standard streams default to /dev/null; kPipe and
// kill_group_with_owner are refused.
// Returns once the program has been executed, or with the reason it could not be.
Error StartDetached(const ProcessSpec& command);

// Everything `fd` (a child's output pipe) yields up to end of file, or nothing when `ctx`
// ends first or a read fails.
std::optional<std::string> ReadUntilEof(const Context& ctx, int fd);

}  // namespace qov::base
