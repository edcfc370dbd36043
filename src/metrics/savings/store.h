// The savings store: this process's counters in hourly record files, and every
// process's record files read back.
//
// All qov processes of the user share one store directory. Each writes only the files
// named with its own WriterID, one per hour, so no file has two writers and no lock
// between processes is needed; a write replaces its file by a rename, so a reader sees
// a file whole, before or after the write.
//
//   std::shared_ptr<Store> store = NewStore(dir, project, kTokenizer, NewWriterID(), log);
//   store->Apply(ctx, HourOf(now), "claude-code", increment);   // failures are logged
//   Result<Snapshot> all = store->ReadAll(ctx);                 // every writer's files
//
// Writes happen behind the callers: Apply queues the increment and returns, and one
// writer thread of the store's (made on demand, gone when idle) writes the queue in
// order. So a metered call does not wait for a file rewrite and two fsyncs. The writer
// rewrites the files at most once per write interval (a second): increments of one hour
// and client that arrive meanwhile are summed and go in the next rewrite. Reading this
// process's own files first has the queue written at once, so the process always reads
// what it applied; the destructor writes what is still queued. A crash loses at most
// the increments of the last interval.
//
// This writer's own file of an hour that cannot be read back (damaged, of another
// version, not a regular file) is set aside as "<name>.corrupt-<n>" with a WARN and the
// hour starts afresh, so later increments are kept; reads report the hours whose
// figures are incomplete (Snapshot::unreadable).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/semaphore.h"
#include "base/worker_pool.h"
#include "logging/logger.h"
#include "metrics/savings/counters.h"

namespace qov::metrics::savings {

struct StampedCounters {
  Stamps stamps;
  Counters counters;
};

// A span of hours; not present (both hours 0) when no file was counted.
struct Window {
  Hour earliest;
  Hour latest;
  bool present = false;
  bool operator==(const Window&) const = default;
};

struct Snapshot {
  // One per distinct stamps, sorted by project, tokenizer, then client.
  std::vector<StampedCounters> groups;
  // The hours of every record file in the directory.
  Window retained;
  // The hours of the record files inside the requested range.
  Window read;
  // The files inside the requested range whose counts the snapshot lacks, by name in
  // listing order: record files that could not be read (damaged, of another version,
  // not a regular file) and own files set aside for that reason.
  std::vector<std::string> unreadable;
};

// How often the store rewrites its files at most.
inline constexpr std::chrono::milliseconds kWriteInterval{1000};

class Store {
 public:
  // Touches no file. Without a logger the process's default logger is used; either way
  // every record carries component=savings.
  Store(std::string dir, Project project, TokenizerStamp tokenizer, WriterID writer,
        std::optional<logging::Logger> logger = std::nullopt,
        std::chrono::milliseconds write_interval = kWriteInterval);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  ~Store();

  // Queues `counters` for this writer's file of `hour`, made with the store's project
  // and tokenizer stamps and `client` when it is new, and returns. Increments reach the
  // file in the order applied, at most one rewrite per write interval; ones of the same
  // hour and client queued one after another are summed into one write. Returns
  // nothing: a failure is logged (WARN when only the directory flush failed, else ERROR)
  // and the increment dropped. Empty counters touch nothing. The write outlives the
  // call, so it does not run under `ctx`.
  void Apply(const base::Context& ctx, Hour hour, const std::string& client,
             const Counters& counters);

  // Has every increment applied before the call written now, without waiting for the
  // write interval, and waits until it is (or dropped with its failure logged). Read,
  // ReadAll and loadOwn settle first. Fails only when `ctx` ends first.
  base::Error Settle(const base::Context& ctx) const;

  // Every record file whose hour lies in [from, to], merged per stamps.
  base::Result<Snapshot> Read(const base::Context& ctx, Hour from, Hour to) const;
  // Read over every hour there is.
  base::Result<Snapshot> ReadAll(const base::Context& ctx) const;

