/*
 * Finds credentials in urls and command arguments, swaps each for a placeholder or a fixed mark,
 * and notes where it stood. The Withhold functions build a Withholder for one mode, run it over
 * the text or the arguments, and only then take its notes; the Redact functions call them and drop
 * the notes. Args pairs flags with their values and passes the rest to Value, which tries an
 * assignment, a header and a bare token before falling back on Url; Url hands each url it finds to
 * oneUrl. Values that are empty or refer to a variable are not credentials here and stay as
 * written.
 */
#include "base/credentials.h"

#include <array>
#include <utility>

#include <fmt/core.h>

#include "base/format.h"
#include "base/redactor.h"
#include "base/strings.h"

namespace qov::base {
namespace {

// Matched against a name already in lower case, so an entry with a capital would never match.
constexpr std::array<std::string_view, 7> kCredentialWords = {"key", "token", "secret",    "pass",
                                                              "pwd", "auth",  "credential"};

// Tokens whose shape gives them away without any name next to them.
constexpr std::array<std::string_view, 14> kTokenPrefixes = {
    "ghp_",  "gho_",  "ghu_",  "ghs_",  "ghr_", "github_pat_", "glpat-",
    "xoxa-", "xoxb-", "xoxp-", "xoxs-", "sk-",  "sk_live_",    "npm_"};
constexpr size_t kTokenMinTail = 16;

// Plain ASCII ranges: unlike the <cctype> calls, they ignore the locale and are defined for
// negative char values, such as the bytes of UTF-8 text.
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isAlpha(c) || isDigit(c); }

// `$NAME` or `${NAME}` somewhere in the value: it names a value kept elsewhere.
bool isReference(std::string_view value) {
  // A '$' counts only before a brace, an underscore or a letter, so "cost$5" and a value ending in
  // '$' remain literals, while "a$b" is a reference.
  for (size_t at = value.find('$'); at != std::string_view::npos; at = value.find('$', at + 1)) {
    if (at + 1 >= value.size()) break;
    const char next = value[at + 1];
    if (next == '{' || next == '_' || isAlpha(next)) return true;
  }
  return false;
}

// Every replacement is guarded by this test. It also leaves a "${API_KEY}" placed by an earlier
// pass unchanged.
bool isLiteral(std::string_view value) { return !value.empty() && !isReference(value); }

// An environment variable name: a letter or underscore, then letters, digits, underscores.
bool isVariableName(std::string_view name) {
  if (name.empty() || isDigit(name[0])) return false;
  for (char c : name)
    if (!isAlnum(c) && c != '_') return false;
  return true;
}

bool isHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!isAlnum(c) && c != '-' && c != '_') return false;
  return true;
}

bool isSchemeChar(char c) { return isAlnum(c) || c == '+' || c == '-' || c == '.'; }

bool looksLikeToken(std::string_view value) {
  for (std::string_view prefix : kTokenPrefixes) {
    if (!value.starts_with(prefix)) continue;
    std::string_view tail = value.substr(prefix.size());
    // The first matching prefix decides, which holds as long as no prefix in the list begins
    // another. "ghp_" needs at least 16 characters after it, 20 in all.
    if (tail.size() < kTokenMinTail) return false;
    for (char c : tail)
      if (!isAlnum(c) && c != '_' && c != '-') return false;
    return true;
  }
  return false;
}

