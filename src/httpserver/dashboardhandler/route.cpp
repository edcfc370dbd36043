/*
 * Answers the HTTP requests about dashboards: listing, changing, thumbnails, built bundles, static
 * files and the page a dashboard runs in. The two Register methods each pass a pattern table to
 * registerTable, which copies the Route once and binds the handlers to that shared, read-only
 * copy. Bundle requests go from the dashboard's record through the renderer to a script or style,
 * and a failed build is told inside the script, not by the status. Changes decode the JSON body,
 * call the service, and send its refusals through an ordered list of mappers that pick status,
 * code and details. File requests turn the raw path into checked segments and open the result
 * through a handle on the dashboard directory.
 */
#include "httpserver/dashboardhandler/route.h"

#include "httpserver/dashboardhandler/transfer_routes.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <span>
#include <sstream>

#include "base/files.h"
#include "base/format.h"
#include "base/process.h"
#include "base/rooted_dir.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "config/gitignore.h"
#include "dashboard/artifact/archive.h"
#include "dashboard/export.h"
#include "dashboard/import.h"
#include "dashboard/importgate/binding.h"
#include "dashboard/importstage/area.h"
#include "dashboard/metadata.h"
#include "dashboard/update.h"
#include "httpserver/etag.h"
#include "httpserver/server.h"
#include "ui/asset.h"

