#include "base/url.h"

#include <cstdint>
#include <optional>

#include "base/format.h"
#include "base/strings.h"

namespace qov::base {

namespace {

// Which part of a URL a text belongs to: each allows a different set of bytes unescaped.
enum class Part { kPath, kUserPassword, kHost, kZone, kFragment };

// A reason for refusing a URL; empty when there is none.
using Refusal = std::optional<std::string>;
using Decoded = std::expected<std::string, std::string>;

constexpr char kUpperHex[] = "0123456789ABCDEF";

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool oneOf(unsigned char c, std::string_view set) {
  return c != 0 && set.find(char(c)) != std::string_view::npos;
}

bool shouldEscape(unsigned char c, Part part) {
  if (isAlnum(c)) return false;
  // Hosts keep the sub-delimiters, ':' for the port, brackets for IPv6, and < > "
  // (which a host could not percent-encode anyway).
  if ((part == Part::kHost || part == Part::kZone) && oneOf(c, "!$&'()*+,;=:[]<>\"")) return false;
  if (oneOf(c, "-_.~")) return false;  // unreserved
  if (oneOf(c, "$&+,/:;=?@")) {        // reserved: each part allows a few of them
    switch (part) {
      case Part::kPath:
        return c == '?';  // the path is handled whole, so '/', ';' and ',' stay
      case Part::kUserPassword:
        return oneOf(c, "@/?:");
      case Part::kFragment:
        return false;
      case Part::kHost:
      case Part::kZone:
        return true;
    }
  }
  // The fragment may also keep these sub-delimiters (but not the single quote).
  if (part == Part::kFragment && oneOf(c, "!()*")) return false;
  return true;
}

std::string escapeError(std::string_view s) { return "invalid URL escape " + Quote(s); }

Decoded unescape(std::string_view s, Part part) {
  size_t escapes = 0;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
      ++escapes;
      if (i + 2 >= s.size() || HexDigitValue(s[i + 1]) < 0 || HexDigitValue(s[i + 2]) < 0)
        return std::unexpected(escapeError(s.substr(i, 3)));
      // A host may percent-encode only non-ASCII bytes, except %25 which introduces
      // an IPv6 zone.
      if (part == Part::kHost && HexDigitValue(s[i + 1]) < 8 && s.substr(i, 3) != "%25")
        return std::unexpected(escapeError(s.substr(i, 3)));
      if (part == Part::kZone) {
        // Escapes in a zone may only spell bytes a host could hold as they are (and
        // spaces, which Windows puts in zone names).
        auto v = static_cast<unsigned char>(HexDigitValue(s[i + 1]) << 4 | HexDigitValue(s[i + 2]));
        if (s.substr(i, 3) != "%25" && v != ' ' && shouldEscape(v, Part::kHost))
          return std::unexpected(escapeError(s.substr(i, 3)));
      }
      i += 3;
      continue;
    }
    auto c = static_cast<unsigned char>(s[i]);
    if ((part == Part::kHost || part == Part::kZone) && c < 0x80 && shouldEscape(c, part))
      return std::unexpected("invalid character " + Quote(s.substr(i, 1)) + " in host name");
    ++i;
  }
  if (escapes == 0) return std::string(s);
  std::string out;
  out.reserve(s.size() - 2 * escapes);
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out.push_back(char(HexDigitValue(s[i + 1]) << 4 | HexDigitValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string escape(std::string_view s, Part part) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (shouldEscape(c, part)) {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// True when `s` is a plausible encoding: every byte is either allowed unescaped in
// the part or is one of the sub-delimiters and brackets browsers leave alone.
bool validEncoded(std::string_view s, Part part) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (!oneOf(c, "!$&'()*+,;=:@[]%") && shouldEscape(c, part)) return false;
  }
  return true;
}

// "" or ":" followed by digits only.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

bool validUserinfo(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // Every non-ASCII byte is refused too.
    if (!isAlnum(c) && !oneOf(c, "-._:~!$&'()*+,;=%@")) return false;
  }
  return true;
}

bool containsControl(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// --- IP literals: the checks and texts of Go's netip.ParseAddr ---

std::string addrError(std::string_view in, std::string_view msg, std::string_view at = {}) {
  std::string text = "ParseAddr(" + Quote(in) + "): ";
  text.append(msg);
  if (!at.empty()) text += " (at " + Quote(at) + ")";
  return text;
}

// Checks the dotted quad in in[off, end); errors name the whole of `in`.
Refusal checkIpv4(std::string_view in, size_t off, size_t end) {
  std::string_view s = in.substr(off, end - off);
  int value = 0, fields = 0, digits = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      if (digits == 1 && value == 0) return addrError(in, "IPv4 field has octet with leading zero");
      value = value * 10 + (c - '0');
      ++digits;
      if (value > 255) return addrError(in, "IPv4 field has value >255");
    } else if (c == '.') {
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.')
        return addrError(in, "IPv4 field must have at least one digit", s.substr(i));
      if (fields == 3) return addrError(in, "IPv4 address too long");
      ++fields;
      value = 0;
      digits = 0;
    } else {
      return addrError(in, "unexpected character", s.substr(i));
    }
  }
  if (fields < 3) return addrError(in, "IPv4 address too short");
  return std::nullopt;
}

