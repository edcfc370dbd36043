// Reading a dashboard artifact: the bounded copy of an upload, opening it only after
// every entry name is admitted, the manifest, and extraction into a directory.
//
// Nothing in an uploaded archive is trusted. `OpenArchive` refuses, before any entry is
// read, names holding control, line-break or text-direction characters (a NUL would cut the name
// short where it is created), names that could land outside the extraction directory
// (absolute, "..", backslashes), names that are no file, names nested deeper than
// kMaxNameDepth or with a segment longer than a file name may be, more distinct
// directories than kMaxDirectories, entries that are not regular files or
// directories (links, devices), two names for one path, names that differ only by
// letter case (which one would win on a case-insensitive file system is undecided), a
// path used both as a file and as a directory, and an archive without a top-level
// `dashboard.json`. Every byte decompressed from one `Archive` counts against one
// unpacked-bytes budget, so an entry that inflates far past its size is stopped early.
// `Extract` writes through a rooted directory handle with exclusive creates: nothing
// that exists is overwritten and no link is followed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "dashboard/artifact/manifest.h"
#include "dashboard/artifact/pack.h"
#include "dashboard/artifact/zip.h"

namespace qov::dashboard::artifact {

// The condition every refusal of an archive's content classifies as.
extern const base::Error kErrArchiveInvalid;
// The condition of an upload whose bytes are no readable zip archive (not a zip at all,
// a damaged directory or entry): "not a dashboard export file: reading the archive: %w".
extern const base::Error kErrNotExportFile;

// How deep an entry's name may nest (segments of its cleaned name) and how long each of
// its segments may be (the file systems' own limit on one name).
inline constexpr int64_t kMaxNameDepth = 32;
inline constexpr size_t kMaxSegmentBytes = 255;

// Which admission rule an archive broke.
using ArchiveRule = std::string_view;
inline constexpr ArchiveRule kRuleControlCharacter = "control_character";
inline constexpr ArchiveRule kRuleBackslash = "backslash";
inline constexpr ArchiveRule kRuleAbsolutePath = "absolute_path";
inline constexpr ArchiveRule kRuleParentSegment = "parent_segment";
inline constexpr ArchiveRule kRuleMalformedName = "malformed_name";
inline constexpr ArchiveRule kRuleTooDeep = "too_deep";
inline constexpr ArchiveRule kRuleNameTooLong = "name_too_long";
inline constexpr ArchiveRule kRuleNonRegular = "non_regular";
inline constexpr ArchiveRule kRuleCaseFoldCollision = "case_fold_collision";
inline constexpr ArchiveRule kRulePrefixConflict = "prefix_conflict";
inline constexpr ArchiveRule kRuleDuplicateName = "duplicate_name";
inline constexpr ArchiveRule kRuleRootLayout = "root_layout";

// "archive validation failed" or "archive validation failed: <entry>" (quoted); matches
// kErrArchiveInvalid.
struct ArchiveInvalidError {
  std::string rule;
  std::string entry;  // the refused entry's name as the archive holds it; empty for the whole
  std::string other;  // the entry it clashes with, where there is one
  std::string diagnostic;
  std::string Message() const;
};

// Copies at most one byte more than the archive-bytes cap from `in` to `out`; more than the cap is
// a CapExceededError "archive_bytes" whose `actual` is the count copied. Returns the count.
base::Result<int64_t> CopyBoundedArchive(ByteSink& out, ByteSource& in);

class Archive {
 public:
  // The top-level `dashboard.json`, read once and cached.
  base::Result<std::string> Manifest();
  // The findings of the manifest checker over `dashboard.json`; a read failure is the
  // error.
  base::Result<std::vector<Diagnostic>> ValidateManifest();
  // `runtime_version` when it is a JSON string, else "" (no shape check here).
  base::Result<std::string> DeclaredRuntimeVersion();
  // Every admitted entry's name as the archive holds it, directories included, in
  // archive order.
  std::vector<std::string> Names() const;
  // Writes every file entry below `dir` (existing names are never overwritten); the
  // first failure ends it, leaving what was written for the caller to remove.
  base::Error Extract(const std::string& dir);

 private:
  friend base::Result<std::shared_ptr<Archive>> OpenArchive(const RandomAccess& in, int64_t size);

 public:
  // One admitted entry (public for the admission helpers of archive.cpp only).
  struct Item {
    std::string name;      // cleaned
    std::string declared;  // as stored
    bool dir = false;
    ZipEntry zip;
  };

 private:
  Archive(const RandomAccess& in, std::vector<Item> items) : in_(in), items_(std::move(items)) {}
  base::Error copyEntry(const Item& item, ByteSink& out);
  base::Error extractOne(const base::RootedDir& root, const Item& item);

  const RandomAccess& in_;
  const std::vector<Item> items_;
  std::mutex mu_;
  StreamBudget budget_;         // guarded by mu_
  std::string manifest_;        // guarded by mu_
  bool manifest_read_ = false;  // guarded by mu_
};

// The naming rules of OpenArchive over entry names alone (a directory's name ends in
// "/"): the first refusal, an ArchiveInvalidError or the directory-count cap. An export
// checks the names it is about to write, so that what it writes can be imported.
base::Error AdmitNames(const std::vector<std::string>& names);

// Opens an archive of `size` bytes. `in` must outlive the Archive. Refusals: a
// CapExceededError for the size, the entry count or the directory count;
// kErrNotExportFile ("not a dashboard export file: reading the archive: %w") for what is
// no zip archive; "reading the archive: %w" for a failed read; ArchiveInvalidError for
// the content rules. The work is linear in the archive's size.
base::Result<std::shared_ptr<Archive>> OpenArchive(const RandomAccess& in, int64_t size);

}  // namespace qov::dashboard::artifact
