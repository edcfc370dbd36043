/*
 * Creates component files in the shared pool and lists them together with the built-in catalogue,
 * adding one dashboard's own files when asked. Creation does its disk work in a write section of
 * the store, and a listing reads directories in a plain section. Each file becomes a row whose
 * metadata comes from its doc block or, failing that, from its export line; then shadowed pool
 * files are dropped, the query is applied and the rows are sorted. While a directory is read, a
 * file that cannot be read is logged and skipped, but a directory that cannot be read fails the
 * listing.
 */
#include "dashboard/components.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <map>

#include "base/check.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/format.h"
#include "dashboard/builtins.h"

namespace qov::dashboard {

const Error kErrComponentExists = Error::New("component already exists");

namespace {

constexpr std::string_view kWhitespace = " \t\n\r\f\v";
constexpr std::string_view kDashboardRoot = "dashboard";
constexpr std::string_view kPoolRoot = "pool";

std::string_view trim(std::string_view s) {
  size_t b = s.find_first_not_of(kWhitespace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kWhitespace);
  return s.substr(b, e - b + 1);
}

bool dropPrefix(std::string_view& s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

// The lines are views into `s`, which must outlive them. Empty text gives one empty line, and a
// final line feed is followed by one.
std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(s.substr(start));
      return lines;
    }
    lines.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

// "<sentinel>: <text>", classifiable as the sentinel.
Error detail(const Error& sentinel, std::string_view text) {
  return Error::WithCause(sentinel.Message() + ": " + std::string(text), sentinel);
}

Error named(const Error& sentinel, std::string_view name) {
  return detail(sentinel, base::Quote(name));
}

bool isNotExist(const Error& err) { return base::Errno(err) == ENOENT; }

// True when `err` says the path is missing and a fresh look agrees: the directory was
// never created, so a read of it is an empty one.
bool dirNotCreatedYet(const std::string& dir, const Error& err) {
  if (!isNotExist(err)) return false;
  struct stat st;
  // Asks again because the directory may have appeared since the failed call; the old error then
  // stands instead of passing for an empty directory.
  return ::stat(dir.c_str(), &st) != 0 && errno == ENOENT;
}

// No error means that something has this name. A dangling link counts too, because lstat looks at
// the link itself.
Error lstatPath(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return base::PathError("lstat", path, errno);
  return {};
}

// The directory itself, not a link to one.
Result<base::UniqueFd> openDirNoFollow(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::PathError("open", dir, errno));
  return base::UniqueFd(fd);
}

// The whole content of a regular file, opened without following a final link and
// without blocking on a FIFO. `dir_fd` < 0: `name` is a path.
Result<std::string> readRegularFile(int dir_fd, const std::string& name, const std::string& shown) {
  int fd = dir_fd >= 0
               ? ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
               : ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::PathError("open", shown, errno));
  base::UniqueFd file(fd);
  struct stat st;
  // Checks the opened descriptor, not the name, so the file tested is the one read even if the
  // name is replaced meanwhile.
  if (::fstat(file.Get(), &st) != 0) return base::Fail(base::PathError("stat", shown, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(base::Errorf("open {}: not a regular file", shown));
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(file.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::PathError("read", shown, errno));
    }
    if (n == 0) return text;
    text.append(buf, static_cast<size_t>(n));
  }
}

// A component file: not a directory, extension exactly ".jsx".
bool isComponentFile(const DirEntry& e) {
  if (e.type == DirEntry::Type::kDir) return false;
  // Only the part from the last dot counts: `Card.test.jsx` passes, `Card.JSX` and `Card.jsx.bak`
  // do not.
  size_t dot = e.name.rfind('.');
  return dot != std::string::npos && e.name.compare(dot, std::string::npos, ".jsx") == 0;
}

std::string propName(std::string_view prop) {
  size_t colon = prop.find(':');
  return std::string(trim(colon == std::string_view::npos ? prop : prop.substr(0, colon)));
}