namespace qov::httpserver::dashboardhandler {

using base::Error;
using base::Result;
namespace json = base::json;

namespace {

constexpr std::string_view kNotFound = "404 page not found";

// Gives a refused name, a refused path and a missing file the same answer, so the reply does not
// tell which of them it was.
void notFound(Response& res) { WritePlainError(res, 404, kNotFound); }

// ---- bundles ----

struct BuildInputs {
  std::string entry;
  render::AliasBindings bindings;
};

// The entry and bindings from dashboard.json, or the message of the one diagnostic that
// stands for a record that could not be loaded (logged when it is neither missing nor
// malformed, as that is a fault of the machine, not of the dashboard).
struct LoadedInputs {
  // Empty when the record did not load. Callers test this field and read `failure` only when it is
  // empty.
  std::optional<BuildInputs> inputs;
  std::string failure;
  bool logged = false;
};

LoadedInputs buildInputsFor(const Route& route, std::string_view name, const std::string& dir) {
  LoadedInputs out;
  Result<dashboard::Metadata> md = dashboard::LoadMetadata(dir);
  if (!md) {
    // ENOTDIR counts as missing too: it arises when a part of the path exists but is a plain file,
    // so there is no dashboard at that place either.
    if (base::Errno(md.error()) == ENOENT || base::Errno(md.error()) == ENOTDIR) {
      out.failure = "dashboard " + base::Quote(name) + " not found";
    } else if (base::Is(md.error(), dashboard::kErrInvalidDashboardJson)) {
      out.failure = md.error().Message();
    } else {
      out.failure = "dashboard.json could not be read";
      out.logged = true;
      route.logger.Error("failed to read dashboard metadata", logging::String("dashboard", name),
                         logging::String("error", md.error().Message()));
    }
    return out;
  }
  BuildInputs in;
  in.entry = md->EntryOrDefault();
  // When the bindings cannot be had, the build goes on with an empty set instead of failing here.
  if (auto bindings = md->Bindings()) in.bindings = std::move(*bindings);
  out.inputs = std::move(in);
  return out;
}

// Builds the script that sets the global the page reads failures from. One diagnostic gives
// `window.__qov_dashboard = {"error":true,"diagnostics":[{...}]};`, with the object taken as is
// from the diagnostic's own ToJson. The JSON is made HTML-safe before it is placed in the script.
std::string descriptorScript(const std::vector<render::Diagnostic>& diagnostics) {
  json::Writer w;
  w.BeginObject().Key("error").Bool(true).Key("diagnostics").BeginArray();
  for (const render::Diagnostic& d : diagnostics) w.Raw(d.ToJson());
  w.EndArray().EndObject();
  return "window.__qov_dashboard = " + json::HtmlSafe(w.Text()) + ";";
}

// Wraps a plain message as a diagnostic, so that failures met before or around the build have the
// same form as the renderer's own.
render::Diagnostic errorDiagnostic(std::string message) {
  render::Diagnostic d;
  d.severity = "error";
  d.message = std::move(message);
  return d;
}

// Gathers the directories, entry and bindings into one source and builds it under the request's
// context. Both the script and the style handler come through here with inputs made the same way,
// so the two halves of a page describe the same dashboard. A missing renderer is an ordinary
// failure, which each caller answers in its own way.
Result<render::DashboardBundle> bundle(const Route& route, const Request& req,
                                       std::string_view name, const BuildInputs& in) {
  if (!route.renderer) return base::Fail(base::Error::New("the dashboard bundler is not running"));
  render::DashboardSource src;
  src.dashboard_dir = route.service->DashboardDir(name);
  src.components_dir = route.service->componentsDir();
  src.entry = in.entry;
  src.bindings = in.bindings;
  return route.renderer->BuildDashboardBundle(req.ctx, src);
}

void writeBundleScript(const Route& route, Request& req, Response& res) {
  res.SetHeader("Content-Type", "application/javascript");
  res.SetHeader("Cache-Control", "no-cache");
  // The status stays 200 on the failure paths below as well: a browser does not run a script that
  // arrives with an error status, and then the page would never see the descriptor.
  res.status = 200;
  std::string name = req.PathValue("name");
  // validateSlug returns an error, so a true value means the name is refused. The check comes
  // before DashboardDir, because the name becomes part of a path there.
  if (dashboard::validateSlug(name)) {
    res.body = descriptorScript({errorDiagnostic("dashboard " + base::Quote(name) + " not found")});
    return;
  }
  LoadedInputs loaded = buildInputsFor(route, name, route.service->DashboardDir(name));
  if (!loaded.inputs) {
    res.body = descriptorScript({errorDiagnostic(loaded.failure)});
    return;
  }
  Result<render::DashboardBundle> built = bundle(route, req, name, *loaded.inputs);
  if (!built) {
    // The bundler itself failed (not the dashboard's code): still a descriptor, as the
    // page reads every failure from the global.
    res.body = descriptorScript({errorDiagnostic(built.error().Message())});
    return;
  }
  // Any diagnostic at all replaces the script with a descriptor, whatever its severity, so a
  // bundle is sent only when the build had nothing to report.
  if (!built->diagnostics.empty()) {
    res.body = descriptorScript(built->diagnostics);
    return;
  }
  res.body = std::move(built->script);
}

// Follows the same steps as writeBundleScript, but each failure leaves an empty stylesheet with
// status 200. The cause is not lost, as the script request for the same dashboard fails in the
// same way and carries the message.
void writeBundleStyle(const Route& route, Request& req, Response& res) {
  res.SetHeader("Content-Type", "text/css");
  res.SetHeader("Cache-Control", "no-cache");
  res.status = 200;
  std::string name = req.PathValue("name");
  if (dashboard::validateSlug(name)) return;
  LoadedInputs loaded = buildInputsFor(route, name, route.service->DashboardDir(name));
  if (!loaded.inputs) return;
  Result<render::DashboardBundle> built = bundle(route, req, name, *loaded.inputs);
  if (!built || !built->diagnostics.empty()) return;
  res.body = std::move(built->style);
}

// The bundles are revalidated by their content: the renderer answers an unchanged
// dashboard from its last build, so a revalidation costs neither a build nor the bytes.
void bundleScript(const Route& route, Request& req, Response& res) {
  writeBundleScript(route, req, res);
  // Must come after the body is complete, since the tag is derived from the content. Descriptors
  // pass through here too, so an unchanged failure is revalidated like an unchanged bundle.
  AnswerWithContentETag(req, res);
}

void bundleStyle(const Route& route, Request& req, Response& res) {
  writeBundleStyle(route, req, res);
  AnswerWithContentETag(req, res);
}

// ---- static files ----

// Dashboard sources are built, never served: what the bundler resolves, and the record.
bool refusedFileName(std::string_view rel) {
  std::string lower = base::ToLowerAscii(rel);
  if (std::string_view(rel).ends_with(".jsx")) return true;
  for (std::string_view ext : {".jsx", ".js", ".mjs", ".cjs", ".ts", ".tsx"})
    if (std::string_view(lower).ends_with(ext)) return true;
  // Compares the whole relative path, not its last segment, so only the record at the top of the
  // dashboard directory matches. A file of the same name in a subdirectory does not.
  return lower == dashboard::kMetadataFile;
}

// Formats a time in GMT in the form HTTP date headers use, for example "Thu, 01 Jan 1970 00:00:00
// GMT" for 0. parseHttpDate reads this same form back, and the two formats must stay alike.
std::string httpDate(time_t t) {
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

std::optional<time_t> parseHttpDate(const std::string& text) {
  // Zeroed first, because strptime fills only the fields its format names and timegm reads others
  // as well.
  struct tm tm {};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // Text left over after the date is a refusal too. The caller then ignores the header and sends
  // the file, which costs bytes but cannot leave a client with an old copy.
  if (end == nullptr || *end != '\0') return std::nullopt;
  return timegm(&tm);
}

// The type of bytes whose name says nothing: the common binary signatures, else text
// when the start reads as text.
std::string sniffContentType(std::string_view head) {
  auto starts = [&](std::string_view sig) { return head.starts_with(sig); };
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("\xff\xd8\xff")) return "image/jpeg";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  // The four bytes between "RIFF" and "WEBP" hold a length and are skipped. The size test comes
  // first because substr throws when its start lies beyond the end.
  if (head.size() >= 12 && starts("RIFF") && head.substr(8, 4) == "WEBP") return "image/webp";
  if (starts("%PDF-")) return "application/pdf";
  // Only the first 512 bytes are looked at, here and in the loop below, so the cost does not grow
  // with the file. Leading white space is trimmed so that an indented doctype is still seen as
  // HTML.
  std::string lower = base::ToLowerAscii(base::TrimAsciiSpace(head.substr(0, 512)));
  if (lower.starts_with("<!doctype html") || lower.starts_with("<html"))
    return "text/html; charset=utf-8";
  // One control byte other than tab, newline, carriage return or form feed makes the content
  // binary. Bytes of 0x80 and above pass, so UTF-8 text stays text; an empty file passes as text
  // as well.
  for (unsigned char c : head.substr(0, 512))
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f') || c == 0x7f)
      return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

// Reads from the current position to the end of the file and leaves the descriptor open for its
// owner. A read cut short by a signal is repeated; any other error drops what was read so far.
Result<std::string> readFd(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::FromErrno(errno));
    }
    if (n == 0) return out;
    out.append(buf, size_t(n));
  }
}

