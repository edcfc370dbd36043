// Packing a dashboard into its zip artifact, and publishing the artifact.
//
// The archive's root is the dashboard directory itself: each of its files is named by
// its path relative to that directory (so `dashboard.json` sits at the top), and each
// file of the shared component pool by "components/" and its path relative to the pool.
// Only file entries are written, in ascending byte order of their names (an entry the
// export adds itself comes last), in the fixed form of the zip writer (zip.h), so that
// the same files give the same bytes.
//
// `Walk` runs while the export holds the dashboards section: it pins the two
// directories as rooted handles (base/rooted_dir.h), lists what will be packed and
// checks the entry set. Packing happens after the section is released, reading through
// those pinned handles, so a dashboard renamed or replaced meanwhile does not change
// what is packed, and a named pipe put in a file's place cannot stall the export.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/rooted_dir.h"
#include "dashboard/artifact/advisory.h"
#include "dashboard/artifact/caps.h"
#include "dashboard/artifact/zip.h"

namespace qov::dashboard::artifact {

// The archive directory of the shared component pool.
inline constexpr std::string_view kComponentsDir = "components";
// The manifest's name at the archive's top level.
inline constexpr std::string_view kManifestName = "dashboard.json";

// One file to pack.
struct Entry {
  std::string archive_path;  // the name inside the archive
  std::string source_path;   // the file's full path on disk; for messages only
  // Replacement content: when set (even empty) the entry is packed from it and its
  // source is not read.
  std::optional<std::string> content;
  int64_t size = 0;  // as the walk saw it (link-level status)
  bool from_pool = false;
  std::string source_rel;  // the path below the pinned directory it is opened through

  bool Substituted() const { return content.has_value(); }
};

// The pinned directories of one export: the dashboard's (always set once opened) and
// the pool's (absent when there is no pool directory).
struct SourceRoots {
  base::RootedDir dashboard;
  base::RootedDir pool;

  // Closes the dashboard handle, then the pool's; all close failures joined. Safe to
  // call twice.
  base::Error Close();
};

struct WalkResult {
  SourceRoots roots;  // the caller closes them after packing, also on failure
  std::vector<Entry> entries;
  int64_t total_bytes = 0;
  int total_files = 0;
  PoolShare pool;
  // "component_shadowed" in the pool's walk order, then the cap advisories.
  std::vector<Advisory> advisories;
};

struct PublishResult {
  std::string path;
  bool replaced = false;  // something existed at the path before publication
};

// "dashboard directory holds a regular file named components: <path>".
struct ComponentsFileError {
  std::string path;
  std::string diagnostic;
  std::string Message() const;
};
extern const base::Error kErrComponentsFile;

// "archive entry names collide under case folding: <first> and <second>" (quoted).
struct CaseFoldCollisionError {
  std::string first_archive_path;
  std::string second_archive_path;
  std::string first_path;
  std::string second_path;
  std::string diagnostic;
  std::string Message() const;
};
extern const base::Error kErrCaseFoldCollision;

// Pins the dashboard directory ("pinning dashboard directory: %w") and the pool
// directory, which may be "" or missing; another failure on the pool is "pinning
// component pool: %w".
base::Result<SourceRoots> OpenSourceRoots(const std::string& dashboard_dir,
                                          const std::string& pool_dir);

// Lists the dashboard's files overlaid with the pool's under components/ (a dashboard
// file shadows a pool file of the same archive name, with an advisory), skipping
// everything that is not a regular file, and checks the set. Caps are reported as
// advisories only. On error nothing stays open.
base::Result<WalkResult> Walk(const std::string& dashboard_dir, const std::string& pool_dir);

// Refuses a walk over the unpacked-bytes cap, else over the entry cap (one refusal, the
// byte cap first), as a CapExceededError carrying the pool's share.
base::Error RefuseWalkCaps(const WalkResult& walk);

// The entries with `dashboard.json` packed from `document` instead of the file on disk
// (appended last when the walk found none).
std::vector<Entry> SubstituteManifest(const std::vector<Entry>& entries, std::string document);

// The refusals `Walk` and `Pack` both apply: a regular file named "components" at the
// top of the dashboard, and two names that differ only by letter case.
base::Error CheckEntrySet(const std::vector<Entry>& entries);

// Writes the whole archive to `out`, counting unpacked bytes against the unpacked-bytes
// cap as it goes. On failure `out` holds an incomplete archive, which the caller drops.
base::Error Pack(ByteSink& out, const std::vector<Entry>& entries, PoolShare pool,
                 const SourceRoots& roots);

// Packs into memory and refuses an archive over the archive-bytes cap.
base::Result<std::string> PackBytes(const std::vector<Entry>& entries, PoolShare pool,
                                    const SourceRoots& roots);

// The operations `Publish` uses to move the finished file into place; replaceable so
// tests can make them fail.
struct PublishOps {
  std::function<base::Error(const base::Context&, const std::string& from, const std::string& to)>
      rename;
  std::function<base::Error(const std::string& dir)> sync_dir;
};
PublishOps DefaultPublishOps();

// Writes `<exports_dir>/<name>.zip` atomically: `write` fills a temporary file
// ".export-*.zip" in the same directory (mode 0600), which is flushed, measured against
// the archive-bytes cap, renamed over the target and followed by a directory flush. On
// any failure the temporary file is removed and a previous artifact stays as it was.
base::Result<PublishResult> Publish(const base::Context& ctx, const std::string& exports_dir,
                                    const std::string& name,
                                    const std::function<base::Error(ByteSink&)>& write,
                                    int64_t pool_bytes, int pool_files,
                                    const PublishOps& ops = DefaultPublishOps());

// One budget of unpacked bytes shared by every write of one pack (or one opened
// archive's reads).
struct StreamBudget {
  int64_t limit = kMaxDecompressedBytes;
  int64_t streamed = 0;
  PoolShare pool;
};

// Counts what passes through against a budget; the write that takes the count past the
// limit is refused with a CapExceededError "decompressed_bytes" and forwards nothing.
class BudgetedSink final : public ByteSink {
 public:
  BudgetedSink(StreamBudget& budget, ByteSink& member) : budget_(budget), member_(member) {}
  base::Error Write(std::string_view data) override;

 private:
  StreamBudget& budget_;
  ByteSink& member_;
};

}  // namespace qov::dashboard::artifact