Refusal checkIpv6(std::string_view in) {
  std::string_view s = in;
  size_t zone_size = 0;
  if (size_t pct = s.find('%'); pct != std::string_view::npos) {
    zone_size = s.size() - pct - 1;
    s = s.substr(0, pct);
    if (zone_size == 0) return addrError(in, "zone must be a non-empty string");
  }
  int ellipsis = -1;  // byte position of "::"
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return std::nullopt;
  }
  int filled = 0;  // bytes of the address parsed so far
  while (filled < 16) {
    size_t off = 0;
    uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      int d = HexDigitValue(s[off]);
      if (d < 0) break;
      acc = (acc << 4) + uint32_t(d);
      if (off > 3) return addrError(in, "each group must have 4 or less digits", s);
      if (acc > 0xFFFF) return addrError(in, "IPv6 field has value >=2^16", s);
    }
    if (off == 0)
      return addrError(in, "each colon-separated field must have at least one digit", s);
    if (off < s.size() && s[off] == '.') {
      if (ellipsis < 0 && filled != 12)
        return addrError(in, "embedded IPv4 address must replace the final 2 fields of the address",
                         s);
      if (filled + 4 > 16)
        return addrError(
            in, "too many hex fields to fit an embedded IPv4 at the end of the address", s);
      size_t end = in.size() - (zone_size > 0 ? zone_size + 1 : 0);
      if (Refusal r = checkIpv4(in, end - s.size(), end)) return r;
      s = {};
      filled += 4;
      break;
    }
    filled += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') return addrError(in, "unexpected character, want colon", s);
    if (s.size() == 1) return addrError(in, "colon must be followed by more characters", s);
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return addrError(in, "multiple :: in address", s);
      ellipsis = filled;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return addrError(in, "trailing garbage after address", s);
  if (filled < 16) {
    if (ellipsis < 0) return addrError(in, "address string too short");
  } else if (ellipsis >= 0) {
    return addrError(in, "the :: must expand to at least one field of zeros", s);
  }
  return std::nullopt;
}

struct AddrCheck {
  Refusal error;
  bool ipv4 = false;
};

AddrCheck checkAddr(std::string_view s) {
  for (char c : s) {
    if (c == '.') return {checkIpv4(s, 0, s.size()), true};
    if (c == ':') return {checkIpv6(s), false};
    if (c == '%') return {addrError(s, "missing IPv6 address"), false};
  }
  return {addrError(s, "unable to parse IP"), false};
}

// --- the parts of a URL ---

// host[:port] of an authority: returns the decoded host or the reason it is refused.
Decoded parseHost(std::string_view host) {
  size_t open = host.rfind('[');
  if (open != std::string_view::npos) {
    // An IP literal (RFC 3986, with RFC 6874 zones): "[fe80::1%25en0]:80".
    size_t close = host.rfind(']');
    if (close == std::string_view::npos || close < open)
      return std::unexpected(std::string("missing ']' in host"));
    std::string_view colon_port = host.substr(close + 1);
    if (!validOptionalPort(colon_port))
      return std::unexpected("invalid port " + Quote(colon_port) + " after host");
    std::string_view literal = host.substr(open + 1, close - open - 1);
    std::string address;
    // %25 starts the zone, which may use any escapes; the address part may not.
    if (size_t zone = literal.find("%25"); zone != std::string_view::npos) {
      Decoded addr = unescape(literal.substr(0, zone), Part::kHost);
      if (!addr) return addr;
      Decoded zone_text = unescape(literal.substr(zone), Part::kZone);
      if (!zone_text) return zone_text;
      address = *addr + *zone_text;
    } else {
      Decoded addr = unescape(literal, Part::kHost);
      if (!addr) return addr;
      address = std::move(*addr);
    }
    // Brackets hold only IPv6 addresses (IPv4-mapped ones included), and only at the
    // start of the host: anything before them would be silently dropped otherwise.
    AddrCheck check = checkAddr(address);
    if (check.error) return std::unexpected("invalid host: " + *check.error);
    if (check.ipv4 || open != 0) return std::unexpected(std::string("invalid IP-literal"));
    return "[" + address + "]" + std::string(colon_port);
  }
  if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colon_port = host.substr(colon);
    if (!validOptionalPort(colon_port))
      return std::unexpected("invalid port " + Quote(colon_port) + " after host");
  }
  return unescape(host, Part::kHost);
}

Refusal parseAuthority(std::string_view authority, Url& url) {
  size_t at = authority.rfind('@');
  Decoded host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return host.error();
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    if (!validUserinfo(userinfo)) return "net/url: invalid userinfo";
    size_t colon = userinfo.find(':');
    Decoded name = unescape(userinfo.substr(0, colon), Part::kUserPassword);
    if (!name) return name.error();
    if (colon != std::string_view::npos) {
      Decoded password = unescape(userinfo.substr(colon + 1), Part::kUserPassword);
      if (!password) return password.error();
    }
    url.user = std::string(userinfo);
  }
  url.host = std::move(*host);
  return std::nullopt;
}

