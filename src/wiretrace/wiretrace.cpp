/*
 * Copies the lines crossing a stdio stream into a file, each behind the label of its direction.
 * FromEnv turns the environment variable into a Tap or null, and Install wraps the stream's two
 * byte callbacks around it; the callbacks share ownership, so the Tap lives at least as long as
 * they do. Read collects input until a newline completes a line, while Write splits its chunk at
 * once. Both end in traceLine, where the mutex guards the descriptor.
 */
#include "wiretrace/wiretrace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "base/error.h"
#include "base/format.h"

namespace qov::wiretrace {

namespace {
constexpr std::string_view kArrow = "\u2192";
}  // namespace

Labels ClientLabels() {
  return {fmt::format("client{}qov", kArrow), fmt::format("qov{}client", kArrow)};
}

Labels ServerLabels(std::string_view alias) {
  return {fmt::format("{}{}qov", alias, kArrow), fmt::format("qov{}{}", kArrow, alias)};
}

std::shared_ptr<Tap> Tap::Open(std::string_view path, Labels labels, base::Writer& warn) {
  if (path.empty()) return nullptr;
  const std::string p(path);
  int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    base::Error err = base::PathError("open", p, errno);
    warn.Write(fmt::format("qov: wire trace: opening {}: {} (continuing without trace)\n",
                           base::Quote(p), err));
    return nullptr;
  }
  // The constructor is private, which std::make_shared could not reach, hence the plain new.
  return std::shared_ptr<Tap>(new Tap(fd, std::move(labels)));
}

Tap::~Tap() { Close(); }

void Tap::Close() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Tap::traceLine(const std::string& label, std::string_view line) {
  std::string text;
  // The 4 counts two brackets, a space and the newline: label "A" with line "one" gives "[A]
  // one\n", 8 bytes.
  text.reserve(label.size() + line.size() + 4);
  text.append("[").append(label).append("] ").append(line).push_back('\n');
  // Held across the write, so a Close on another thread cannot release the descriptor number for
  // reuse in between.
  std::lock_guard lock(mu_);
  if (fd_ < 0) return;
  // One write per line keeps lines whole among taps appending to the same file. A
  // failed or short write is dropped: the trace never gets in the stream's way.
  ssize_t n;
  do {
    n = ::write(fd_, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
}

void Tap::Read(std::string_view bytes) {
  if (bytes.empty()) return;
  pending_.append(bytes);
  size_t start = 0;
  // With "one\ntwo" pending, the newline at 3 traces "one" and moves start to 4; the erase below
  // then keeps "two".
  for (size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1)
    traceLine(labels_.read, std::string_view(pending_).substr(start, nl - start));
  pending_.erase(0, start);
}

void Tap::Write(std::string_view chunk) {
  while (!chunk.empty() && chunk.back() == '\n') chunk.remove_suffix(1);
  while (!chunk.empty()) {
    size_t nl = chunk.find('\n');
    std::string_view line = chunk.substr(0, nl);
    if (!line.empty()) traceLine(labels_.write, line);
    if (nl == std::string_view::npos) break;
    chunk.remove_prefix(nl + 1);
  }
}

std::shared_ptr<Tap> FromEnv(Labels labels) {
  const char* path = std::getenv(std::string(kTraceEnv).c_str());
  if (!path || !*path) return nullptr;
  base::FdWriter err(STDERR_FILENO);
  return Tap::Open(path, std::move(labels), err);
}

void Install(const std::shared_ptr<Tap>& tap, mcp::StreamOptions& options) {
  if (!tap) return;
  // The earlier callback moves into the capture before the assignment replaces it, so it still
  // runs, after this tap.
  options.on_read_bytes = [tap, next = std::move(options.on_read_bytes)](std::string_view b) {
    tap->Read(b);
    if (next) next(b);
  };
  options.on_write_bytes = [tap, next = std::move(options.on_write_bytes)](std::string_view b) {
    tap->Write(b);
    if (next) next(b);
  };
}

}  // namespace qov::wiretrace