// One byte range of "bytes=a-b", "bytes=a-" or "bytes=-n" over `size`; nullopt when
// the header asks for something else (answered whole), an empty range when nothing of
// it can be served (416).
struct ByteRange {
  // False with a range present means 416. It differs from no range at all, for which the file is
  // sent whole.
  bool satisfiable = false;
  // Both ends are inclusive, so the length is last - first + 1. They mean something only when
  // `satisfiable` is true.
  size_t first = 0, last = 0;
};
// Turns one range header into offsets within `size` bytes. For a size of 1000, "bytes=0-99" gives
// 0 to 99, "bytes=900-" gives 900 to 999, and "bytes=-200" gives 800 to 999. "bytes=1000-" starts
// past the end and is unsatisfiable, while "bytes=5-2" is malformed and gives nullopt.
std::optional<ByteRange> parseRange(std::string_view header, size_t size) {
  if (!header.starts_with("bytes=")) return std::nullopt;
  std::string_view range_set = base::TrimAsciiSpace(header.substr(6));
  // A list of several ranges would need a multipart answer, so it is treated like an unknown
  // header and the file is sent whole.
  if (range_set.find(',') != std::string_view::npos) return std::nullopt;
  size_t dash = range_set.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto num = [](std::string_view s) -> std::optional<size_t> {
    // Eighteen digits stay below 10^18, which a 64-bit size_t holds, so the sum below cannot
    // overflow. Longer numbers are refused instead of wrapping round to a small offset.
    if (s.empty() || s.size() > 18) return std::nullopt;
    size_t v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + size_t(c - '0');
    }
    return v;
  };
  std::string_view a = range_set.substr(0, dash), b = range_set.substr(dash + 1);
  ByteRange r;
  if (a.empty()) {
    auto n = num(b);
    if (!n) return std::nullopt;
    // The last zero bytes, or any tail of an empty file, hold nothing to send. Returning here also
    // keeps `size - 1` below from wrapping when size is 0.
    if (*n == 0 || size == 0) return r;
    r.satisfiable = true;
    // A tail longer than the file means the whole file: "bytes=-5000" over 1000 bytes gives first
    // = 1000 - 1000 = 0.
    r.first = size - std::min(*n, size);
    r.last = size - 1;
    return r;
  }
  auto first = num(a);
  if (!first) return std::nullopt;
  // An open end is set to the largest value and cut to the file's last byte further down, so both
  // forms share the remaining checks.
  std::optional<size_t> last = b.empty() ? std::optional<size_t>(SIZE_MAX) : num(b);
  if (!last || *last < *first) return std::nullopt;
  // This test also covers size 0, so the `size - 1` that follows cannot wrap.
  if (*first >= size) return r;
  r.satisfiable = true;
  r.first = *first;
  r.last = std::min(*last, size - 1);
  return r;
}

// Answers a file already held in memory: first the conditional headers, then the range, then the
// whole content. The tag is computed over the complete bytes before any cutting, so a partial
// answer carries the same tag as the full one.
void serveBytes(const Request& req, Response& res, std::string_view file_name, std::string bytes,
                time_t mtime) {
  std::string modified = httpDate(mtime);
  std::string tag = StrongETag(bytes);
  // A 304 carries the tag and date but no body, so the client goes on using its stored copy.
  if (IfNoneMatchNames(req.Header("If-None-Match"), tag)) {
    res.status = 304;
    res.SetHeader("ETag", std::move(tag));
    res.SetHeader("Last-Modified", modified);
    return;
  }
  std::string since = req.Header("If-Modified-Since");
  // The date counts only when no tag was sent. A tag that did not match has already shown that the
  // content differs, and an equal date must not overrule that: two writes within one second share
  // the same mtime here.
  if (!since.empty() && req.Header("If-None-Match").empty()) {
    if (auto t = parseHttpDate(since); t && mtime <= *t) {
      res.status = 304;
      res.SetHeader("ETag", std::move(tag));
      res.SetHeader("Last-Modified", modified);
      return;
    }
  }
  res.SetHeader("ETag", tag);
  std::string type(ui::ContentTypeFor(file_name));
  // The content is inspected only when the name gave no better type, so a known extension wins
  // over what the bytes look like.
  if (type == "application/octet-stream") type = sniffContentType(bytes);
  res.SetHeader("Content-Type", type);
  res.SetHeader("Last-Modified", modified);
  res.SetHeader("Accept-Ranges", "bytes");
  res.status = 200;
  std::string range_header = req.Header("Range");
  if (!range_header.empty()) {
    if (auto r = parseRange(range_header, bytes.size())) {
      if (!r->satisfiable) {
        res.status = 416;
        res.SetHeader("Content-Range", "bytes */" + std::to_string(bytes.size()));
        // Replaces the file's type set above, since the body is now a short message and not part
        // of the file.
        res.SetHeader("Content-Type", "text/plain; charset=utf-8");
        res.body = "invalid range: failed to overlap\n";
        return;
      }
      res.status = 206;
      res.SetHeader("Content-Range", "bytes " + std::to_string(r->first) + "-" +
                                         std::to_string(r->last) + "/" +
                                         std::to_string(bytes.size()));
      // The end is inclusive, hence the + 1: for 0 to 99 the count is 100, and the header above
      // reads "bytes 0-99/1000" for a file of 1000 bytes.
      res.body = bytes.substr(r->first, r->last - r->first + 1);
      return;
    }
  }
  res.body = std::move(bytes);
}

// A directory without index.html: its entries (what would be refused left out).
void serveListing(Response& res, const base::RootedDir& root, const std::string& rel) {
  Result<std::vector<base::RootedDir::DirEntry>> entries = root.List(rel);
  if (!entries) return notFound(res);
  std::string body =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& e : *entries) {
    std::string shown = e.name;
    if (S_ISDIR(e.type)) {
      // The slash sends the link straight to the form staticFile answers for directories, which
      // saves a redirect.
      shown += "/";
    } else if (refusedFileName(rel.empty() ? e.name : rel + "/" + e.name)) {
      continue;
    }
    std::string escaped = base::HtmlEscape(shown);
    body += "<a href=\"" + escaped + "\">" + escaped + "</a>\n";
  }
  body += "</pre>\n";
  res.status = 200;
  res.SetHeader("Content-Type", "text/html; charset=utf-8");
  res.body = std::move(body);
}

