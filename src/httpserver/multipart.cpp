/*
 * Splits a multipart body into parts and parses the header values that describe them.
 * NewMultipartReader takes the boundary from the request's Content-Type through ParseMediaType,
 * and NextPart then moves one position through the body: delimiter line, headers, content. It
 * leaves that position on the delimiter that ended the part, so the next call starts by deciding
 * between another part and the end. The end and a failure are both remembered in the reader. The
 * parsing helpers take a string_view by reference and cut off what they consume.
 */
#include "httpserver/multipart.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace qov::httpserver {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// RFC 2045 token characters.
bool isTokenChar(char c) {
  // Rejects controls, the space, DEL and non-ASCII bytes. Where char is signed, bytes from 0x80 up
  // are negative and fall under the first comparison; where it is unsigned, the second catches
  // them.
  if (c <= ' ' || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  // Line endings are trimmed at the back only, while blanks go at both ends.
  while (!s.empty() && (isBlank(s.back()) || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Returns the longest run of token characters and moves s past it. An empty result means that no
// token starts here, and s is then unchanged.
std::string_view consumeToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && isTokenChar(s[n])) ++n;
  std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

void skipBlanks(std::string_view& s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
}

// A token or a quoted string; nullopt when neither starts here.
std::optional<std::string> consumeValue(std::string_view& s) {
  if (s.empty()) return std::nullopt;
  if (s.front() != '"') {
    std::string_view token = consumeToken(s);
    if (token.empty()) return std::nullopt;
    return std::string(token);
  }
  std::string out;
  // Starts after the opening quote. On success s is left just past the closing one.
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    // A backslash makes the next character literal, so "a\"b" gives a"b and the inner quote does
    // not end the string.
    if (c == '\\' && i + 1 < s.size()) c = s[++i];
    out.push_back(c);
  }
  return std::nullopt;  // no closing quote
}

// The extended form of RFC 2231: charset'language'percent-encoded. Only UTF-8 and
// US-ASCII texts are taken; others are left out, as if the parameter were absent.
std::optional<std::string> decodeExtended(std::string_view v) {
  size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string charset = base::ToLowerAscii(v.substr(0, q1));
  // The name was lowered first, so UTF-8 and utf-8 are both accepted. The language between the two
  // quotes is skipped unread.
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  std::string_view enc = v.substr(q2 + 1);
  std::string out;
  for (size_t i = 0; i < enc.size(); ++i) {
    if (enc[i] == '%') {
      auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      // Both digits must be present: in "a%4" the sign is at index 1, and 1 + 2 reaches the size
      // of 3, so the whole value is refused.
      if (i + 2 >= enc.size()) return std::nullopt;
      int hi = hex(enc[i + 1]), lo = hex(enc[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For %C3 this is 12 * 16 + 3 = 195, one byte of the output; a UTF-8 character of several
      // bytes is put together from several such escapes.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(enc[i]);
    }
  }
  return out;
}

const base::Error kErrUnexpectedEnd =
    base::Error::New("multipart: the body ends before its closing delimiter");

}  // namespace

base::Result<MediaType> ParseMediaType(std::string_view value) {
  std::string_view s = value;
  skipBlanks(s);
  size_t semi = s.find(';');
  std::string_view full = trimBlanks(s.substr(0, semi));
  size_t slash = full.find('/');
  if (full.empty() || slash == std::string_view::npos) {
    // A disposition such as "form-data" has no slash; a content type must have one.
    std::string_view t = full;
    // consumeToken shortens t, so the second test sees what is left: the text must be one token
    // from start to end. The order of the two tests matters.
    if (consumeToken(t).empty() || !t.empty())
      return base::Fail(base::Errorf("mime: no media type in {:?}", std::string(value)));
  } else {
    std::string_view major = full.substr(0, slash), minor = full.substr(slash + 1);
    // The same check for each half. In "a/b/c" the minor half is "b/c", its token stops at the
    // second slash, and the rest makes it an error.
    if (consumeToken(major).empty() || !major.empty() || consumeToken(minor).empty() ||
        !minor.empty())
      return base::Fail(
          base::Errorf("mime: expected token after slash in {:?}", std::string(value)));
  }
  MediaType out;
  out.type = base::ToLowerAscii(full);
  std::map<std::string, std::string> extended;
  // Keeps the semicolon itself, so that every round of the loop can expect one in front of its
  // parameter.
  s = semi == std::string_view::npos ? std::string_view() : s.substr(semi);
  while (true) {
    skipBlanks(s);
    if (s.empty()) break;
    if (s.front() != ';')
      return base::Fail(base::Errorf("mime: invalid media parameter in {:?}", std::string(value)));
    s.remove_prefix(1);
    skipBlanks(s);
    if (s.empty()) break;  // a trailing semicolon
    std::string key = base::ToLowerAscii(consumeToken(s));
    skipBlanks(s);
    if (key.empty() || s.empty() || s.front() != '=')
      return base::Fail(base::Errorf("mime: invalid media parameter in {:?}", std::string(value)));
    s.remove_prefix(1);
    skipBlanks(s);
    std::optional<std::string> v = consumeValue(s);
    if (!v)
      return base::Fail(base::Errorf("mime: invalid media parameter in {:?}", std::string(value)));
    if (key.ends_with('*')) {
      // An extended value that cannot be decoded is dropped without an error, so a plain parameter
      // of the same name stays in effect. These are collected apart because the plain form may
      // come before or after.
      if (auto decoded = decodeExtended(*v)) extended[key.substr(0, key.size() - 1)] = *decoded;
      continue;
    }
    // Names are compared in lower case, so Name and name count as duplicates. A plain and an
    // extended form of one name do not, as the extended one has left the loop round by now.
    if (out.params.contains(key))
      return base::Fail(base::Errorf("mime: duplicate parameter name {:?}", key));
    out.params[key] = std::move(*v);
  }
  // The extended form wins over the plain one, which is kept for old readers.
  for (auto& [k, v] : extended) out.params[k] = std::move(v);
  return out;
}

std::string MultipartPart::FileName() const {
  auto it = headers.find(std::string_view("Content-Disposition"));
  if (it == headers.end()) return {};
  // The header is parsed anew on each call. A missing or malformed one gives the same empty result
  // as a missing parameter.
  auto md = ParseMediaType(it->second);
  if (!md) return {};
  auto f = md->params.find("filename");
  return f == md->params.end() ? std::string() : f->second;
}

std::string MultipartPart::FormName() const {
  auto it = headers.find(std::string_view("Content-Disposition"));
  if (it == headers.end()) return {};
  auto md = ParseMediaType(it->second);
  // Unlike FileName, this also requires the form-data type, so a name on an attachment is not
  // taken for a form field.
  if (!md || md->type != "form-data") return {};
  auto f = md->params.find("name");
  return f == md->params.end() ? std::string() : f->second;
}

MultipartReader::MultipartReader(std::string_view body, std::string boundary)
    : body_(body), dash_boundary_("--" + boundary) {}

namespace {

// Where the line starting at `pos` ends (the index of its '\n', or npos) and the line
// without its line ending.
std::string_view lineAt(std::string_view body, size_t pos, size_t* next) {
  // For "ab\r\ncd" from 0 the '\n' is at 3, so next becomes 4 and the line is "ab". A last line
  // without '\n' sets next to npos, which callers use to tell a cut-off body.
  size_t nl = body.find('\n', pos);
  if (nl == std::string_view::npos) {
    *next = std::string_view::npos;
    return body.substr(pos);
  }
  *next = nl + 1;
  std::string_view line = body.substr(pos, nl - pos);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// "--b" with only blanks after it, or "--b--" with only blanks after it.
enum class Delim { kNone, kPart, kClose };
// With the boundary b, "--b" followed by blanks opens a part and "--b--" closes the body, while
// "--bx" and "--b-" are ordinary text.
Delim classify(std::string_view line, std::string_view dash_boundary) {
  if (!line.starts_with(dash_boundary)) return Delim::kNone;
  std::string_view rest = line.substr(dash_boundary.size());
  Delim kind = Delim::kPart;
  if (rest.starts_with("--")) {
    kind = Delim::kClose;
    rest.remove_prefix(2);
  }
  for (char c : rest)
    if (!isBlank(c)) return Delim::kNone;
  return kind;
}

}  // namespace

base::Result<std::optional<MultipartPart>> MultipartReader::NextPart() {
  // The first error is returned again on later calls, since the position is not meaningful after a
  // failure.
  if (failed_) return base::Fail(failed_);
  if (done_) return std::optional<MultipartPart>();
  auto fail = [this](base::Error err) {
    failed_ = std::move(err);
    return base::Fail(failed_);
  };

  // Find the delimiter line that opens the next part. Before the first, lines are the
  // preamble; after a part, the delimiter follows its content directly.
  while (true) {
    // A delimiter line that ends the body leaves pos_ at its size, so both values have to be
    // tested before reading a line.
    if (pos_ == std::string_view::npos || pos_ >= body_.size()) return fail(kErrUnexpectedEnd);
    size_t next = 0;
    std::string_view line = lineAt(body_, pos_, &next);
    Delim kind = classify(line, dash_boundary_);
    if (kind == Delim::kClose) {
      // Whatever follows the closing delimiter is not read. A body that starts with it has no
      // parts and is not an error.
      done_ = true;
      return std::optional<MultipartPart>();
    }
    if (kind == Delim::kPart) {
      // A part delimiter without a line ending leaves no room for headers, so the body was cut
      // off.
      if (next == std::string_view::npos) return fail(kErrUnexpectedEnd);
      pos_ = next;
      break;
    }
    if (started_)
      return fail(base::Errorf("multipart: expecting a new part; got line {:?}",
                               std::string(line.substr(0, 80))));
    pos_ = next;
  }
  started_ = true;

  MultipartPart part;
  // Headers up to the empty line; a line starting with a blank continues the previous.
  std::string last_name;
  while (true) {
    if (pos_ == std::string_view::npos || pos_ >= body_.size()) return fail(kErrUnexpectedEnd);
    size_t next = 0;
    std::string_view line = lineAt(body_, pos_, &next);
    if (next == std::string_view::npos) return fail(kErrUnexpectedEnd);
    pos_ = next;
    // An empty line right after the delimiter is valid and gives a part without headers.
    if (line.empty()) break;
    if (isBlank(line.front())) {
      // A continuation needs a header before it, so a part may not begin with one.
      if (last_name.empty())
        return fail(base::Errorf("multipart: malformed header line {:?}", std::string(line)));
      // Several headers may share a name. The second iterator is just past that group, so stepping
      // back gives its last entry, the one being continued.
      auto it = part.headers.equal_range(last_name).second;
      --it;
      // The line break and its indentation become one space: "a" continued by a line holding a tab
      // and "b" gives "a b".
      it->second += " ";
      it->second += trimBlanks(line);
      continue;
    }
    size_t colon = line.find(':');
    // A line without a colon gets an empty name and is refused below with the other malformed
    // ones. A blank before the colon is refused too, since it is not a token character.
    std::string_view name = colon == std::string_view::npos ? "" : line.substr(0, colon);
    bool valid = !name.empty();
    for (char c : name) valid = valid && isTokenChar(c);
    if (!valid)
      return fail(
          base::Errorf("multipart: malformed header line {:?}", std::string(line.substr(0, 80))));
    last_name = std::string(name);
    part.headers.emplace(last_name, std::string(trimBlanks(line.substr(colon + 1))));
  }

  // The content runs up to a line ending followed by a delimiter line.
  size_t search = pos_;
  while (true) {
    size_t at = body_.find(dash_boundary_, search);
    if (at == std::string_view::npos) return fail(kErrUnexpectedEnd);
    size_t line_start = at;
    // A delimiter counts at the start of a line only. The first test covers empty content, where
    // it comes right after the headers' empty line.
    bool after_newline = at == pos_ || (at > 0 && body_[at - 1] == '\n');
    if (after_newline) {
      size_t next = 0;
      std::string_view line = lineAt(body_, at, &next);
      if (classify(line, dash_boundary_) != Delim::kNone) {
        size_t end = at;
        // The line ending before the delimiter belongs to the delimiter. In
        // "--b\r\n\r\nhi\r\n--b--" the content starts at 7 and the delimiter is at 11, so end
        // drops to 9 and the content is "hi". Comparing with pos_ keeps end from moving back into
        // the headers.
        if (end > pos_ && body_[end - 1] == '\n') --end;
        if (end > pos_ && body_[end - 1] == '\r') --end;
        part.content = body_.substr(pos_, end - pos_);
        // Stays on the delimiter line instead of going past it, because the next call has to see
        // whether it opens a part or closes the body.
        pos_ = line_start;
        return std::optional<MultipartPart>(std::move(part));
      }
    }
    // The text found was content that merely contains the boundary, such as "--bx" or one in the
    // middle of a line, so the search goes on one byte further.
    search = at + 1;
  }
}

base::Result<MultipartReader> NewMultipartReader(const Request& req) {
  std::string value = req.Header("Content-Type");
  if (value.empty())
    return base::Fail(base::Error::New("the request has no Content-Type, so it is not multipart"));
  auto md = ParseMediaType(value);
  if (!md) return base::Fail(md.error());
  // The type is already in lower case, so Multipart/Form-Data is accepted. The boundary value
  // keeps its case, as it is compared byte by byte with the body.
  if (md->type != "multipart/form-data" && md->type != "multipart/mixed")
    return base::Fail(base::Errorf(
        "the request's Content-Type {:?} is neither multipart/form-data nor multipart/mixed",
        md->type));
  auto b = md->params.find("boundary");
  if (b == md->params.end() || b->second.empty())
    return base::Fail(base::Error::New("no multipart boundary parameter in the Content-Type"));
  // The reader keeps a view of the request's body and its own copy of the boundary, so the request
  // must outlive the reader while md may go.
  return MultipartReader(req.body, b->second);
}

}  // namespace qov::httpserver
