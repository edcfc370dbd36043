#include "telemetry/install_id.h"
#include "base/format.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/fd.h"
#include "base/files.h"
#include "telemetry/uuid.h"

namespace qov::telemetry {

namespace {

// The trimmed content; nullopt when the file does not exist.
base::Result<std::optional<std::string>> readTrimmed(const std::string& path) {
  base::Result<std::string> text = base::ReadWholeFile(path);
  if (!text) {
    if (base::Errno(text.error()) == ENOENT) return std::optional<std::string>();
    return base::Fail(base::Wrap(text.error(), "reading installation ID"));
  }
  return std::optional<std::string>(std::string(base::TrimAsciiSpace(*text)));
}

// Replaces a blank file with `content` while holding an exclusive lock on it. Another
// process doing the same waits for the lock (held only for one small write) and then
// finds the new ID. Returns the ID the file holds afterwards.
base::Result<std::string> replaceBlank(const std::string& path, const std::string& id) {
  base::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::string();  // gone meanwhile: the caller looks again
    return base::Fail(base::Wrap(base::PathError("open", path, errno), "reading installation ID"));
  }
  int rc;
  do {
    rc = flock(fd.Get(), LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0)
    return base::Fail(base::Wrap(base::PathError("flock", path, errno), "writing installation ID"));
  auto now = readTrimmed(path);
  if (!now) return base::Fail(now.error());
  if (*now && !(*now)->empty()) return **now;
  if (base::Error err = base::WriteFileAtomic(path, id + "\n", 0600))
    return base::Fail(base::Wrap(err, "writing installation ID"));
  return id;
}

}  // namespace

base::Result<std::string> LoadOrCreateInstallID(const std::string& data_dir) {
  const std::string path = base::JoinPath({data_dir, kInstallIdFile});
  // Each round either returns or saw another process change the file; a few rounds
  // settle any realistic race.
  for (int round = 0;; ++round) {
    auto existing = readTrimmed(path);
    if (!existing) return base::Fail(existing.error());
    if (*existing && !(*existing)->empty()) return **existing;
    if (round == 3)
      return base::Fail(
          base::Wrap(base::Errorf("{} keeps changing", path), "writing installation ID"));

    const std::string id = NewRandomUuid().String();
    if (base::Error err = base::MkdirAll(data_dir, config::kDirMode))
      return base::Fail(base::Wrap(err, "creating data directory for installation ID"));
    if (!*existing) {
      // Publishes only when nothing is there; then whoever won is read.
      if (base::Error err = config::detail::SeedFileIfAbsent(path, id + "\n"))
        return base::Fail(base::Wrap(err, "writing installation ID"));
      auto after = readTrimmed(path);
      if (!after) return base::Fail(after.error());
      if (*after && !(*after)->empty()) return **after;
      // Something that cannot be opened is in the way (a dangling symbolic link).
      if (!*after)
        return base::Fail(
            base::Wrap(base::PathError("open", path, ENOENT), "writing installation ID"));
      continue;  // an empty file appeared meanwhile: replace it next round
    }
    auto replaced = replaceBlank(path, id);
    if (!replaced) return base::Fail(replaced.error());
    if (!replaced->empty()) return *replaced;
  }
}

}  // namespace qov::telemetry