// Reads one regular file below the root, through the handle: no link on the way is
// followed and nothing outside the root is reached.
bool serveRegular(const Request& req, Response& res, const base::RootedDir& root,
                  const std::string& rel) {
  Result<base::UniqueFd> fd = root.OpenRead(rel);
  if (!fd) return false;
  struct stat st;
  // Asks the open handle, not the path, so that the date belongs to the very file whose bytes are
  // read next, even if another file is put in its place meanwhile.
  if (::fstat(fd->Get(), &st) != 0) return false;
  Result<std::string> bytes = readFd(fd->Get());
  if (!bytes) return false;
  serveBytes(req, res, base::BaseName(rel), std::move(*bytes), st.st_mtime);
  return true;
}

// The file path of a files request relative to the dashboard directory, from the raw
// (still escaped) target: each segment unescaped on its own, so that an escaped "/" or a
// NUL cannot make a segment mean something else than it says. Refused (nullopt): a
// segment that is empty (but the last, the directory form), ".", "..", or holds a NUL, a
// "/" or a "\\". A trailing "/" is kept.
std::optional<std::string> filesRelPath(std::string_view raw_path) {
  // "/dashboards/<name>/files/<rest>": the rest starts after the fourth "/".
  size_t at = 0;
  // Each turn moves just past the next slash. For "/dashboards/sales/files/img/a.png" the fourth
  // turn ends after "files/", which leaves "img/a.png". A path with fewer slashes is refused.
  for (int slashes = 0; slashes < 4; ++slashes) {
    at = raw_path.find('/', at);
    if (at == std::string_view::npos) return std::nullopt;
    ++at;
  }
  std::string_view rest = raw_path.substr(at);
  std::string rel;
  while (true) {
    const size_t slash = rest.find('/');
    const bool last = slash == std::string_view::npos;
    // Splitting comes before unescaping: "a%2Fb" is one segment that becomes "a/b" and is refused
    // below. Unescaping the whole path first would turn it into two segments.
    const std::string segment = Unescape(last ? rest : rest.substr(0, slash));
    if (segment.empty() && !last) return std::nullopt;
    if (segment == "." || segment == ".." ||
        segment.find_first_of(std::string_view("\0/\\", 3)) != std::string::npos)
      return std::nullopt;
    rel += segment;
    if (last) break;
    rel += '/';
    rest.remove_prefix(slash + 1);
  }
  return rel;
}

void staticFile(const Route& route, Request& req, Response& res) {
  std::string name = req.PathValue("name");
  if (dashboard::validateSlug(name)) return notFound(res);
  std::optional<std::string> path = filesRelPath(req.raw_path);
  if (!path || refusedFileName(*path)) return notFound(res);
  // Every segment is a plain name: what is opened below the dashboard directory, through
  // its handle and without following a link, is the path as asked.
  std::string rel = *path;
  while (rel.ends_with('/')) rel.pop_back();
  std::string dir = base::CleanPath(route.service->DashboardDir(name));
  Result<base::RootedDir> root = base::RootedDir::Open(dir);
  if (!root) return notFound(res);
  // Looks at the entry itself without following a link. A symbolic link is then neither a
  // directory nor a regular file and ends in the 404 at the bottom.
  Result<struct stat> st = root->Lstat(rel);
  if (!st) return notFound(res);
  if (S_ISDIR(st->st_mode)) {
    // The listing's links are relative: a directory is only answered at its slash form.
    if (!rel.empty() && !path->ends_with("/")) {
      res.status = 301;
      res.SetHeader("Location", req.raw_path + "/");
      return;
    }
    std::string index = rel.empty() ? "index.html" : rel + "/index.html";
    if (serveRegular(req, res, *root, index)) return;
    return serveListing(res, *root, rel);
  }
  if (!S_ISREG(st->st_mode) || !serveRegular(req, res, *root, rel)) return notFound(res);
}

// ---- list ----

// The author date of the oldest commit that added the dashboard's record; "" when git
// cannot tell. Bounded by the request alone: the child is killed when the request ends.
std::string gitCreatedAt(const base::Context& ctx, const std::string& working_dir,
                         std::string_view name) {
  base::Result<base::Process> git = base::Process::Start({
      .path = "git",
      .args = {"log", "--diff-filter=A", "--follow", "--format=%aI", "--",
               ".qov/dashboards/" + std::string(name) + "/dashboard.json"},
      .dir = working_dir,
      .stdin_mode = base::StdioMode::kNull,
      .stdout_mode = base::StdioMode::kPipe,
      .stderr_mode = base::StdioMode::kNull,
  });
  if (!git) return "";
  // The output is read to its end before the wait. Waiting first could hang: a child that fills
  // the pipe blocks until someone reads, and so would never exit.
  std::optional<std::string> out = base::ReadUntilEof(ctx, git->Stdout().Get());
  if (!out) return "";
  base::Result<base::ExitStatus> status = git->Wait(ctx);
  if (!status || !status->Success()) return "";
  std::string_view text = base::TrimAsciiSpace(*out);
  if (text.empty()) return "";
  // git prints the newest commit first, so the oldest is the last line. The substring still starts
  // with the newline, which the second trim removes; a single line is taken whole.
  size_t nl = text.rfind('\n');
  return std::string(base::TrimAsciiSpace(nl == std::string_view::npos ? text : text.substr(nl)));
}