// Made once and kept for the life of the process. newlocale returns 0 when the system lacks this
// locale, and ToLowerUnicode then folds ASCII only.
locale_t utf8Locale() {
  static const locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes one UTF-8 sequence at `i`; its length, or 0 when the bytes are not UTF-8.
size_t decodeUtf8(std::string_view s, size_t i, uint32_t& cp) {
  auto cont = [&](size_t k) {
    return i + k < s.size() && (static_cast<uint8_t>(s[i + k]) & 0xC0) == 0x80;
  };
  uint8_t b = static_cast<uint8_t>(s[i]);
  // A lead byte of C0 or C1 could only spell an ASCII character in two bytes, which UTF-8 forbids,
  // so the range starts at C2. C3 84 gives 3 << 6 | 4 = 0xC4.
  if (b >= 0xC2 && b <= 0xDF && cont(1)) {
    cp = ((b & 0x1Fu) << 6) | (static_cast<uint8_t>(s[i + 1]) & 0x3Fu);
    return 2;
  }
  if (b >= 0xE0 && b <= 0xEF && cont(1) && cont(2)) {
    cp = ((b & 0x0Fu) << 12) | ((static_cast<uint8_t>(s[i + 1]) & 0x3Fu) << 6) |
         (static_cast<uint8_t>(s[i + 2]) & 0x3Fu);
    // Refuses overlong forms and surrogates: E0 80 80 decodes to 0, below 0x800, and ED A0 80 to
    // 0xD800.
    return cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF) ? 3 : 0;
  }
  if (b >= 0xF0 && b <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    cp = ((b & 0x07u) << 18) | ((static_cast<uint8_t>(s[i + 1]) & 0x3Fu) << 12) |
         ((static_cast<uint8_t>(s[i + 2]) & 0x3Fu) << 6) | (static_cast<uint8_t>(s[i + 3]) & 0x3Fu);
    return cp >= 0x10000 && cp <= 0x10FFFF ? 4 : 0;
  }
  return 0;
}

bool contains(std::string_view haystack_lower, std::string_view needle_lower) {
  return haystack_lower.find(needle_lower) != std::string_view::npos;
}

}  // namespace

// Folds one code point at a time, so the byte length may change and an offset in the result need
// not fit the input. Both sides of a search must go through it before `contains` compares them.
std::string ToLowerUnicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  locale_t loc = utf8Locale();
  for (size_t i = 0; i < text.size();) {
    uint8_t b = static_cast<uint8_t>(text[i]);
    if (b < 0x80) {
      out += (b >= 'A' && b <= 'Z') ? static_cast<char>(b + ('a' - 'A')) : static_cast<char>(b);
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t n = decodeUtf8(text, i, cp);
    // A byte that starts no valid sequence is copied as it is and the scan moves on by one, so
    // damaged text remains searchable and the loop still ends.
    if (n == 0) {
      out += text[i++];
      continue;
    }
    if (loc != static_cast<locale_t>(0))
      cp = static_cast<uint32_t>(::towlower_l(static_cast<wint_t>(cp), loc));
    appendUtf8(out, cp);
    i += n;
  }
  return out;
}

JSDoc parseJSDoc(std::string_view text) {
  JSDoc doc;
  size_t start = text.find("/**");
  if (start == std::string_view::npos) return doc;
  size_t end = text.find("*/", start);
  if (end == std::string_view::npos) return doc;
  for (std::string_view line : splitLines(text.substr(start, end + 2 - start))) {
    line = trim(line);
    // Strips the opening marker or the leading star: ` * @props size: string` is trimmed, loses
    // `*`, is trimmed again and adds `size: string`.
    dropPrefix(line, "/**");
    dropPrefix(line, "*");
    dropPrefix(line, " *");
    line = trim(line);
    if (dropPrefix(line, "@description ")) {
      doc.description = std::string(line);
    } else if (dropPrefix(line, "@props ")) {
      std::string_view prop = trim(line);
      if (!prop.empty()) {
        if (!doc.props) doc.props.emplace();
        doc.props->emplace_back(prop);
      }
    }
  }
  return doc;
}

