#include "dashboard/artifact/archive.h"

#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include <fmt/core.h>

#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/case_fold.h"

namespace qov::dashboard::artifact {

using base::Error;
using base::Fail;
using base::Quote;
using base::Result;

const base::Error kErrArchiveInvalid = Error::New("archive validation failed");

std::string ArchiveInvalidError::Message() const {
  if (entry.empty()) return kErrArchiveInvalid.Message();
  return fmt::format("{}: {}", kErrArchiveInvalid.Message(), Quote(entry));
}

namespace {

Error invalid(ArchiveRule rule, std::string entry, std::string other, std::string diagnostic) {
  return Error::Typed(ArchiveInvalidError{std::string(rule), std::move(entry), std::move(other),
                                          std::move(diagnostic)},
                      kErrArchiveInvalid);
}

Error rootLayout() {
  return invalid(kRuleRootLayout, "", "",
                 fmt::format("The archive has no regular-file {} entry at its top level. The "
                             "archive root of a dashboard artifact is the dashboard directory "
                             "itself, so its manifest sits at the top level.",
                             Quote(kManifestName)));
}

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

Result<int64_t> CopyBoundedArchive(ByteSink& out, ByteSource& in) {
  const int64_t limit = kMaxArchiveBytes + 1;
  int64_t copied = 0;
  char buf[32 * 1024];
  while (copied < limit) {
    size_t want = size_t(std::min<int64_t>(int64_t(sizeof buf), limit - copied));
    Result<size_t> n = in.Read(buf, want);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    if (Error err = out.Write(std::string_view(buf, *n))) return Fail(err);
    copied += int64_t(*n);
  }
  if (copied > kMaxArchiveBytes)
    return Fail(NewCapExceededError(kCapArchiveBytes, kMaxArchiveBytes, copied));
  return copied;
}

Result<std::shared_ptr<Archive>> OpenArchive(const RandomAccess& in, int64_t size) {
  if (size > kMaxArchiveBytes)
    return Fail(NewCapExceededError(kCapArchiveBytes, kMaxArchiveBytes, size));
  Result<std::vector<ZipEntry>> zip = ReadZipDirectory(in, uint64_t(size));
  if (!zip) return Fail(base::Wrap(zip.error(), "reading the archive"));
  if (int64_t(zip->size()) > kMaxEntries)
    return Fail(NewCapExceededError(kCapEntryCount, kMaxEntries, int64_t(zip->size())));

  // Sizes are checked when an entry is read, so a declared total over the budget could
  // never be extracted: refuse it now, before anything is staged.
  int64_t declared_total = 0;
  for (const ZipEntry& z : *zip) declared_total += int64_t(z.uncompressed_size);
  if (declared_total > kMaxDecompressedBytes)
    return Fail(NewCapExceededError(kCapDecompressedBytes, kMaxDecompressedBytes, declared_total));

  // Admission of every name, in archive order.
  std::vector<Archive::Item> items;
  items.reserve(zip->size());
  for (ZipEntry& z : *zip) {
    const std::string& declared = z.name;
    if (declared.find('\\') != std::string::npos)
      return Fail(invalid(kRuleBackslash, declared, "",
                          fmt::format("The archive entry {} contains a backslash. ZIP entry names "
                                      "use {} as their only separator, so this name is malformed "
                                      "by the format's own definition and the archive would not "
                                      "extract identically on every platform.",
                                      Quote(declared), Quote("/"))));
    if (declared.starts_with("/") ||
        (declared.size() >= 2 && declared[1] == ':' && isAsciiLetter(declared[0])))
      return Fail(invalid(kRuleAbsolutePath, declared, "",
                          fmt::format("The archive entry {} is an absolute path. Every entry in a "
                                      "dashboard artifact is relative to the archive root.",
                                      Quote(declared))));
    std::string_view trimmed = declared;
    if (trimmed.ends_with("/")) trimmed.remove_suffix(1);
    for (size_t at = 0;;) {
      size_t slash = trimmed.find('/', at);
      if (trimmed.substr(at, slash == std::string_view::npos ? trimmed.npos : slash - at) == "..")
        return Fail(invalid(kRuleParentSegment, declared, "",
                            fmt::format("The archive entry {} contains a {} segment. Every entry "
                                        "in a dashboard artifact is relative to the archive root "
                                        "and none reaches above it.",
                                        Quote(declared), Quote(".."))));
      if (slash == std::string_view::npos) break;
      at = slash + 1;
    }
    std::string cleaned = base::CleanPath(trimmed);
    if (cleaned == ".")
      return Fail(invalid(kRuleMalformedName, declared, "",
                          fmt::format("The archive entry {} names no file. Every entry in a "
                                      "dashboard artifact names a file or a directory below the "
                                      "archive root.",
                                      Quote(declared))));
    uint32_t mode = z.Mode();
    bool dir = declared.ends_with("/") || S_ISDIR(mode);
    if (!dir && (mode & S_IFMT) != 0 && !S_ISREG(mode))
      return Fail(invalid(kRuleNonRegular, declared, "",
                          fmt::format("The archive entry {} is not a regular file. A dashboard "
                                      "artifact carries regular files only, so a symlink or a "
                                      "device entry is refused rather than followed.",
                                      Quote(declared))));
    items.push_back(Archive::Item{std::move(cleaned), declared, dir, std::move(z)});
  }

  // Collisions: one name, one kind, one spelling per fold key.
  enum class Kind { kFile, kDir };
  struct Fold {
    std::string path;
    std::string entry;
  };
  std::map<std::string, std::string> names;  // cleaned name -> declared
  std::map<std::string, Kind> kinds;
  std::map<std::string, Fold> folds;
  for (const Archive::Item& item : items) {
    for (size_t at = 0;;) {
      size_t slash = item.name.find('/', at);
      std::string path = item.name.substr(0, slash);
      bool whole = slash == std::string::npos;
      Kind kind = whole && !item.dir ? Kind::kFile : Kind::kDir;
      auto known = kinds.find(path);
      if (known == kinds.end()) {
        kinds.emplace(path, kind);
        std::string key = base::SimpleFoldKey(path);
        auto fold = folds.find(key);
        if (fold != folds.end())
          return Fail(invalid(
              kRuleCaseFoldCollision, item.declared, fold->second.entry,
              fmt::format("The archive entry {} collides with {}: the paths {} and {} differ only "
                          "by letter case. On a case-insensitive filesystem one would be "
                          "extracted over the other, so the archive would not extract to the same "
                          "content on every platform.",
                          Quote(item.declared), Quote(fold->second.entry), Quote(fold->second.path),
                          Quote(path))));
        folds.emplace(std::move(key), Fold{path, item.declared});
      } else if (known->second != kind) {
        auto named = names.find(path);
        std::string entry = named != names.end() ? named->second : path;
        return Fail(invalid(kRulePrefixConflict, entry, item.declared,
                            fmt::format("The archive uses {} as a regular file and as a directory "
                                        "holding {}. A name is one or the other, so the "
                                        "extraction order would decide what the artifact "
                                        "contains.",
                                        Quote(path), Quote(item.declared))));
      }
      if (whole) break;
      at = slash + 1;
    }
    auto seen = names.find(item.name);
    if (seen != names.end())
      return Fail(
          invalid(kRuleDuplicateName, item.declared, seen->second,
                  fmt::format("The archive entries {} and {} denote the same name, {}. "
                              "Each name in a dashboard artifact appears once, so which "
                              "of the two the import would read is undecided.",
                              Quote(seen->second), Quote(item.declared), Quote(item.name))));
    names.emplace(item.name, item.declared);
  }

  bool has_manifest = false;
  for (const Archive::Item& item : items)
    has_manifest = has_manifest || (!item.dir && item.name == kManifestName);
  if (!has_manifest) return Fail(rootLayout());
  return std::shared_ptr<Archive>(new Archive(in, std::move(items)));
}

Error Archive::copyEntry(const Item& item, ByteSink& out) {
  BudgetedSink sink(budget_, out);
  Error err = CopyZipEntry(in_, item.zip, sink);
  if (!err) return {};
  // Failures before any byte is read name the entry; the rest (the budget, checksums)
  // travel unchanged.
  if (base::Is(err, kErrZipUnsupportedEntry))
    return base::Wrapf(err, "opening archive entry {}", Quote(item.declared));
  return err;
}

Result<std::string> Archive::Manifest() {
  std::lock_guard lock(mu_);
  if (manifest_read_) return manifest_;
  for (const Item& item : items_) {
    if (item.dir || item.name != kManifestName) continue;
    std::string bytes;
    StringSink sink(bytes);
    if (Error err = copyEntry(item, sink)) return Fail(err);
    manifest_ = std::move(bytes);
    manifest_read_ = true;
    return manifest_;
  }
  return Fail(rootLayout());
}

Result<std::vector<Diagnostic>> Archive::ValidateManifest() {
  Result<std::string> bytes = Manifest();
  if (!bytes) return Fail(bytes.error());
  return Validate(*bytes);
}

Result<std::string> Archive::DeclaredRuntimeVersion() {
  Result<std::string> bytes = Manifest();
  if (!bytes) return Fail(bytes.error());
  if (base::json::Validate(*bytes) || base::json::KindOf(*bytes) != base::json::Kind::kObject)
    return std::string();
  std::optional<std::string_view> raw = base::json::Member(*bytes, "runtime_version");
  if (!raw) return std::string();
  return base::json::AsString(*raw).value_or("");
}

std::vector<std::string> Archive::Names() const {
  std::vector<std::string> out;
  out.reserve(items_.size());
  for (const Item& item : items_) out.push_back(item.declared);
  return out;
}

Error Archive::extractOne(const base::RootedDir& root, const Item& item) {
  Result<base::UniqueFd> fd = root.CreateExclusive(item.name, 0644);
  if (!fd) return base::Wrapf(fd.error(), "creating {}", Quote(item.name));
  FdSink sink(fd->Get());
  Error err = copyEntry(item, sink);
  if (!err) err = sink.Flush();
  if (err) {
    fd->Reset();
    (void)root.Remove(item.name);  // the copy's failure is the one to report
    return err;
  }
  if (::close(fd->Release()) != 0) return base::PathError("close", item.name, errno);
  return {};
}

Error Archive::Extract(const std::string& dir) {
  std::lock_guard lock(mu_);
  Result<base::RootedDir> root = base::RootedDir::Open(dir);
  if (!root) return base::Wrap(root.error(), "opening the extraction root");
  Error result;
  for (const Item& item : items_) {
    if (item.dir) continue;  // empty directories are not recreated
    std::string parent = base::DirName(item.name);
    if (parent != ".") {
      if (Error err = root->MkdirAll(parent, 0755)) {
        result = base::Wrapf(err, "creating directory {}", Quote(parent));
        break;
      }
    }
    if (Error err = extractOne(*root, item)) {
      result = err;
      break;
    }
  }
  (void)root->Close();  // a read-only handle: nothing to lose on close
  return result;
}

}  // namespace qov::dashboard::artifact
