#include "dashboard/artifact/archive.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <unordered_map>

#include <fmt/core.h>

#include "base/case_fold.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"

namespace qov::dashboard::artifact {

using base::Error;
using base::Fail;
using base::Quote;
using base::Result;

const base::Error kErrArchiveInvalid = Error::New("archive validation failed");
const base::Error kErrNotExportFile = Error::New("not a dashboard export file");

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

namespace {

// The first character of `name` that no entry name may hold, as a code point: the C0
// controls (NUL included), DEL, the C1 controls, the line and paragraph separators, and
// the characters that change the direction of the text around them. Such a name could be
// cut short where the system reads it (at a NUL), or break lines, drive a terminal or
// reorder what the review shows. Bytes that are not UTF-8 pass; the review quotes them.
std::optional<char32_t> forbiddenCharacter(std::string_view name) {
  for (size_t i = 0; i < name.size(); ++i) {
    const auto b = static_cast<unsigned char>(name[i]);
    if (b < 0x20 || b == 0x7f) return b;
    if (b == 0xc2 && i + 1 < name.size()) {
      const auto c = static_cast<unsigned char>(name[i + 1]);
      if (c >= 0x80 && c <= 0x9f) return c;  // U+0080..U+009F
    } else if (b == 0xd8 && i + 1 < name.size() &&
               static_cast<unsigned char>(name[i + 1]) == 0x9c) {
      return 0x061c;  // ARABIC LETTER MARK
    } else if (b == 0xe2 && i + 2 < name.size()) {
      const auto c = static_cast<unsigned char>(name[i + 1]);
      const auto d = static_cast<unsigned char>(name[i + 2]);
      const char32_t cp = 0x2000 + ((c & 0x3f) << 6) + (d & 0x3f);
      if ((c & 0xc0) == 0x80 && (d & 0xc0) == 0x80 &&
          (cp == 0x200e || cp == 0x200f || cp == 0x2028 || cp == 0x2029 ||
           (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069)))
        return cp;
    }
  }
  return std::nullopt;
}

// The checks of one entry's name and mode, in order; the first that fails refuses it.
Result<Archive::Item> admitEntry(ZipEntry& z) {
  const std::string& declared = z.name;
  if (std::optional<char32_t> cp = forbiddenCharacter(declared))
    return Fail(invalid(kRuleControlCharacter, declared, "",
                        fmt::format("The archive entry {} contains the character U+{:04X}, a "
                                    "control, line-break or text-direction character. A file name "
                                    "in a "
                                    "dashboard artifact holds none: such a character can cut "
                                    "the name short where it is written or change how the name "
                                    "reads in the review.",
                                    Quote(declared), static_cast<uint32_t>(*cp))));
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
  // Depth and segment length bound what one name costs to check and to create.
  int64_t depth = 1;
  size_t longest = 0;
  for (size_t at = 0;;) {
    size_t slash = cleaned.find('/', at);
    longest = std::max(longest, (slash == std::string::npos ? cleaned.size() : slash) - at);
    if (slash == std::string::npos) break;
    ++depth;
    at = slash + 1;
  }
  if (depth > kMaxNameDepth)
    return Fail(invalid(kRuleTooDeep, declared, "",
                        fmt::format("The archive entry {} is {} names deep, more than the {} a "
                                    "dashboard artifact may nest. Every entry in a dashboard "
                                    "artifact sits at most {} directories below the archive "
                                    "root.",
                                    Quote(declared), depth, kMaxNameDepth, kMaxNameDepth - 1)));
  if (longest > kMaxSegmentBytes)
    return Fail(invalid(kRuleNameTooLong, declared, "",
                        fmt::format("The archive entry {} has a file or directory name of {} "
                                    "bytes, more than the {} bytes a file system allows, so it "
                                    "could not be extracted.",
                                    Quote(declared), longest, kMaxSegmentBytes)));
  uint32_t mode = z.Mode();
  bool dir = declared.ends_with("/") || S_ISDIR(mode);
  if (!dir && (mode & S_IFMT) != 0 && !S_ISREG(mode))
    return Fail(invalid(kRuleNonRegular, declared, "",
                        fmt::format("The archive entry {} is not a regular file. A dashboard "
                                    "artifact carries regular files only, so a symlink or a "
                                    "device entry is refused rather than followed.",
                                    Quote(declared))));
  std::string kept = declared;
  return Archive::Item{std::move(cleaned), std::move(kept), dir, std::move(z)};
}

// The paths that the admitted names make, as a tree of segments: one node per distinct
// path, whatever number of names share it, so the check is linear in the names' bytes.
// A second tree keyed by the folded segments finds two spellings of one path.
class pathTree {
 public:
  explicit pathTree(const std::vector<Archive::Item>& items) : items_(items) {}