// Follows links, and counts any failure of stat as absent, including a lack of permission.
bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Builds each dashboard's JSON first and sorts the finished texts afterwards. One git process runs
// per dashboard, one after another, so the time grows with their number. A record that did not
// load stays in the list with `load_error` in place of its title and other fields.
void list(const Route& route, Request& req, Response& res) {
  Result<std::vector<dashboard::Listing>> listings = route.service->List(req.ctx);
  if (!listings) return writeSimpleError(res, 500, listings.error().Message());
  struct Item {
    // `key` and `lower_name` serve only the ordering and are not sent.
    std::string key, lower_name, json;
  };
  std::vector<Item> items;
  for (const dashboard::Listing& l : *listings) {
    bool thumb =
        !route.thumbnail_dir.empty() && fileExists(route.thumbnail_dir + "/" + l.name + ".png");
    std::string created = gitCreatedAt(req.ctx, route.working_dir, l.name);
    json::Writer w;
    w.BeginObject().Member("name", l.name);
    Item item;
    item.lower_name = base::ToLowerAscii(l.name);
    if (l.metadata) {
      const dashboard::Metadata& md = *l.metadata;
      w.Member("title", md.title).Member("type", md.type).Member("description", md.description);
      w.Key("tags").BeginArray();
      for (const std::string& t : md.tags) w.String(t);
      w.EndArray();
      if (!md.schema_version.empty()) w.Member("schema_version", md.schema_version);
      item.key = base::ToLowerAscii(md.title);
    } else {
      w.Member("load_error", l.load_err.Message());
      // Without a title the name takes its place in the order, so broken records sit among the
      // others and not at one end.
      item.key = item.lower_name;
    }
    w.Key("has_thumbnail").Bool(thumb);
    if (!created.empty()) w.Member("created_at", created);
    w.EndObject();
    item.json = w.Take();
    items.push_back(std::move(item));
  }
  // Orders by lower-cased title, then by name: "alpha" comes before "Beta", where plain byte order
  // would put the capital first. Entries equal in both keep the service's order.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.key != b.key) return a.key < b.key;
    return a.lower_name < b.lower_name;
  });
  json::Writer w;
  w.BeginObject().Key("dashboards").BeginArray();
  for (const Item& it : items) w.Raw(it.json);
  w.EndArray();
  // Without a callback the builder counts as enabled; otherwise it is asked on each request, so a
  // change shows at the next listing.
  w.Key("ui_builder_enabled").Bool(!route.ui_builder_state || route.ui_builder_state());
  w.EndObject();
  writeJSON(res, 200, w.Text());
}

// ---- changes ----

std::string statusBody(std::string_view status, std::string_view new_name = {}) {
  json::Writer w;
  w.BeginObject().Member("status", status);
  if (!new_name.empty()) w.Member("name", new_name);
  w.EndObject();
  return w.Take();
}

// The first JSON value of the body as an object; what follows it is not read.
Result<nlohmann::json> decodeBody(const std::string& body) {
  std::istringstream in(body);
  nlohmann::json value;
  try {
    in >> value;
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(base::Errorf("invalid request body: {}", e.what()));
  }
  if (!value.is_object())
    return base::Fail(base::Error::New("invalid request body: expected a JSON object"));
  return value;
}

// Has three outcomes: a failure for a wrong type, an empty optional for a missing or null key, and
// the text otherwise. An empty string counts as given, so a caller that needs content must test
// for it.
Result<std::optional<std::string>> optionalText(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string())
    return base::Fail(base::Errorf("invalid request body: {} must be a string or null", key));
  return std::optional<std::string>(it->get<std::string>());
}

Result<dashboard::MetadataUpdate> decodeMetadataUpdate(const std::string& body) {
  Result<nlohmann::json> obj = decodeBody(body);
  if (!obj) return base::Fail(obj.error());
  dashboard::MetadataUpdate u;
  // Each pair holds a pointer into `u`, so although the pairs are copied by the loop, the
  // assignment below reaches the update itself.
  for (auto [key, field] : {std::pair{"title", &u.title}, std::pair{"description", &u.description},
                            std::pair{"type", &u.type}}) {
    Result<std::optional<std::string>> v = optionalText(*obj, key);
    if (!v) return base::Fail(v.error());
    *field = std::move(*v);
  }
  auto tags = obj->find("tags");
  // Missing or null tags skip the assignment, while an empty list is still assigned. One element
  // that is not a text refuses the whole body, so no partly read list gets through.
  if (tags != obj->end() && !tags->is_null()) {
    if (!tags->is_array())
      return base::Fail(base::Error::New("invalid request body: tags must be a list of texts"));
    std::vector<std::string> list;
    for (const auto& t : *tags) {
      if (!t.is_string())
        return base::Fail(base::Error::New("invalid request body: tags must be a list of texts"));
      list.push_back(t.get<std::string>());
    }
    u.tags = std::move(list);
  }
  return u;
}

void remove(const Route& route, Request& req, Response& res) {
  std::string name = req.PathValue("name");
  if (Error err = route.service->Delete(req.ctx, name)) return writeServiceError(res, name, err);
  writeJSON(res, 200, statusBody("deleted"));
}

void change(const Route& route, Request& req, Response& res) {
  std::string name = req.PathValue("name");
  Result<dashboard::MetadataUpdate> update = decodeMetadataUpdate(req.body);
  // The body is decoded in full before the service is called, so a malformed field changes nothing
  // on disk.
  if (!update) return writeSimpleError(res, 422, update.error().Message());
  if (Error err = route.service->UpdateMetadata(req.ctx, name, *update))
    return writeServiceError(res, name, err);
  writeJSON(res, 200, statusBody("updated"));
}

