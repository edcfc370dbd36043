// Recognising credentials that users write straight into a server's launch description:
// `https://user:pass@host/mcp`, `?api_key=...`, `--token=...`, `-e GITHUB_TOKEN=...`,
// `--header "Authorization: Bearer ..."`, and a few well-known token shapes.
//
// Two callers want different things from the same recogniser. An export file is handed
// to someone else: each literal becomes a `${NAME}` placeholder where a name is at hand
// (the launcher expands those in arguments from the server's environment) or is left
// out where none fits (the user information of a url). Text the process shows or logs
// (a status answer, an API answer, a log record) keeps its shape and shows "[redacted]"
// in place of each value.
//
// Which values count is a matter of names: a flag, query parameter, variable or header
// whose name holds one of the credential words (see IsCredentialName), plus the token
// shapes. Values that already are `$NAME` or `${NAME}` references pass.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qov::base {

// True when the name (a flag without its dashes, a query parameter, a variable, a header)
// says its value is a credential: it holds, ignoring case, "key", "token", "secret",
// "pass", "pwd", "auth" or "credential".
bool IsCredentialName(std::string_view name);

enum class CredentialMode {
  kPlaceholder,  // `${NAME}` placeholders; a url's user information is left out
  kRedact,       // "[redacted]" in place of every value, the user information included
  kRedactQuery,  // as kRedact, but a url's user information is left for the caller
};

// One literal credential found and replaced.
struct WithheldCredential {
  std::string where;        // "the user information of its url", "argument 2 (--token)"
  std::string placeholder;  // what stands in its place; empty when it was left out

  bool operator==(const WithheldCredential&) const = default;
};

// Every url inside `text` (one may sit in a longer value: "Upstream https://u:p@h"):
// its user information and its credential query parameters. `subject` names the url in
// the reports ("its url").
struct WithheldText {
  std::string text;
  std::vector<WithheldCredential> withheld;
};
WithheldText WithholdUrlCredentials(std::string text, std::string_view subject,
                                    CredentialMode mode);

// Command-line arguments: flags with credential names and their values, variable
// assignments, header lines, bare tokens and urls, left to right.
struct WithheldArgs {
  std::vector<std::string> args;
  std::vector<WithheldCredential> withheld;
};
WithheldArgs WithholdArgCredentials(std::vector<std::string> args, CredentialMode mode);

// The redacting forms, for text that is shown or logged.
std::string RedactUrlCredentials(std::string_view url);
// Only the credential query parameters (`?api_key=...`) of the urls in `text`.
std::string RedactUrlQueryCredentials(std::string_view text);
std::vector<std::string> RedactArgCredentials(std::vector<std::string> args);

}  // namespace qov::base
