#include "config/dir_watcher.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qov::config {

namespace {

constexpr uint32_t kWatchMask =
    IN_CREATE | IN_MODIFY | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_ONLYDIR;

uint32_t opsOf(uint32_t mask) {
  uint32_t ops = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) ops |= DirWatcher::kCreate;
  if (mask & IN_MODIFY) ops |= DirWatcher::kWrite;
  if (mask & IN_DELETE) ops |= DirWatcher::kRemove;
  if (mask & IN_MOVED_FROM) ops |= DirWatcher::kRename;
  if (mask & IN_ATTRIB) ops |= DirWatcher::kChmod;
  return ops;
}

}  // namespace

base::Result<DirWatcher> DirWatcher::New() {
  base::UniqueFd fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd) return base::Fail(base::Wrap(base::FromErrno(errno), "inotify_init1"));
  return DirWatcher(std::move(fd));
}

base::Error DirWatcher::Add(const std::string& dir) {
  if (inotify_add_watch(fd_.Get(), dir.c_str(), kWatchMask) < 0)
    return base::PathError("inotify_add_watch", dir, errno);
  return {};
}

base::Result<DirWatcher::Batch> DirWatcher::Read() {
  Batch batch;
  alignas(inotify_event) char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd_.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return batch;
      return base::Fail(base::Wrap(base::FromErrno(errno), "reading inotify events"));
    }
    if (n == 0) return batch;
    for (ssize_t off = 0; off < n;) {
      inotify_event ev;
      std::memcpy(&ev, buf + off, sizeof ev);
      const char* name = buf + off + sizeof(inotify_event);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev.len);
      if (ev.mask & IN_Q_OVERFLOW) {
        batch.overflowed = true;
        continue;
      }
      uint32_t ops = opsOf(ev.mask);
      if (ops == 0 || ev.len == 0) continue;
      batch.events.push_back(Event{std::string(name, strnlen(name, ev.len)), ops});
    }
  }
}

}  // namespace qov::config