// "${API_KEY}" for "api-key": upper case, every other character an underscore.
std::string placeholderFor(std::string_view name) {
  std::string out;
  for (char c : name) out += (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : isAlnum(c) ? c : '_';
  // Underscores at both ends are trimmed: "-api-key-" becomes "_API_KEY_", then "API_KEY". A name
  // without a letter or digit leaves nothing to trim to and gets the fixed placeholder.
  const size_t first = out.find_first_not_of('_');
  if (first == std::string::npos) return "${SECRET}";
  out = out.substr(first, out.find_last_not_of('_') - first + 1);
  return "${" + out + "}";
}

// Holds the notes of one run, in the order the credentials were found.
class Withholder {
 public:
  explicit Withholder(CredentialMode mode) : mode_(mode) {}

  // Moves the notes out, so it is called once, after the scan.
  std::vector<WithheldCredential> Take() { return std::move(withheld_); }

  // The user information and the credential query parameters of every url in the text,
  // also one inside a longer value ("Upstream https://u:p@host"): each runs from its
  // scheme to the next blank or quote. `subject` names the url in the review ("its url",
  // "the url in argument 2").
  std::string Url(std::string text, std::string_view subject) {
    size_t cursor = 0;
    while (true) {
      const size_t mark = text.find("://", cursor);
      if (mark == std::string::npos) return text;
      size_t start = mark;
      while (start > 0 && isSchemeChar(text[start - 1])) --start;
      while (start < mark && !isAlpha(text[start])) ++start;
      // No letter stands in front of this "://", so it has no scheme; the search resumes behind
      // it, or it would find the same mark forever.
      if (start == mark) {
        cursor = mark + 3;
        continue;
      }
      size_t end = text.find_first_of(" \t\r\n\"'", mark);
      if (end == std::string::npos) end = text.size();
      std::string url = oneUrl(text.substr(start, end - start), mark - start, subject);
      text.replace(start, end - start, url);
      // The rewritten url may be longer or shorter than the old one. Resuming at its new end keeps
      // the replacement from being scanned again.
      cursor = start + url.size();
    }
  }

  // `text` is one url whose "://" is at `scheme_end`.
  std::string oneUrl(std::string text, size_t scheme_end, std::string_view subject) {
    const size_t authority = scheme_end + 3;
    size_t authority_end = text.find_first_of("/?#", authority);
    if (authority_end == std::string::npos) authority_end = text.size();
    // An offset from `authority`, hence also the length of the user information. The last '@' is
    // taken so that a password containing one is covered whole.
    const size_t at =
        std::string_view(text).substr(authority, authority_end - authority).rfind('@');
    if (at != std::string_view::npos && mode_ != CredentialMode::kRedactQuery &&
        isLiteral(std::string_view(text).substr(authority, at))) {
      if (redacting()) {
        text.replace(authority, at, kRedacted);
        // The '@' stays in this branch, so the end moves only by the difference in length.
        authority_end = authority_end - at + kRedacted.size();
        add(fmt::format("the user information of {}", subject), std::string(kRedacted));
      } else {
        text.erase(authority, at + 1);
        authority_end -= at + 1;
        add(fmt::format("the user information of {}", subject), "");
      }
    }
    const size_t query = text.find('?', authority_end);
    if (query == std::string::npos) return text;
    const size_t fragment = text.find('#', query);
    // A view into `text`, which must therefore stay unchanged until the loop is done; the new
    // query is built in `rewritten`.
    const std::string_view raw = std::string_view(text).substr(
        query + 1, (fragment == std::string::npos ? text.size() : fragment) - query - 1);
    std::string rewritten;
    size_t from = 0;
    while (true) {
      const size_t amp = raw.find('&', from);
      std::string_view part =
          raw.substr(from, amp == std::string_view::npos ? raw.npos : amp - from);
      const size_t eq = part.find('=');
      if (eq != std::string_view::npos && IsCredentialName(part.substr(0, eq)) &&
          isLiteral(part.substr(eq + 1))) {
        const std::string_view name = part.substr(0, eq);
        std::string placeholder = replacement(name);
        add(fmt::format("the query parameter {} of {}", base::Quote(name), subject), placeholder);
        rewritten += fmt::format("{}={}", name, placeholder);
      } else {
        // Parts without '=', with other names or with references are copied as they are, keeping
        // order and separators.
        rewritten += part;
      }
      if (amp == std::string_view::npos) break;
      rewritten += '&';
      from = amp + 1;
    }
    return text.substr(0, query + 1) + rewritten +
           (fragment == std::string::npos ? std::string() : text.substr(fragment));
  }

  // One argument that is not a flag, or the value of a flag whose name says nothing:
  // a variable assignment, a header line, a url or a bare token.
  std::string Value(std::string value, size_t position) {
    const size_t eq = value.find('=');
    if (eq != std::string::npos && isVariableName(std::string_view(value).substr(0, eq))) {
      const std::string name = value.substr(0, eq);
      if (IsCredentialName(name) && isLiteral(std::string_view(value).substr(eq + 1))) {
        std::string placeholder = replacement(name);
        add(fmt::format("argument {}, which sets {}", position, name), placeholder);
        return name + "=" + placeholder;
      }
    }
    const size_t colon = value.find(':');
    if (colon != std::string::npos && isHeaderName(std::string_view(value).substr(0, colon)) &&
        value.compare(colon, 3, "://") != 0) {
      const std::string name = value.substr(0, colon);
      std::string_view rest = std::string_view(value).substr(colon + 1);
      while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
      // Everything after the name is replaced, including a word such as "Bearer".
      if (IsCredentialName(name) && isLiteral(rest)) {
        std::string placeholder = replacement(name);
        add(fmt::format("argument {}, the header {}", position, name), placeholder);
        return name + ": " + placeholder;
      }
    }
    if (looksLikeToken(value)) {
      // A bare token has no name to build on, so the placeholder uses its position: "${ARG_3}" for
      // the third argument.
      std::string placeholder =
          redacting() ? std::string(kRedacted) : fmt::format("${{ARG_{}}}", position);
      add(fmt::format("argument {}, which reads as an access token", position), placeholder);
      return placeholder;
    }
    return Url(std::move(value), fmt::format("the url in argument {}", position));
  }

  void Args(std::vector<std::string>& args) {
    for (size_t i = 0; i < args.size(); ++i) {
      const size_t position = i + 1;
      std::string& arg = args[i];
      // A lone "-" is a plain value, not a flag.
      if (arg.size() < 2 || arg[0] != '-') {
        arg = Value(std::move(arg), position);
        continue;
      }
      const size_t eq = arg.find('=');
      // Without '=', `eq` is npos and this copies the whole argument. `name` points into this
      // copy, not into `arg`, which is overwritten below.
      const std::string flag = arg.substr(0, eq);
      const size_t name_start = flag.find_first_not_of('-');
      const std::string_view name = name_start == std::string::npos
                                        ? std::string_view()
                                        : std::string_view(flag).substr(name_start);
      if (eq != std::string::npos) {
        std::string value = arg.substr(eq + 1);
        if (IsCredentialName(name) && isLiteral(value)) {
          std::string placeholder = replacement(name);
          add(fmt::format("argument {} ({})", position, flag), placeholder);
          arg = flag + "=" + placeholder;
        } else {
          arg = flag + "=" + Value(std::move(value), position);
        }
        continue;
      }
      // "--token VALUE": the next argument is the value unless it is a flag itself.
      if (IsCredentialName(name) && i + 1 < args.size() && !args[i + 1].starts_with('-') &&
          isLiteral(args[i + 1])) {
        // For {"--token", "abc"} the note names argument 2 and the value becomes "${TOKEN}".
        std::string placeholder = replacement(name);
        add(fmt::format("argument {}, the value of {}", position + 1, flag), placeholder);
        args[i + 1] = std::move(placeholder);
        // Skips the value just replaced, so that Value does not examine it as an argument of its
        // own.
        ++i;
      }
    }
  }

 private:
  bool redacting() const { return mode_ != CredentialMode::kPlaceholder; }
  std::string replacement(std::string_view name) const {
    return redacting() ? std::string(kRedacted) : placeholderFor(name);
  }

  // Notes carry the place and the replacement, never the withheld value.
  void add(std::string where, std::string placeholder) {
    withheld_.push_back({std::move(where), std::move(placeholder)});
  }

  CredentialMode mode_;
  std::vector<WithheldCredential> withheld_;
};

}  // namespace

