#include "metrics/savings/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <algorithm>
#include <cstdio>
#include <random>

#include <fmt/format.h>

#include "base/files.h"
#include "base/format.h"
#include "base/scope_exit.h"
#include "base/wait.h"
#include "metrics/savings/record_file.h"
#include "metrics/savings/store_dir.h"

namespace qov::metrics::savings {

using base::Error;
using logging::String;

namespace {

constexpr mode_t kDirMode = 0750;
constexpr mode_t kFileMode = 0600;
// Draws of a temporary-file suffix before giving up on clashes.
constexpr int kTempNameAttempts = 10000;

uint32_t randomSuffix() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return gen();
}

// A temporary file already gone counts as removed.
Error removeTemp(const std::string& path) {
  if (unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return base::Wrapf(base::PathError("remove", path, errno),
                     "savings: removing the abandoned temp file {}", path);
}

// What makes a record file unreadable for good, as opposed to a failure of the moment.
bool unreadable(const Error& err) {
  return base::Is(err, kErrNotInterpretable) || base::Is(err, base::kErrNotRegularFile) ||
         base::Is(err, base::kErrFileTooLarge);
}

// The largest record file read: one hour of one process is a few kilobytes.
constexpr size_t kMaxRecordFileBytes = size_t{16} << 20;

// Set-aside files are named "<record file name>.corrupt-<n>".
constexpr std::string_view kSetAsideMark = ".corrupt-";
// Draws of a set-aside number before giving up.
constexpr int kSetAsideAttempts = 1000;

// The hour of a set-aside file's name, or nullopt for any other name.
std::optional<Hour> setAsideHour(std::string_view name) {
  size_t mark = name.find(kSetAsideMark);
  if (mark == std::string_view::npos || mark + kSetAsideMark.size() == name.size()) return {};
  auto parsed = ParseFileName(name.substr(0, mark));
  if (!parsed) return {};
  return parsed->hour;
}

void widen(Window& w, Hour hour) {
  if (!w.present) {
    w = {hour, hour, true};
    return;
  }
  if (hour < w.earliest) w.earliest = hour;
  if (hour > w.latest) w.latest = hour;
}

}  // namespace

Store::Store(std::string dir, Project project, TokenizerStamp tokenizer, WriterID writer,
             std::optional<logging::Logger> logger, std::chrono::milliseconds write_interval)
    : dir_(std::move(dir)),
      project_(std::move(project)),
      tokenizer_(std::move(tokenizer)),
      writer_(writer),
      logger_(logger.value_or(logging::Default()).Component("savings")),
      write_interval_(write_interval) {}

std::shared_ptr<Store> NewStore(std::string dir, Project project, TokenizerStamp tokenizer,
                                WriterID writer, std::optional<logging::Logger> logger,
                                std::chrono::milliseconds write_interval) {
  return std::make_shared<Store>(std::move(dir), std::move(project), std::move(tokenizer), writer,
                                 std::move(logger), write_interval);
}

Store::~Store() {
  base::CancelFunc wake;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    wake = pace_.cancel;
  }
  if (wake.state) wake();
  // Runs the drain still queued, now without pacing, so what was applied reaches the file.
  writer_pool_.Shutdown();
}

void Store::Apply(const base::Context& /*ctx*/, Hour hour, const std::string& client,
                  const Counters& counters) {
  if (counters.IsEmpty()) return;
  bool start = false;
  uint64_t ticket = 0;
  {
    std::lock_guard lock(mu_);
    ticket = ++tickets_;
    // Summed into the last queued increment when it is of the same file and client and
    // the sum fits; a refused sum changes nothing, and the increment queues on its own.
    bool merged = false;
    if (!queue_.empty() && queue_.back().hour == hour && queue_.back().client == client &&
        !queue_.back().counters.Merge(counters)) {
      queue_.back().last_ticket = ticket;
      merged = true;
    }
    if (!merged) queue_.push_back({hour, client, counters, ticket});
    if (!draining_) start = draining_ = true;
  }
  if (!start) return;
  if (Error err = writer_pool_.Submit([this] { drain(/*pace=*/true); })) {
    // No writer (the store is going away, or no thread could be made): write here, at
    // once, rather than hold the caller for the interval.
    drain(/*pace=*/false);
  }
}