// The `new_name` of a duplicate or rename body; a refusal is already written.
std::optional<std::string> newNameOf(Request& req, Response& res) {
  Result<nlohmann::json> obj = decodeBody(req.body);
  if (!obj) {
    writeSimpleError(res, 422, obj.error().Message());
    return std::nullopt;
  }
  Result<std::optional<std::string>> v = optionalText(*obj, "new_name");
  if (!v) {
    writeSimpleError(res, 422, v.error().Message());
    return std::nullopt;
  }
  // Missing, null and "" all end here, so a returned name is never empty.
  if (!*v || (*v)->empty()) {
    writeSimpleError(res, 422, "new_name is required");
    return std::nullopt;
  }
  return **v;
}

void duplicate(const Route& route, Request& req, Response& res) {
  std::string name = req.PathValue("name");
  std::optional<std::string> new_name = newNameOf(req, res);
  if (!new_name) return;
  auto copied = route.service->Duplicate(req.ctx, name, *new_name);
  // The error is reported under the name from the path, the source, and not under the new one. A
  // missing "sales" copied to "q3" is answered as "sales" not found.
  if (!copied) return writeServiceError(res, name, copied.error());
  writeJSON(res, 200, statusBody("duplicated", *new_name));
}

void rename(const Route& route, Request& req, Response& res) {
  std::string name = req.PathValue("name");
  std::optional<std::string> new_name = newNameOf(req, res);
  if (!new_name) return;
  if (Error err = route.service->Rename(req.ctx, name, *new_name))
    return writeServiceError(res, name, err);
  writeJSON(res, 200, statusBody("renamed", *new_name));
}

// ---- thumbnails ----

void readThumbnail(const Route& route, Request& req, Response& res) {
  std::string name = req.PathValue("name");
  // The name is checked before it is joined into the file path below. An unset thumbnail directory
  // looks to the client like a thumbnail that does not exist.
  if (dashboard::validateSlug(name) || route.thumbnail_dir.empty()) return notFound(res);
  Result<std::string> bytes = base::ReadWholeFile(route.thumbnail_dir + "/" + name + ".png");
  if (!bytes) return notFound(res);
  res.status = 200;
  res.SetHeader("Content-Type", "image/png");
  res.SetHeader("Cache-Control", "no-cache");
  res.body = std::move(*bytes);
}

// Replaces NAME.png through a temporary file beside it; any earlier thumbnail stays
// until the rename. Returns the failure's log message, or "" when stored.
std::string_view storeThumbnailFile(const Route& route, const base::Context& ctx,
                                    std::string_view name, std::string_view bytes, Error& cause) {
  // Runs before anything is created, so a failure here leaves the thumbnail directory as it was.
  // The condition assigns and tests at once: a set error is true.
  if ((cause = config::ReconcileGitignore(ctx, route.working_dir)))
    return "failed to reconcile .qov/.gitignore";
  const std::string& dir = route.thumbnail_dir;
  if ((cause = base::MkdirAll(dir, 0750))) return "failed to create thumbnail directory";
  std::string tmp = dir + "/.thumb-XXXXXX.png";
  // The 4 is the length of ".png", which tells mkstemps where the X's end. The call overwrites
  // them in place, so `tmp` holds the real file name from here on.
  int fd = ::mkstemps(tmp.data(), 4);  // mode 0600
  if (fd < 0) {
    cause = base::PathError("create", tmp, errno);
    return "failed to create temp thumbnail file";
  }
  if (int code = base::WriteAll(fd, bytes); code != 0) {
    // The cause is recorded before close and unlink here and in the branches below, as those calls
    // may overwrite errno.
    cause = base::PathError("write", tmp, code);
    ::close(fd);
    ::unlink(tmp.c_str());
    return "failed to write thumbnail data";
  }
  // The data is forced to disk before the rename. Otherwise a crash could leave the final name
  // pointing at a file whose content was never written.
  if (::fsync(fd) != 0) {
    cause = base::PathError("sync", tmp, errno);
    ::close(fd);
    ::unlink(tmp.c_str());
    return "failed to sync thumbnail file";
  }
  // A failed close is not tried again: on Linux the descriptor is already released, and its number
  // may belong to another thread's file by then.
  if (::close(fd) != 0) {
    cause = base::PathError("close", tmp, errno);
    ::unlink(tmp.c_str());
    return "failed to close thumbnail file";
  }
  // Both names lie in the same directory, so the rename replaces the old image in one step and a
  // reader sees either the old file or the new one.
  if ((cause = base::Rename(tmp, dir + "/" + std::string(name) + ".png"))) {
    ::unlink(tmp.c_str());
    return "failed to rename thumbnail file";
  }
  // Makes the rename itself durable. The temporary name no longer exists, so there is nothing to
  // remove, and the new image is already in place even when this reports a failure.
  if ((cause = base::SyncDir(dir))) return "failed to sync thumbnail dir";
  return "";
}