  // The collision rules for items_[index], in order: every leading path gets one kind and
  // one spelling per fold key, then the whole name must be new.
  Error Admit(size_t index) {
    const Archive::Item& item = items_[index];
    const std::string& name = item.name;
    int parent = -1, fold_parent = -1;
    for (size_t at = 0;;) {
      const size_t slash = name.find('/', at);
      const bool whole = slash == std::string::npos;
      const size_t end = whole ? name.size() : slash;
      const std::string_view segment = std::string_view(name).substr(at, end - at);
      const Kind kind = whole && !item.dir ? Kind::kFile : Kind::kDir;
      auto [spelled, fresh] = spellings_.try_emplace(spellKey{parent, segment}, int(nodes_.size()));
      if (fresh) {
        if (kind == Kind::kDir && ++dirs_ > kMaxDirectories)
          return NewCapExceededError(kCapDirectoryCount, kMaxDirectories, dirs_);
        auto [folded, unseen] = folds_.try_emplace(
            foldKey{fold_parent, base::SimpleFoldKey(segment)}, int(nodes_.size()));
        if (!unseen) {
          const node& earlier = nodes_[size_t(folded->second)];
          const std::string& earlier_entry = items_[earlier.item].declared;
          const std::string path = name.substr(0, end);
          return invalid(
              kRuleCaseFoldCollision, item.declared, earlier_entry,
              fmt::format("The archive entry {} collides with {}: the paths {} and {} differ only "
                          "by letter case. On a case-insensitive filesystem one would be "
                          "extracted over the other, so the archive would not extract to the same "
                          "content on every platform.",
                          Quote(item.declared), Quote(earlier_entry), Quote(pathOf(earlier)),
                          Quote(path)));
        }
        nodes_.push_back(node{kind, index, end, folded->second, -1});
      } else if (nodes_[size_t(spelled->second)].kind != kind) {
        const node& known = nodes_[size_t(spelled->second)];
        const std::string path = name.substr(0, end);
        const std::string entry =
            known.named_by >= 0 ? items_[size_t(known.named_by)].declared : path;
        return invalid(kRulePrefixConflict, entry, item.declared,
                       fmt::format("The archive uses {} as a regular file and as a directory "
                                   "holding {}. A name is one or the other, so the extraction "
                                   "order would decide what the artifact contains.",
                                   Quote(path), Quote(item.declared)));
      }
      parent = spelled->second;
      fold_parent = nodes_[size_t(parent)].fold;
      if (whole) break;
      at = slash + 1;
    }
    node& named = nodes_[size_t(parent)];
    if (named.named_by >= 0) {
      const Archive::Item& seen = items_[size_t(named.named_by)];
      return invalid(kRuleDuplicateName, item.declared, seen.declared,
                     fmt::format("The archive entries {} and {} denote the same name, {}. Each "
                                 "name in a dashboard artifact appears once, so which of the two "
                                 "the import would read is undecided.",
                                 Quote(seen.declared), Quote(item.declared), Quote(item.name)));
    }
    named.named_by = int(index);
    return {};
  }