void Store::drain(bool pace) {
  for (;;) {
    std::deque<Increment> batch;
    {
      std::unique_lock lock(mu_);
      // At most one rewrite per interval: what arrives until then queues and is summed.
      // A Settle that waits for something queued, or the store going, ends the wait.
      if (pace && !queue_.empty() && !stopping_ && flush_through_ <= settled_ &&
          base::Clock::now() < next_write_) {
        pace_ = base::WithDeadline(base::Context::Background(), next_write_);
        base::Context paced = pace_.ctx;
        lock.unlock();
        paced.Wait();
        lock.lock();
      }
      if (queue_.empty()) {
        draining_ = false;
        return;
      }
      batch.swap(queue_);
      next_write_ = base::Clock::now() + write_interval_;
    }
    uint64_t last_ticket = 0;
    for (const Increment& inc : batch) {
      writeAndLog(inc);
      last_ticket = std::max(last_ticket, inc.last_ticket);
    }
    {
      std::lock_guard lock(mu_);
      settled_ = last_ticket;
    }
    settled_cv_.notify_all();
  }
}

void Store::writeAndLog(const Increment& inc) {
  Error err = write(base::Context::Background(), inc.hour, inc.client, inc.counters);
  if (!err) return;
  if (base::Is(err, kErrDirNotFlushed)) {
    logger_.Warn("savings store directory entry not flushed", String("hour", inc.hour.String()),
                 String("dir", dir_), logging::Err(err));
  } else {
    logger_.Error("savings store write failed", String("hour", inc.hour.String()),
                  String("dir", dir_), logging::Err(err));
  }
}

Error Store::Settle(const base::Context& ctx) const {
  std::unique_lock lock(mu_);
  uint64_t target = tickets_;
  if (settled_ < target) {
    // Written now rather than at the end of the interval.
    flush_through_ = std::max(flush_through_, target);
    base::CancelFunc wake = pace_.cancel;
    lock.unlock();
    if (wake.state) wake();
    lock.lock();
  }
  if (!base::WaitOrDone(ctx, lock, settled_cv_, [&] { return settled_ >= target; }))
    return base::Wrap(ctx.Err(), "savings: waiting for the queued writes");
  return {};
}

Error Store::write(const base::Context& ctx, Hour hour, const std::string& client,
                   const Counters& counters) {
  if (Error err = write_turn_.Acquire(ctx, 1))
    return base::Wrap(err, "savings: waiting for the store's earlier write");
  base::ScopeExit release([this] { write_turn_.Release(1); });

  std::string target = base::JoinPath({dir_, FileName(hour, writer_)});
  auto loaded = loadRecord(ctx, target);
  if (!loaded && unreadable(loaded.error())) {
    // Only this process writes this name, so what is there is a damaged file of its own
    // or something put in its place: kept under another name, and the hour starts afresh
    // rather than refuse every later increment of it.
    if (Error err = setAside(target, loaded.error())) return err;
    loaded = std::optional<Record>();
  }
  if (!loaded) return loaded.error();
  // The client as the file holds it, so that a client name that is not valid UTF-8
  // still matches its own file.
  std::string file_client = fileText(client);
  Record record;
  if (*loaded) {
    record = std::move(**loaded);
    if (record.stamps.client != file_client)
      return Error::WithCause(
          fmt::format("{}: {}: client {} would become {}", kErrClientStampChange.Message(), target,
                      base::Quote(record.stamps.client), base::Quote(client)),
          kErrClientStampChange);
  } else {
    record.stamps = {project_, tokenizer_, file_client};
  }
  if (Error err = record.counters.Merge(counters)) return err;
  auto bytes = Encode(record);
  if (!bytes) return bytes.error();
  if (Error err = base::MkdirAll(dir_, kDirMode))
    return base::Wrapf(err, "savings: creating store directory {}", dir_);

  Error published = publish(ctx, target, *bytes);
  if (!published || base::Is(published, kErrDirNotFlushed)) {
    std::lock_guard lock(mu_);
    ++written_[hour];
  }
  return published;
}

