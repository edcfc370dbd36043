// The stdio wire trace: when QOV_TRACE_STDIO names a file, a copy of every line the
// gateway exchanges over a stdio stream (its own standard input and output, and the
// pipes of every child-process server) is appended to that file as "[<label>] <line>\n",
// the line's bytes as they are.
//
// Each traced stream pair opens a handle of its own on the file (a `Tap`). Its two
// directions share one mutex, so their lines never interleave; every line is one write
// to a file opened for appending, so taps sharing the file never break each other's
// lines either. The trace is a diagnostic aid: failing to open or to write it never
// affects the traced streams.
//
//   mcp::StreamOptions options;
//   auto tap = wiretrace::FromEnv(wiretrace::ServerLabels(alias));
//   wiretrace::Install(tap, options);  // nothing when tracing is off
//   auto conn = mcp::NewStreamConnection(read_fd, write_fd, options);
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/writer.h"
#include "mcp/transport.h"

namespace qov::wiretrace {

inline constexpr std::string_view kTraceEnv = "QOV_TRACE_STDIO";

// The labels of one tap: of the lines read from the stream and of the lines written.
struct Labels {
  std::string read;
  std::string write;
};
// The client surface: "client→qov" and "qov→client".
Labels ClientLabels();
// A child-process server: "<alias>→qov" and "qov→<alias>".
Labels ServerLabels(std::string_view alias);

// One handle on the trace file.
class Tap {
 public:
  // Opens `path` for appending, creating it readable and writable by the owner only.
  // Null when `path` is empty, or when it cannot be opened: then one line saying so goes
  // to `warn` and the stream is to be used untraced.
  static std::shared_ptr<Tap> Open(std::string_view path, Labels labels, base::Writer& warn);
  // Closes the file.
  ~Tap();
  Tap(const Tap&) = delete;
  Tap& operator=(const Tap&) = delete;

  // Bytes read from the stream, from its one reading thread. Every line they complete is
  // traced (an empty line too); the bytes after the last newline wait for the next
  // read, so a final line that never gets its newline is never traced.
  void Read(std::string_view bytes);
  // A chunk about to be written: its trailing newlines left out, each non-empty line
  // in it is traced at once (a last piece without a newline too).
  void Write(std::string_view chunk);
  // Closes the file; lines after it are dropped. Idempotent.
  void Close();

 private:
  Tap(int fd, Labels labels) : fd_(fd), labels_(std::move(labels)) {}
  void traceLine(const std::string& label, std::string_view line);

  std::mutex mu_;
  int fd_;  // guarded by mu_; -1 once closed
  const Labels labels_;
  std::string pending_;  // read bytes without their newline yet; reading thread only
};

// The tap for `labels` when kTraceEnv names a file (warnings to standard error); null
// when it is unset or empty, or the file cannot be opened.
std::shared_ptr<Tap> FromEnv(Labels labels);

// Routes the stream's reads and writes through `tap` as well, keeping any taps already
// set; a null `tap` leaves `options` as they are.
void Install(const std::shared_ptr<Tap>& tap, mcp::StreamOptions& options);

}  // namespace qov::wiretrace