 private:
  enum class Kind { kFile, kDir };
  struct node {
    Kind kind;
    size_t item;  // the entry that first made the path: items_[item].name up to `end`
    size_t end;
    int fold;           // the node of its folded spelling
    int named_by = -1;  // the entry whose whole name is this path
  };
  struct spellKey {
    int parent;
    std::string_view segment;  // into an item's name
    bool operator==(const spellKey&) const = default;
  };
  struct foldKey {
    int parent;
    std::string segment;
    bool operator==(const foldKey&) const = default;
  };
  struct keyHash {
    size_t operator()(const spellKey& k) const {
      return std::hash<std::string_view>()(k.segment) * 31 + size_t(k.parent);
    }
    size_t operator()(const foldKey& k) const {
      return std::hash<std::string_view>()(k.segment) * 31 + size_t(k.parent);
    }
  };

  std::string pathOf(const node& n) const { return items_[n.item].name.substr(0, n.end); }

  const std::vector<Archive::Item>& items_;
  std::vector<node> nodes_;
  std::unordered_map<spellKey, int, keyHash> spellings_;
  std::unordered_map<foldKey, int, keyHash> folds_;
  int64_t dirs_ = 0;
};

// Admission of every name, in archive order, then the collisions: one name, one kind,
// one spelling per fold key, and the directories the names make within their cap.
Result<std::vector<Archive::Item>> admitAll(std::vector<ZipEntry>& zip) {
  std::vector<Archive::Item> items;
  items.reserve(zip.size());
  for (ZipEntry& z : zip) {
    Result<Archive::Item> item = admitEntry(z);
    if (!item) return Fail(item.error());
    items.push_back(std::move(*item));
  }
  pathTree tree(items);
  for (size_t i = 0; i < items.size(); ++i)
    if (Error err = tree.Admit(i)) return Fail(err);
  return items;
}

}  // namespace

Error AdmitNames(const std::vector<std::string>& names) {
  std::vector<ZipEntry> zip(names.size());
  for (size_t i = 0; i < names.size(); ++i) zip[i].name = names[i];
  Result<std::vector<Archive::Item>> items = admitAll(zip);
  return items ? Error{} : items.error();
}

Result<std::shared_ptr<Archive>> OpenArchive(const RandomAccess& in, int64_t size) {
  if (size > kMaxArchiveBytes)
    return Fail(NewCapExceededError(kCapArchiveBytes, kMaxArchiveBytes, size));
  Result<std::vector<ZipEntry>> zip = ReadZipDirectory(in, uint64_t(size), uint64_t(kMaxEntries));
  if (!zip) {
    // What is no zip archive at all is the sender's fault, a failed read is not.
    if (base::Is(zip.error(), kErrZipFormat))
      return Fail(Error::WithCauses(fmt::format("{}: reading the archive: {}",
                                                kErrNotExportFile.Message(), zip.error().Message()),
                                    {kErrNotExportFile, zip.error()}));
    if (const auto* count = base::As<ZipEntryCount>(zip.error()))
      return Fail(NewCapExceededError(kCapEntryCount, kMaxEntries, int64_t(count->count)));
    return Fail(base::Wrap(zip.error(), "reading the archive"));
  }
  if (int64_t(zip->size()) > kMaxEntries)
    return Fail(NewCapExceededError(kCapEntryCount, kMaxEntries, int64_t(zip->size())));

  // Sizes are checked when an entry is read, so a declared total over the budget could
  // never be extracted: refuse it now, before anything is staged.
  int64_t declared_total = 0;
  for (const ZipEntry& z : *zip) declared_total += int64_t(z.uncompressed_size);
  if (declared_total > kMaxDecompressedBytes)
    return Fail(NewCapExceededError(kCapDecompressedBytes, kMaxDecompressedBytes, declared_total));

  Result<std::vector<Archive::Item>> items_admitted = admitAll(*zip);
  if (!items_admitted) return Fail(items_admitted.error());
  std::vector<Archive::Item> items = std::move(*items_admitted);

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
  // travel unchanged, a fault of the archive's bytes marked as the sender's.
  if (base::Is(err, kErrZipUnsupportedEntry))
    err = base::Wrapf(err, "opening archive entry {}", Quote(item.declared));
  if (base::Is(err, kErrZipFormat))
    return Error::WithCauses(fmt::format("{}: {}", kErrNotExportFile.Message(), err.Message()),
                             {kErrNotExportFile, err});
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