Error Store::publish(const base::Context& /*ctx*/, const std::string& target,
                     const std::string& bytes) const {
  std::string name = base::BaseName(target);
  std::string tmp;
  int fd = -1;
  int open_errno = 0;
  for (int attempt = 0; attempt < kTempNameAttempts && fd < 0; ++attempt) {
    tmp = base::JoinPath({dir_, fmt::format("{}.tmp.{}", name, randomSuffix())});
    fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kFileMode);
    open_errno = errno;
    if (fd < 0 && open_errno != EEXIST) break;
  }
  if (fd < 0)
    return base::Wrapf(base::PathError("open", tmp, open_errno),
                       "savings: creating a temp file in {}", dir_);
  // The umask may have narrowed the mode; the file's mode is exactly 0600.
  if (fchmod(fd, kFileMode) != 0) {
    Error err = base::Wrapf(base::PathError("chmod", tmp, errno),
                            "savings: creating a temp file in {}", dir_);
    close(fd);
    return base::Join({err, removeTemp(tmp)});
  }

  Error write_err;
  if (int e = base::WriteAll(fd, bytes)) {
    write_err = base::Wrapf(base::PathError("write", tmp, e), "savings: writing {}", tmp);
  } else if (::fsync(fd) != 0) {
    write_err = base::Wrapf(base::PathError("sync", tmp, errno), "savings: syncing {}", tmp);
  }
  Error close_err;
  if (close(fd) != 0)
    close_err = base::Wrapf(base::PathError("close", tmp, errno), "savings: closing {}", tmp);
  if (write_err || close_err) return base::Join({write_err, close_err, removeTemp(tmp)});

  if (Error err = base::Rename(tmp, target))
    return base::Join(
        {base::Wrapf(err, "savings: renaming {} over {}", tmp, target), removeTemp(tmp)});

  if (Error err = base::SyncDir(dir_))
    return Error::WithCauses(
        fmt::format("{}: {}: {}", kErrDirNotFlushed.Message(), dir_, err.Message()),
        {kErrDirNotFlushed, err});
  return {};
}

Error Store::setAside(const std::string& target, const Error& why) {
  for (int n = 1; n <= kSetAsideAttempts; ++n) {
    std::string aside = fmt::format("{}{}{}", target, kSetAsideMark, n);
    // Never over an earlier one: each keeps the counts it held.
    if (renameat2(AT_FDCWD, target.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      if (Error err = base::SyncDir(dir_))
        logger_.Warn("savings store directory entry not flushed", String("dir", dir_),
                     logging::Err(err));
      logger_.Warn("savings store file set aside; its hour starts afresh", String("path", target),
                   String("set_aside", aside), logging::Err(why));
      return {};
    }
    if (errno == ENOENT) return {};  // gone meanwhile: nothing to set aside
    if (errno != EEXIST)
      return base::Join({why, base::Wrapf(base::PathError("rename", target, errno),
                                          "savings: setting {} aside", target)});
  }
  return base::Join(
      {why, base::Errorf("savings: setting {} aside: {} names taken", target, kSetAsideAttempts)});
}

base::Result<std::optional<Record>> Store::loadRecord(const base::Context& /*ctx*/,
                                                      const std::string& path) const {
  // Never through a symbolic link: the store makes none, and one would be someone else's.
  auto bytes = base::ReadWholeFile(path, kMaxRecordFileBytes, O_NOFOLLOW);
  if (!bytes) {
    if (base::Errno(bytes.error()) == ENOENT) return std::optional<Record>();
    return base::Fail(base::Wrapf(bytes.error(), "reading {}", path));
  }
  auto record = Decode(*bytes);
  if (!record) return base::Fail(base::Wrapf(record.error(), "savings: loading {}", path));
  return std::optional<Record>(std::move(*record));
}

bool Store::refusalOverAVanishedFile(const std::string& path, const Error& err) const {
  int code = base::Errno(err);
  if (code != EACCES && code != EPERM) return false;
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 || errno != ENOENT) return false;
  logger_.Debug("treating a refused open over a vanished savings store file as empty",
                String("path", path), logging::Err(err));
  return true;
}

