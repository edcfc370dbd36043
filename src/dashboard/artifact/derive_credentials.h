// Keeping credentials out of an export file.
//
// A custom server travels as its launch description (command, arguments, url), and users
// do write tokens straight into those: `https://user:pass@host/mcp`, `?api_key=...`,
// `--token=...`, `-e GITHUB_TOKEN=...`, `--header "Authorization: Bearer ..."`. An export
// file is meant to be handed to someone else, so each such literal is replaced before
// the manifest is shown: by a `${NAME}` placeholder where a name is at hand (the
// launcher expands those in arguments from the server's environment), or left out where
// none fits (the user information of a url). The review names every replacement, never
// the value.
//
// Which values count is a matter of names: a flag, query parameter, variable or header
// whose name holds one of the secret words below, plus a few well-known token shapes
// that need no name. Values that already are `$NAME` or `${NAME}` references pass.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/credentials.h"
#include "dashboard/artifact/manifest.h"

namespace qov::dashboard::artifact {

// The recogniser lives in base, shared with what the process shows and logs.
using base::IsCredentialName;
using base::WithheldCredential;

// The configuration with every literal credential of its url and arguments replaced,
// and what was replaced, in order (url first, then the arguments left to right).
struct WithheldConfig {
  Config config;
  std::vector<WithheldCredential> withheld;
};
WithheldConfig WithholdCredentials(Config config);

// The same for one url on its own (a registry's): `subject` names it in the review
// ("its registry's url").
struct WithheldUrl {
  std::string url;
  std::vector<WithheldCredential> withheld;
};
WithheldUrl WithholdUrlCredentials(std::string url, std::string_view subject);

}  // namespace qov::dashboard::artifact