void storeThumbnail(const Route& route, Request& req, Response& res) {
  std::string name = req.PathValue("name");
  if (Error err = dashboard::validateSlug(name)) return writeSimpleError(res, 400, err.Message());
  // A longer body is refused, not cut: a truncated PNG stored as if whole would show as
  // a broken image with nothing to say why.
  if (req.body.size() > kMaxThumbnailBytes)
    return writeSimpleError(
        res, 413, "thumbnail is larger than " + std::to_string(kMaxThumbnailBytes) + " bytes");
  if (req.body.empty()) return writeSimpleError(res, 400, "empty request body");
  if (route.thumbnail_dir.empty()) return writeSimpleError(res, 500, "failed to store thumbnail");
  Error cause;
  std::string_view failed = storeThumbnailFile(route, req.ctx, name, req.body, cause);
  if (!failed.empty()) {
    // The precise reason goes to the log, while the client gets one general text for every storage
    // failure.
    route.logger.Error(failed, logging::String("error", cause.Message()));
    return writeSimpleError(res, 500, "failed to store thumbnail");
  }
  res.status = 204;
  res.body.clear();
}

// ---- error details ----

std::string textList(const std::vector<std::string>& texts) {
  json::Writer w;
  w.BeginArray();
  for (const std::string& t : texts) w.String(t);
  w.EndArray();
  return w.Take();
}

// Picks the details by the error's concrete type, the first match winning. Errors without a type
// of their own, such as kErrValidation, fall through and give "{}". A new typed error needs a
// branch here and a line in mapDashboardStateRefusal, or its details are not sent.
std::string validationFailedDetails(const Error& err) {
  json::Writer w;
  w.BeginObject();
  if (const auto* undeclared = base::As<dashboard::UndeclaredKeysError>(err)) {
    w.Member("param", undeclared->param)
        .RawMember("unknown", textList(undeclared->unknown))
        .RawMember("current", textList(undeclared->current));
  } else if (const auto* manifest = base::As<dashboard::ManifestInvalidError>(err)) {
    w.Member("dashboard", manifest->dashboard)
        .RawMember("diagnostics", textList(manifest->Messages()));
  } else if (const auto* imported = base::As<dashboard::ImportManifestInvalidError>(err)) {
    w.RawMember("diagnostics", textList(imported->Messages()));
  } else if (const auto* archive = base::As<dashboard::artifact::ArchiveInvalidError>(err)) {
    w.Member("diagnostic", archive->diagnostic);
    if (!archive->entry.empty()) w.Member("entry", archive->entry);
    if (!archive->other.empty()) w.Member("other_entry", archive->other);
  }
  w.EndObject();
  return w.Take();
}

std::string dashboardDetail(std::string_view name) {
  json::Writer w;
  w.BeginObject().Member("dashboard", name).EndObject();
  return w.Take();
}

}  // namespace

// Maps the refusals that concern a dashboard's state and returns nullopt for others, so that the
// next mapper may try. Fixed errors are matched with Is, and those that carry data with As. The
// tests run from top to bottom: an error matching two of them gets the first status.
std::optional<MappedError> mapDashboardStateRefusal(std::string_view name, const Error& err) {
  if (base::Is(err, dashboard::kErrNotFound))
    return MappedError{404, "dashboard_not_found", dashboardDetail(name)};
  if (base::Is(err, dashboard::kErrAlreadyExists) ||
      base::Is(err, dashboard::importgate::kErrNameTaken))
    return MappedError{409, "dashboard_name_taken", "{}"};
  if (base::As<dashboard::UndeclaredKeysError>(err) ||
      base::As<dashboard::ManifestInvalidError>(err) ||
      base::As<dashboard::ImportManifestInvalidError>(err) ||
      base::As<dashboard::artifact::ArchiveInvalidError>(err) ||
      base::Is(err, dashboard::kErrValidation) ||
      base::Is(err, dashboard::importgate::kErrNameNotRequirement) ||
      base::Is(err, dashboard::importstage::kErrCustomUnbound))
    return MappedError{422, "validation_failed", validationFailedDetails(err)};
  if (base::Is(err, dashboard::kErrPredatesManifest))
    return MappedError{409, "schema_version_absent", dashboardDetail(name)};
  return std::nullopt;
}

// The order is part of the behaviour, since mapDashboardError stops at the first mapper that
// answers. The list is built once, on first use, and shared by later calls.
const std::vector<ErrorMapper>& errorMappers() {
  static const std::vector<ErrorMapper> kMappers = {
      mapDashboardStateRefusal,
      mapArtifactDerivationRefusal,
      mapArtifactIngestRefusal,
  };
  return kMappers;
}

MappedError mapDashboardError(std::string_view name, const Error& err) {
  for (const ErrorMapper& mapper : errorMappers())
    if (std::optional<MappedError> mapped = mapper(name, err)) return *mapped;
  // Reached when no mapper knows the error, which makes it a fault of the server and not a
  // refusal.
  return MappedError{500, "internal_error", "{}"};
}

// Builds the body of a coded error, such as
// {"error":"...","code":"dashboard_not_found","details":{"dashboard":"sales"}}. `details` is
// inserted unchanged and must already be valid JSON; when empty it becomes {}, so clients can
// always expect an object.
std::string structuredError(std::string_view text, std::string_view code,
                            std::string_view details) {
  json::Writer w;
  w.BeginObject()
      .Member("error", text)
      .Member("code", code)
      .RawMember("details", details.empty() ? "{}" : details)
      .EndObject();
  return w.Take();
}

// The way out for errors that come from the service. Errors found earlier in a request, such as a
// malformed body, go through writeSimpleError, whose reply has no code or details.
void writeServiceError(Response& res, std::string_view name, const Error& err) {
  MappedError mapped = mapDashboardError(name, err);
  writeJSON(res, mapped.status, structuredError(err.Message(), mapped.code, mapped.details));
}

void writeSimpleError(Response& res, int status, std::string_view text) {
  json::Writer w;
  w.BeginObject().Member("error", text).EndObject();
  writeJSON(res, status, w.Text());
}