FallbackMetadata extractFallbackMetadata(std::string_view text) {
  FallbackMetadata meta;
  std::optional<ExportFunctionMatch> match = FindExportFunction(text);
  if (!match) return meta;
  meta.name = match->name;
  if (match->offset == 0) return meta;
  std::string_view before = text.substr(0, match->offset);
  // Drops the blank space before the export, so empty lines between it and the comment do not cut
  // the comment off.
  size_t keep = before.find_last_not_of(" \t\n");
  before = keep == std::string_view::npos ? std::string_view() : before.substr(0, keep + 1);
  std::vector<std::string_view> lines = splitLines(before);
  std::vector<std::string_view> taken;
  // Walks upwards from the export and stops at the first line that is not a `//` comment, hence
  // the reverse afterwards. `// CPU load` above `// per core` gives `CPU load per core`.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view line = trim(*it);
    if (!dropPrefix(line, "//")) break;
    taken.push_back(trim(line));
  }
  std::reverse(taken.begin(), taken.end());
  for (size_t i = 0; i < taken.size(); ++i) {
    if (i) meta.description += ' ';
    meta.description += taken[i];
  }
  return meta;
}

// Keeps the rows in their order. The short fields are tried first, and a file component's text is
// read from disk only when none of them match; a file that cannot be read then counts as no match,
// not as an error.
std::vector<Component> filterComponents(const std::vector<Component>& list,
                                        std::string_view query) {
  std::string q = ToLowerUnicode(query);
  std::vector<Component> kept;
  for (const Component& c : list) {
    bool match = contains(ToLowerUnicode(c.name), q) ||
                 contains(ToLowerUnicode(c.description), q) ||
                 std::any_of(c.props.begin(), c.props.end(),
                             [&](const std::string& p) { return contains(ToLowerUnicode(p), q); });
    if (!match) {
      if (!c.source_code.empty()) {
        match = contains(ToLowerUnicode(c.source_code), q);
      } else if (!c.file_path.empty()) {
        Result<std::string> text = readRegularFile(-1, c.file_path, c.file_path);
        match = text && contains(ToLowerUnicode(*text), q);
      }
    }
    if (match) kept.push_back(c);
  }
  return kept;
}

// Built-ins come first, and each group is in byte order of its names. The sort is stable, so among
// user rows of equal name a dashboard's own stays before the pool's, as ListComponents adds them
// in that order.
void sortComponents(std::vector<Component>& list) {
  std::stable_sort(list.begin(), list.end(), [](const Component& a, const Component& b) {
    if (a.source == b.source) return a.name < b.name;
    return a.source == kSourceBuiltin;
  });
}

std::vector<Component> builtinListing(std::string_view query) {
  std::vector<Component> rows = BuiltinComponents();
  if (!query.empty()) rows = filterComponents(rows, query);
  sortComponents(rows);
  return rows;
}

// The doc block uses the tags that parseJSDoc reads. Props keep their full text there, while the
// parameter list takes only names: `status: string` and `label` give `({ status, label })`, and no
// props give `()`.
std::string ComponentTemplate(std::string_view name, std::string_view description,
                              const std::vector<std::string>& props) {
  std::string params;
  if (!props.empty()) {
    params = "{ ";
    for (size_t i = 0; i < props.size(); ++i) {
      if (i) params += ", ";
      params += propName(props[i]);
    }
    params += " }";
  }
  std::string out;
  out += "/**\n";
  out += " * @component " + std::string(name) + "\n";
  out += " * @description " + std::string(description) + "\n";
  for (const std::string& p : props) out += " * @props " + p + "\n";
  out += " */\n";
  out += "export default function " + std::string(name) + "(" + params + ") {\n";
  out += "  return (\n";
  out += "    <div>\n";
  out += "      {/* TODO: implement " + std::string(name) + " */}\n";
  out += "    </div>\n";
  out += "  );\n";
  out += "}\n";
  return out;
}