  // The record at `path`; nullopt when there is no such file. Errors: "reading <path>:
  // ..." and "savings: loading <path>: ..." (the latter wraps kErrNotInterpretable).
  base::Result<std::optional<Record>> loadRecord(const base::Context& ctx,
                                                 const std::string& path) const;
  // True (and logged at DEBUG) when `err` is a permission refusal over a file that no
  // longer exists: another process's retention removed it while it was being opened.
  bool refusalOverAVanishedFile(const std::string& path, const base::Error& err) const;

  // The number of writes of each hour's own file that reached the directory since the
  // store was made.
  std::map<Hour, uint64_t> Written() const;

  // This writer's own record of `hour`, once the queued increments are written; nullopt
  // when its file does not exist (or vanished while it was being opened). Errors as
  // loadRecord, or the context's when it ends while waiting for the queue.
  base::Result<std::optional<Record>> loadOwn(const base::Context& ctx, Hour hour) const;
  // Forgets `hour` in the written map when no write reached it since its count read
  // `count`; true when it did.
  bool retireHour(Hour hour, uint64_t count);

  const std::string& Dir() const { return dir_; }
  const WriterID& Writer() const { return writer_; }

 private:
  struct Increment {
    Hour hour;
    std::string client;
    Counters counters;
    uint64_t last_ticket;  // the ticket of the last Apply summed into it
  };
  // The writer's task: writes the queue until it is empty, waiting out the write
  // interval between two rewrites when `pace` is set.
  void drain(bool pace);
  void writeAndLog(const Increment& inc);
  base::Error write(const base::Context& ctx, Hour hour, const std::string& client,
                    const Counters& counters);
  // Moves this writer's unreadable file at `target` aside; the error when it could not.
  base::Error setAside(const std::string& target, const base::Error& why);
  base::Error publish(const base::Context& ctx, const std::string& target,
                      const std::string& bytes) const;
  // Sets `skipped` when the file is there but cannot be read (and is skipped).
  base::Result<std::optional<Record>> loadForReading(const base::Context& ctx,
                                                     const std::string& path, bool& skipped) const;

  const std::string dir_;
  const Project project_;
  const TokenizerStamp tokenizer_;
  const WriterID writer_;
  const logging::Logger logger_;
  const std::chrono::milliseconds write_interval_;

  // One write at a time, held across its file operations; a semaphore, so that no
  // mutex is held over I/O and a waiting writer honours its context.
  base::Semaphore write_turn_{1};
  mutable std::mutex mu_;
  std::map<Hour, uint64_t> written_;  // guarded by mu_
  // The write-behind queue. Every Apply takes the next ticket; `settled_` is the last
  // ticket whose increment has been written or dropped.
  mutable std::condition_variable settled_cv_;  // with mu_: settled_
  std::deque<Increment> queue_;                 // guarded by mu_
  bool draining_ = false;                       // guarded by mu_: a drain task is queued or running
  uint64_t tickets_ = 0;                        // guarded by mu_
  uint64_t settled_ = 0;                        // guarded by mu_
  // The pacing of the rewrites: the writer waits until `next_write_` on `pace_`, which
  // Settle and the destructor cancel to have the queue written at once. A Settle asks
  // for every ticket up to `flush_through_`.
  base::Clock::time_point next_write_{};  // guarded by mu_
  base::CancelableContext pace_;          // guarded by mu_
  mutable uint64_t flush_through_ = 0;    // guarded by mu_
  bool stopping_ = false;                 // guarded by mu_
  // Last, so that it stops (writing what is queued) before the rest goes.
  base::WorkerPool writer_pool_{{.max_threads = 1}};
};

// The store the wiring makes once and shares between the meter, the reader and the
// export.
std::shared_ptr<Store> NewStore(std::string dir, Project project, TokenizerStamp tokenizer,
                                WriterID writer,
                                std::optional<logging::Logger> logger = std::nullopt,
                                std::chrono::milliseconds write_interval = kWriteInterval);

}  // namespace qov::metrics::savings