void writeJSON(Response& res, int status, std::string_view json_text) {
  WriteJSON(res, status, json_text);
}

namespace {
// The import patterns share their shape with every dashboard's paths; only the name
// "import" reaches the import handlers.
template <void (*Handler)(const Route&, Request&, Response&)>
void importPath(const Route& route, Request& req, Response& res) {
  if (req.PathValue("name") != "import") {
    WritePlainError(res, 404, "404 page not found");
    return;
  }
  Handler(route, req, res);
}
}  // namespace

namespace {

// A dashboard's static files are its own data, never a document that runs: HTML, SVG and
// the like are shown inert wherever they are opened.
void sandboxedStaticFile(const Route& route, Request& req, Response& res) {
  // The headers are set after the handler returns, so they also go on its redirects, 304 answers
  // and errors, whichever way it left.
  staticFile(route, req, res);
  res.SetHeader("Content-Security-Policy", std::string(kSandboxCSP));
  res.SetHeader("X-Content-Type-Options", "nosniff");
}

// The page a dashboard runs in: the shell with the browser assets, the context naming
// the dashboard and the web app's origins, and the script that mounts the bundle. Any
// name gets the page: what is not a dashboard is told by the bundle, as a build failure.
void framePage(const Route& route, Request& req, Response& res) {
  std::string name = req.PathValue("name");
  if (!route.frame_page) return WritePlainError(res, 500, "Internal Server Error");
  Result<std::string> script = route.frame_page(req.ctx);
  if (!script) {
    route.logger.Error("failed to build the dashboard frame page",
                       logging::String("error", script.error().Message()));
    return WritePlainError(res, 500, "Internal Server Error");
  }
  res.status = 200;
  res.SetHeader("Content-Type", "text/html; charset=utf-8");
  res.SetHeader("Cache-Control", "no-cache");
  // The frame's script fetches the dashboard's bundle once the kit is evaluated; named
  // here, the bundle (built on its first request) comes while the kit loads.
  const std::string bundle = "/api/dashboards/" + EscapeComponent(name);
  const render::Preload preloads[] = {{bundle + "/bundle.css", "style"},
                                      {bundle + "/bundle.js", "script"}};
  res.body =
      render::HTMLShell(name, *script, FrameContextScript(name, route.app_origins), preloads);
}

using RouteFn = void (*)(const Route&, Request&, Response&);

Error registerTable(const Route& route, Router& router,
                    std::span<const std::pair<std::string_view, RouteFn>> table) {
  // One copy is shared by the table's handlers and lives as long as any of them does. The Route
  // that was registered may go away, and later changes to it are not seen by requests.
  auto self = std::make_shared<const Route>(route);
  for (const auto& [pattern, fn] : table) {
    Error err =
        router.Handle(pattern, [self, fn](Request& req, Response& res) { fn(*self, req, res); });
    // Stops at the first pattern the router refuses. Those before it stay registered, so the
    // caller has to treat the router as incomplete.
    if (err) return err;
  }
  return {};
}

}  // namespace

// Gives the frame its context as a script: name "sales" and no origins yield `window.__qov_frame =
// {"name":"sales","app_origins":[]};`. The JSON is made HTML-safe because framePage passes it into
// an HTML page with a name that may hold any characters, even a closing script tag.
std::string FrameContextScript(std::string_view name, const std::vector<std::string>& app_origins) {
  json::Writer w;
  w.BeginObject().Key("name").String(name).Key("app_origins").BeginArray();
  for (const std::string& origin : app_origins) w.String(origin);
  w.EndArray().EndObject();
  return "window.__qov_frame = " + json::HtmlSafe(w.Text()) + ";";
}

// Holds the routes for managing dashboards. The four import patterns take any first segment as
// `name`, and importPath lets only "import" through, so GET /api/dashboards/sales/abc is a 404.
Error Route::Register(Router& router) const {
  const std::pair<std::string_view, RouteFn> table[] = {
      {"GET /api/dashboards", list},
      {"DELETE /dashboards/{name}/", remove},
      {"PATCH /dashboards/{name}/", change},
      {"POST /dashboards/{name}/duplicate", duplicate},
      {"POST /dashboards/{name}/rename", rename},
      {"GET /dashboards/{name}/thumbnail", readThumbnail},
      {"PUT /dashboards/{name}/thumbnail", storeThumbnail},
      {"GET /api/dashboards/{name}/export", handleExportDerive},
      {"POST /api/dashboards/{name}/export", handleExportDownload},
      {"POST /api/dashboards/import", handleImportUpload},
      {"GET /api/dashboards/{name}/{id}", importPath<handleImportState>},
      {"PATCH /api/dashboards/{name}/{id}", importPath<handleImportStep>},
      {"POST /api/dashboards/{name}/{id}", importPath<handleImportComplete>},
      {"DELETE /api/dashboards/{name}/{id}", importPath<handleImportCancel>},
  };
  return registerTable(*this, router, table);
}

// Holds the routes that deliver a dashboard's own content: its page, bundles and files. They are a
// separate table so that they can be put on a router other than the one given to Register.
Error Route::RegisterDashboardOrigin(Router& router) const {
  const std::pair<std::string_view, RouteFn> table[] = {
      {"GET /api/dashboards/{name}/bundle.js", bundleScript},
      {"GET /api/dashboards/{name}/bundle.css", bundleStyle},
      {"GET /dashboards/{name}/files/{path...}", sandboxedStaticFile},
      {"GET /dashboards/{name}/{$}", framePage},
  };
  return registerTable(*this, router, table);
}

}  // namespace qov::httpserver::dashboardhandler