Components::Components(ComponentsOptions options) : opts_(std::move(options)) {
  QOV_CHECK(opts_.sections != nullptr, "dashboard: components need the store's sections");
  if (!opts_.dir_reader) opts_.dir_reader = ReadDirSorted;
  if (!opts_.fsync_dir) opts_.fsync_dir = base::SyncDir;
}

Result<Component> Components::CreateComponent(const base::Context& ctx, std::string_view name,
                                              std::string_view description,
                                              const std::vector<std::string>& props) {
  if (name.empty()) return base::Fail(detail(kErrValidation, "component name must not be empty"));
  // The pattern admits no dot or slash, so the file name built from it stays inside the pool.
  if (!IsComponentName(name)) {
    return base::Fail(detail(kErrValidation,
                             fmt::format("component name {} must be PascalCase (e.g., StatusBadge)",
                                         base::Quote(name))));
  }
  const std::string& pool = opts_.components_dir;
  const std::string file_name = std::string(name) + ".jsx";
  const std::string target = base::JoinPath({pool, file_name});
  Error err = opts_.sections->WithWriteSection(ctx, [&]() -> Error {
    // Success of lstat means the name is taken. Any failure falls through, and the exclusive
    // create below gives the final answer.
    if (!lstatPath(target)) return named(kErrComponentExists, name);
    if (Error e = base::MkdirAll(pool, 0750)) return base::Wrap(e, "creating component directory");
    // Created through the pool directory itself and never over an existing entry, so
    // neither a linked pool nor a dangling link in it can place the file elsewhere.
    Result<base::UniqueFd> dir = openDirNoFollow(pool);
    if (!dir) return base::Wrap(dir.error(), "writing component file");
    int fd = ::openat(dir->Get(), file_name.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      // Something took the name after the lstat above, so the caller gets the same error as for a
      // component found there.
      if (errno == EEXIST) return named(kErrComponentExists, name);
      return base::Wrap(base::PathError("open", target, errno), "writing component file");
    }
    base::UniqueFd file(fd);
    if (int code = base::WriteAll(file.Get(), ComponentTemplate(name, description, props)))
      return base::Wrap(base::PathError("write", target, code), "writing component file");
    // Release gives up the descriptor so that the destructor does not close it a second time, and
    // closing by hand lets a late write error reach the caller.
    if (::close(file.Release()) != 0)
      return base::Wrap(base::PathError("close", target, errno), "writing component file");
    return opts_.fsync_dir(pool);
  });
  if (err) return base::Fail(err);
  return Component{
      .name = std::string(name),
      .description = std::string(description),
      .props = props,
      .source = std::string(kSourceUser),
      .import_path = "@components/" + std::string(name),
      .file_path = target,
      .source_code = {},
      .resolved_root = {},
      .shadowed_path = {},
  };
}