// Parses everything before the '#'.
Refusal parseReference(std::string_view text, Url& url) {
  if (containsControl(text)) return "net/url: invalid control character in URL";
  if (text == "*") {
    url.path = "*";
    return std::nullopt;
  }
  // A scheme is letters, then letters, digits, '+', '-' or '.', up to a ':'. Anything
  // else before the first ':' means there is no scheme.
  std::string_view rest = text;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return "missing protocol scheme";
      for (char s : text.substr(0, i))
        url.scheme.push_back(s >= 'A' && s <= 'Z' ? char(s - 'A' + 'a') : s);
      rest = text.substr(i + 1);
    }
    break;
  }

  if (rest.ends_with('?') && rest.find('?') == rest.size() - 1) {
    url.force_query = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!url.scheme.empty()) {
      // A rootless path after a scheme is opaque (RFC 3986).
      url.opaque = std::string(rest);
      return std::nullopt;
    }
    // In a relative reference the first segment cannot hold a colon: it would read
    // as a scheme ("cache_object:foo/bar").
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos)
      return "first path segment in URL cannot contain colon";
  }

  if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (Refusal r = parseAuthority(authority, url)) return r;
  } else if (!url.scheme.empty() && rest.starts_with('/')) {
    url.omit_host = true;
  }

  Decoded path = unescape(rest, Part::kPath);
  if (!path) return path.error();
  url.path = std::move(*path);
  // Keep the written form only when it carries something the default encoding would lose.
  if (escape(url.path, Part::kPath) != rest) url.raw_path = std::string(rest);
  return std::nullopt;
}

Error urlError(std::string_view text, std::string reason) {
  return Error::Typed(UrlError{"parse", std::string(text), std::move(reason)});
}

// Userinfo in the canonical form: name and password decoded and escaped again.
std::string canonicalUser(const std::string& raw) {
  size_t colon = raw.find(':');
  Decoded name = unescape(std::string_view(raw).substr(0, colon), Part::kUserPassword);
  if (!name) return raw;
  std::string out = escape(*name, Part::kUserPassword);
  if (colon != std::string::npos) {
    Decoded password = unescape(std::string_view(raw).substr(colon + 1), Part::kUserPassword);
    if (!password) return raw;
    out += ":" + escape(*password, Part::kUserPassword);
  }
  return out;
}

// host[:port] split as Go's URL.Hostname and URL.Port do.
std::pair<std::string, std::string> splitHostPort(std::string_view host) {
  std::string_view port;
  if (size_t colon = host.rfind(':');
      colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return {std::string(host), std::string(port)};
}

}  // namespace

std::string UrlError::Message() const { return op + " " + Quote(url) + ": " + reason; }

Result<Url> ParseUrl(std::string_view text) {
  size_t hash = text.find('#');
  std::string_view reference = text.substr(0, hash);
  Url url;
  // The error names the text without its fragment, as Go's does.
  if (Refusal r = parseReference(reference, url)) return Fail(urlError(reference, *r));
  if (hash == std::string_view::npos) return url;
  std::string_view fragment = text.substr(hash + 1);
  Decoded decoded = unescape(fragment, Part::kFragment);
  if (!decoded) return Fail(urlError(text, decoded.error()));
  url.fragment = std::move(*decoded);
  if (escape(url.fragment, Part::kFragment) != fragment) url.raw_fragment = std::string(fragment);
  return url;
}

std::string Url::Hostname() const { return splitHostPort(host).first; }

std::string Url::Port() const { return splitHostPort(host).second; }

std::string Url::EscapedPath() const {
  if (!raw_path.empty() && validEncoded(raw_path, Part::kPath)) {
    Decoded p = unescape(raw_path, Part::kPath);
    if (p && *p == path) return raw_path;
  }
  if (path == "*") return "*";
  return escape(path, Part::kPath);
}

std::string Url::EscapedFragment() const {
  if (!raw_fragment.empty() && validEncoded(raw_fragment, Part::kFragment)) {
    Decoded f = unescape(raw_fragment, Part::kFragment);
    if (f && *f == fragment) return raw_fragment;
  }
  return escape(fragment, Part::kFragment);
}

std::string Url::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || !user.empty()) {
      if (!(omit_host && host.empty() && user.empty())) {
        if (!host.empty() || !path.empty() || !user.empty()) out += "//";
        if (!user.empty()) out += canonicalUser(user) + "@";
        if (!host.empty()) out += escape(host, Part::kHost);
      }
    }
    std::string p = EscapedPath();
    if (!p.empty() && p[0] != '/' && !host.empty()) out += "/";
    // A relative path whose first segment holds a colon would read as a scheme.
    if (out.empty() && p.substr(0, p.find('/')).find(':') != std::string::npos) out += "./";
    out += p;
  }
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + EscapedFragment();
  return out;
}

}  // namespace qov::base