base::Result<std::optional<Record>> Store::loadForReading(const base::Context& ctx,
                                                          const std::string& path,
                                                          bool& skipped) const {
  auto record = loadRecord(ctx, path);
  if (!record) {
    if (refusalOverAVanishedFile(path, record.error())) return std::optional<Record>();
    if (unreadable(record.error())) {
      logger_.Debug("skipping an uninterpretable savings store file", String("path", path),
                    logging::Err(record.error()));
      skipped = true;
      return std::optional<Record>();
    }
    return base::Fail(record.error());
  }
  if (*record && (*record)->counters.IsEmpty()) return std::optional<Record>();
  return record;
}

base::Result<Snapshot> Store::Read(const base::Context& ctx, Hour from, Hour to) const {
  if (Error err = Settle(ctx)) return base::Fail(std::move(err));
  Snapshot snapshot;
  auto entries = listStoreDir(dir_);
  if (!entries) {
    if (storeDirAbsent(dir_)) return snapshot;
    return base::Fail(base::Wrapf(entries.error(), "listing the store directory {}", dir_));
  }
  std::map<Stamps, Counters> groups;  // ordered by project, tokenizer, client
  for (const dirEntry& entry : *entries) {
    if (std::optional<Hour> hour = setAsideHour(entry.name)) {
      if (*hour >= from && *hour <= to) snapshot.unreadable.push_back(entry.name);
      continue;
    }
    if (!entry.regular) continue;
    auto name = ParseFileName(entry.name);
    if (!name) continue;
    widen(snapshot.retained, name->hour);
    if (name->hour < from || name->hour > to) continue;
    widen(snapshot.read, name->hour);
    std::string path = base::JoinPath({dir_, entry.name});
    bool skipped = false;
    auto record = loadForReading(ctx, path, skipped);
    if (!record) return base::Fail(record.error());
    if (skipped) snapshot.unreadable.push_back(entry.name);
    if (!*record) continue;
    // A sum beyond the int64 range fails the read rather than report a wrapped count.
    if (Error err = groups[(*record)->stamps].Merge((*record)->counters))
      return base::Fail(base::Wrapf(err, "savings: merging {}", path));
  }
  for (auto& [stamps, counters] : groups) snapshot.groups.push_back({stamps, std::move(counters)});
  return snapshot;
}

base::Result<Snapshot> Store::ReadAll(const base::Context& ctx) const {
  return Read(ctx, Hour{INT64_MIN}, Hour{INT64_MAX});
}

base::Result<std::optional<Record>> Store::loadOwn(const base::Context& ctx, Hour hour) const {
  if (Error err = Settle(ctx)) return base::Fail(std::move(err));
  const std::string path = base::JoinPath({dir_, FileName(hour, writer_)});
  auto record = loadRecord(ctx, path);
  if (!record && refusalOverAVanishedFile(path, record.error())) return std::optional<Record>();
  return record;
}

bool Store::retireHour(Hour hour, uint64_t count) {
  std::lock_guard lock(mu_);
  auto it = written_.find(hour);
  if (it == written_.end() || it->second != count) return false;
  written_.erase(it);
  return true;
}

std::map<Hour, uint64_t> Store::Written() const {
  std::lock_guard lock(mu_);
  return written_;
}

}  // namespace qov::metrics::savings