Result<std::vector<Components::ComponentFile>> Components::readComponentDirLocked(
    const std::string& dir) {
  std::vector<ComponentFile> files;
  Result<base::UniqueFd> dir_fd = openDirNoFollow(dir);
  if (!dir_fd) {
    if (dirNotCreatedYet(dir, dir_fd.error())) return files;
    return base::Fail(dir_fd.error());
  }
  Result<std::vector<DirEntry>> entries = opts_.dir_reader(dir);
  if (!entries) {
    if (dirNotCreatedYet(dir, entries.error())) return files;
    return base::Fail(entries.error());
  }
  for (const DirEntry& e : *entries) {
    if (!isComponentFile(e)) continue;
    // The file name without the four bytes of `.jsx`. It is kept beside the row because the listed
    // name may come from the export line, while shadowing compares file names.
    std::string base = e.name.substr(0, e.name.size() - 4);
    std::string path = base::JoinPath({dir, e.name});
    Result<std::string> text = readRegularFile(dir_fd->Get(), e.name, path);
    if (!text) {
      opts_.logger.Warn("skipping unreadable component file", logging::String("file", e.name),
                        logging::Err(text.error()));
      continue;
    }
    JSDoc doc = parseJSDoc(*text);
    std::string name = base;
    std::string description = doc.description;
    // Falls back only when the block gave neither a description nor props. A file from
    // ComponentTemplate with both left empty lands here too: its bare `@description` line matches
    // nothing once trimmed, and the export line supplies the name.
    if (doc.description.empty() && !doc.props) {
      FallbackMetadata fb = extractFallbackMetadata(*text);
      if (!fb.name.empty()) name = fb.name;
      description = fb.description;
    }
    Component c{
        .name = name,
        .description = std::move(description),
        .props = doc.props.value_or(std::vector<std::string>{}),
        .source = std::string(kSourceUser),
        .import_path = "@components/" + name,
        .file_path = std::move(path),
        .source_code = {},
        .resolved_root = {},
        .shadowed_path = {},
    };
    files.push_back(ComponentFile{std::move(base), std::move(c)});
  }
  return files;
}

Result<std::vector<Component>> Components::ListComponents(const base::Context& ctx,
                                                          std::string_view query,
                                                          std::string_view dashboard) {
  const bool named_dashboard = !dashboard.empty();
  const std::string dash_dir =
      named_dashboard ? base::JoinPath({opts_.dashboards_dir, dashboard}) : std::string();
  if (named_dashboard) {
    if (Error err = validateSlug(dashboard)) return base::Fail(err);
    if (Error err = lstatPath(dash_dir); err && dirNotCreatedYet(dash_dir, err))
      return base::Fail(named(kErrNotFound, dashboard));
  } else if (Error err = lstatPath(opts_.components_dir);
             err && dirNotCreatedYet(opts_.components_dir, err)) {
    // Without a pool there are no file components, so the catalogue answers alone and no section
    // is entered.
    return builtinListing(query);
  }

  std::vector<Component> list = BuiltinComponents();
  Error err = opts_.sections->WithSection(ctx, [&]() -> Error {
    std::map<std::string, size_t> local;  // base -> place in `list`
    if (named_dashboard) {
      // The check above ran outside the section and looked only at the directory; one without this
      // file is reported as not found too.
      if (Error e = lstatPath(base::JoinPath({dash_dir, "dashboard.json"}))) {
        if (isNotExist(e)) return named(kErrNotFound, dashboard);
        return base::Wrap(e, "checking dashboard metadata");
      }
      auto own = readComponentDirLocked(base::JoinPath({dash_dir, "components"}));
      if (!own) return base::Wrap(own.error(), "reading dashboard component directory");
      for (ComponentFile& f : *own) {
        f.component.resolved_root = kDashboardRoot;
        local.emplace(f.base, list.size());
        list.push_back(std::move(f.component));
      }
    }
    auto pool = readComponentDirLocked(opts_.components_dir);
    if (!pool) return base::Wrap(pool.error(), "reading component directory");
    for (ComponentFile& f : *pool) {
      // A dashboard file hides the pool file of the same file name: with `Card.jsx` in both, only
      // the dashboard's row is listed and its shadowed_path names the pool file. The dashboard's
      // directory has to be read first so that `local` is complete here.
      if (auto hit = local.find(f.base); hit != local.end()) {
        list[hit->second].shadowed_path = f.component.file_path;
        continue;
      }
      if (named_dashboard) f.component.resolved_root = kPoolRoot;
      list.push_back(std::move(f.component));
    }
    // Filtering stays in the section because it may read component files again, and comes after
    // shadowing so that a query cannot bring back a hidden pool file.
    if (!query.empty()) list = filterComponents(list, query);
    return {};
  });
  if (err) return base::Fail(err);
  sortComponents(list);
  return list;
}

}  // namespace qov::dashboard