bool IsCredentialName(std::string_view name) {
  // A word counts anywhere in the name and in any case: "X-Api-Key" matches through "key",
  // "Authorization" through "auth".
  const std::string lower = ToLowerAscii(name);
  for (std::string_view word : kCredentialWords)
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

WithheldText WithholdUrlCredentials(std::string text, std::string_view subject,
                                    CredentialMode mode) {
  Withholder withholder(mode);
  text = withholder.Url(std::move(text), subject);
  return {std::move(text), withholder.Take()};
}

WithheldArgs WithholdArgCredentials(std::vector<std::string> args, CredentialMode mode) {
  Withholder withholder(mode);
  withholder.Args(args);
  return {std::move(args), withholder.Take()};
}

std::string RedactUrlCredentials(std::string_view url) {
  return WithholdUrlCredentials(std::string(url), "the url", CredentialMode::kRedact).text;
}

// Unlike RedactUrlCredentials, leaves the user information of each url in place.
std::string RedactUrlQueryCredentials(std::string_view text) {
  return WithholdUrlCredentials(std::string(text), "the url", CredentialMode::kRedactQuery).text;
}

std::vector<std::string> RedactArgCredentials(std::vector<std::string> args) {
  return WithholdArgCredentials(std::move(args), CredentialMode::kRedact).args;
}

}  // namespace qov::base
