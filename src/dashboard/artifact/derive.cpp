/*
 * Derives the list of servers a dashboard needs from its declaration and the project's server
 * configuration. Derive walks the declared requirements, and deriveEntry resolves each to an
 * alias, looks up its server, has its provenance classified and fills in the fields that
 * provenance calls for. Gaps that a user can fill become advisories beside a partly filled
 * requirement, while a reserved or unconfigured alias, or another classification failure, ends the
 * whole derivation. Credentials are withheld from configs and registry urls before these are
 * recorded. A Deriver holds only its two functions, and results are built per call.
 */
#include "dashboard/artifact/derive.h"

#include <utility>

#include <fmt/core.h>

#include "base/check.h"
#include "base/format.h"
#include "config/model.h"
#include "dashboard/artifact/derive_credentials.h"
#include "registry/version.h"

namespace qov::dashboard::artifact {

// These two serve both as the sentinel attached to a typed error and as the start of that error's
// message.
const base::Error kErrReservedAlias =
    base::Error::New("declared requirement's bound alias is QOV-reserved");
const base::Error kErrAliasNotConfigured =
    base::Error::New("declared requirement's bound alias is not configured");

namespace {

std::string q(std::string_view text) { return base::Quote(text); }

std::string incompleteConfigText(std::string_view local_name, std::string_view alias) {
  return fmt::format(
      "dashboard requirement {}, bound to server alias {}, records an empty config: the alias "
      "declares no command, url or image, so derivation had no execution identity to project. "
      "Supply one in the list of servers this dashboard needs before exporting.",
      q(local_name), q(alias));
}

std::string incompleteProvenanceText(std::string_view local_name, std::string_view alias,
                                     std::string_view source) {
  return fmt::format(
      "dashboard requirement {}, bound to server alias {}, could not determine where this "
      "server comes from: its source {} is in no registry catalog this project has cached, and "
      "no refresh reaches that. Supply it in the list of servers this dashboard needs before "
      "exporting.",
      q(local_name), q(alias), q(source));
}

// Applies only to an empty pin, since DeriveVersion returns some text for anything else.
std::string incompleteVersionText(std::string_view local_name, std::string_view alias) {
  return fmt::format(
      "dashboard requirement {}, bound to server alias {}, records no version: the alias "
      "carries no version pin, so derivation had none to widen. Supply a version constraint in "
      "the list of servers this dashboard needs before exporting.",
      q(local_name), q(alias));
}

// The version and the pin are the same text whenever this is used, because only a pin passed
// through unchanged can be malformed.
std::string malformedVersionText(std::string_view local_name, std::string_view version,
                                 std::string_view pin) {
  return fmt::format(
      "dashboard requirement {}: version {} is not a version constraint like ^1.2.3. It "
      "travels verbatim from the {} version pin on the bound server alias. Correct it in the "
      "list of servers this dashboard needs before exporting, or correct the pin and export "
      "again.",
      q(local_name), q(version), q(pin));
}

// Names where the credential was and what stands there now; never the value itself.
std::string withheldCredentialText(std::string_view local_name, std::string_view alias,
                                   const WithheldCredential& withheld) {
  // An empty placeholder means the value was dropped with nothing put in its place, so the
  // sentence has to say so instead of naming a placeholder.
  const std::string replacement =
      withheld.placeholder.empty()
          ? std::string("The export file leaves it out")
          : fmt::format("The export file records the placeholder {} in its place",
                        withheld.placeholder);
  return fmt::format(
      "dashboard requirement {}, bound to server alias {}, carries a credential in {}. {}, so "
      "the credential does not leave this project; whoever imports the dashboard supplies "
      "their own when they set the server up.",
      q(local_name), q(alias), withheld.where, replacement);
}

bool isDigits(std::string_view run) {
  // An empty run is no number. This is what rejects "1..2", "1." and a lone "v" in
  // isSingleVersion.
  if (run.empty()) return false;
  for (char c : run)
    if (c < '0' || c > '9') return false;
  return true;
}

// Dot-separated, non-empty runs of letters, digits and hyphens.
bool isIdentifiers(std::string_view text) {
  size_t from = 0;
  while (true) {
    const size_t dot = text.find('.', from);
    // After a trailing dot, from equals the text's length. substr still accepts that and yields an
    // empty run, so "rc." is refused.
    const std::string_view run = text.substr(from, dot == text.npos ? text.npos : dot - from);
    if (run.empty()) return false;
    for (char c : run) {
      const bool ok =
          (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
    }
    if (dot == text.npos) return true;
    from = dot + 1;
  }
}

// The lenient single-version form: an optional v, one to three runs of digits (leading
// zeros allowed), an optional pre-release after "-" and build metadata after "+".
bool isSingleVersion(std::string_view pin) {
  if (pin.starts_with('v')) pin.remove_prefix(1);
  std::string_view build, prerelease;
  // Build metadata is cut off first because it may hold hyphens. In "1.2.3+a-b" a search for the
  // hyphen first would split inside the metadata and leave "1.2.3+a" as the number part. A second
  // plus is refused, as isIdentifiers does not allow that character.
  if (const size_t plus = pin.find('+'); plus != pin.npos) {
    build = pin.substr(plus + 1);
    if (!isIdentifiers(build)) return false;
    pin = pin.substr(0, plus);
  }
  // Splits at the first hyphen, so later ones belong to the pre-release: "1.2.3-rc-1" gives
  // "1.2.3" and "rc-1".
  if (const size_t hyphen = pin.find('-'); hyphen != pin.npos) {
    prerelease = pin.substr(hyphen + 1);
    if (!isIdentifiers(prerelease)) return false;
    pin = pin.substr(0, hyphen);
  }
  int parts = 0;
  size_t from = 0;
  while (true) {
    const size_t dot = pin.find('.', from);
    if (!isDigits(pin.substr(from, dot == pin.npos ? pin.npos : dot - from))) return false;
    if (++parts > 3) return false;
    if (dot == pin.npos) return true;
    from = dot + 1;
  }
}

// Adds at most one advisory. A malformed version is still recorded, so that the user can see and
// correct it.
void deriveVersionField(Requirement& requirement, const std::string& local_name,
                        std::string_view alias, std::string_view pin,
                        std::vector<Advisory>& advisories) {
  DerivedVersion derived = DeriveVersion(pin);
  requirement.version = derived.version;
  if (requirement.version.empty())
    advisories.push_back(NewEntryAdvisory(kAdvisoryRequirementIncomplete, local_name,
                                          incompleteVersionText(local_name, alias)));
  else if (derived.malformed)
    advisories.push_back(NewEntryAdvisory(kAdvisoryRequirementValueMalformed, local_name,
                                          malformedVersionText(local_name, derived.version, pin)));
}

}  // namespace

// Short form for logs and wrapping; the longer text with advice for the user is a separate member,
// set in deriveEntry.
std::string ReservedAliasError::Message() const {
  return fmt::format("{}: {}", kErrReservedAlias.Message(), local_name);
}

std::string AliasNotConfiguredError::Message() const {
  return fmt::format("{}: {}", kErrAliasNotConfigured.Message(), local_name);
}

DerivedVersion DeriveVersion(std::string_view pin) {
  if (pin.empty()) return {};
  // The caret goes in front of the pin as written: "1.2" becomes "^1.2" and "v1.2.3" becomes
  // "^v1.2.3", since isSingleVersion strips the v only from its own copy of the view.
  if (isSingleVersion(pin)) return {"^" + std::string(pin), false};
  // Whatever is not a single version, such as ">=1.2", passes through unchanged and is malformed
  // only if it does not parse as a constraint.
  return {std::string(pin), !registry::Constraint::Parse(pin).has_value()};
}

Deriver::Deriver(ServerConfigFunc server_config, registry::ClassifyProvenanceFunc classify)
    : server_config_(std::move(server_config)), classify_(std::move(classify)) {
  // Tests the members and not the parameters, which have been moved from by now. Derive calls both
  // without checking again.
  QOV_CHECK(server_config_ && classify_,
            "dashboard/artifact: NewDeriver requires a server-config and a classify function");
}

std::shared_ptr<const Deriver> NewDeriver(ServerConfigFunc server_config,
                                          registry::ClassifyProvenanceFunc classify) {
  return std::make_shared<const Deriver>(std::move(server_config), std::move(classify));
}

// All or nothing: the first entry that fails discards the requirements and advisories gathered so
// far. Advisories otherwise follow the order of the local names.
base::Result<Derivation> Deriver::Derive(const base::Context& ctx,
                                         const Declaration& declaration) const {
  Derivation out;
  // std::map iterates in ascending byte order of the local names.
  for (const auto& [local_name, declared] : declaration.requirements) {
    Requirement requirement;
    if (base::Error err = deriveEntry(ctx, local_name, declared, requirement, out.advisories))
      return base::Fail(std::move(err));
    out.manifest.emplace(local_name, std::move(requirement));
  }
  return out;
}

base::Error Deriver::deriveEntry(const base::Context& ctx, const std::string& local_name,
                                 const Declared& declared, Requirement& requirement,
                                 std::vector<Advisory>& advisories) const {
  // A requirement without binds_to is bound to the alias of its own name.
  const std::string alias = declared.binds_to.empty() ? local_name : declared.binds_to;
  // Comes before the configuration lookup, so a reserved alias is refused as such whether or not a
  // server is configured under it.
  if (config::IsReservedAlias(alias))
    return base::Error::Typed(
        ReservedAliasError{
            local_name, alias,
            fmt::format("dashboard requirement {} resolves to {}, which is a QOV-reserved alias "
                        "and never an installable dependency. Remove the requirement, or rebind "
                        "{} to a real server.",
                        q(local_name), q(alias), q(local_name))},
        kErrReservedAlias);

  std::optional<registry::ServerDeclaration> server = server_config_(alias);
  if (!server)
    return base::Error::Typed(
        AliasNotConfiguredError{
            local_name, alias,
            fmt::format("dashboard requirement {} binds to server alias {}, which is not "
                        "configured in this project. Correct the declaration or the "
                        "configuration and export again. Run ui_builder__validate_dashboard to "
                        "see every declared name that has drifted from the configuration.",
                        q(local_name), q(alias))},
        kErrAliasNotConfigured);

  // Set before classification so that the early return for an uncatalogued source carries the note
  // too.
  requirement.note = declared.note;
  base::Result<registry::ProvenanceTag> tag =
      classify_(ctx, *server, registry::RequirementLabel{local_name, alias});
  if (!tag) {
    // Only this one failure is treated as a gap. Other errors say nothing about the source, so
    // recording it as unknown would mislead.
    if (!base::Is(tag.error(), registry::kErrSourceNotInCatalog)) return tag.error();
    // The source is kept so that the user only has to add where it comes from.
    requirement.source = server->source;
    advisories.push_back(
        NewEntryAdvisory(kAdvisoryRequirementIncomplete, local_name,
                         incompleteProvenanceText(local_name, alias, server->source)));
    // May add a second advisory for the same requirement, for instance when an uncatalogued source
    // also has no pin. The provenance field is left unset on this path.
    deriveVersionField(requirement, local_name, alias, server->version, advisories);
    return {};
  }

  // A custom server is described by its config, so no version is derived for it and its pin is not
  // used.
  if (tag->provenance == registry::kProvenanceCustom) {
    requirement.provenance = tag->provenance;
    WithheldConfig withheld = WithholdCredentials(
        Config{server->command, server->args, server->url, server->image, server->transport});
    const Config& config = withheld.config;
    // Judged on the config after withholding, which is what will be exported. Args or a transport
    // alone do not count, since they do not say what to run or reach.
    if (config.command.empty() && config.url.empty() && config.image.empty())
      advisories.push_back(NewEntryAdvisory(kAdvisoryRequirementIncomplete, local_name,
                                            incompleteConfigText(local_name, alias)));
    // A withheld credential is a gap the recipient fills in, like an empty config.
    for (const WithheldCredential& credential : withheld.withheld)
      advisories.push_back(NewEntryAdvisory(kAdvisoryRequirementIncomplete, local_name,
                                            withheldCredentialText(local_name, alias, credential)));
    // Has to come last in this branch, because config refers into the object that is moved from
    // here.
    requirement.config = std::move(withheld.config);
  } else if (tag->provenance == registry::kProvenanceExternal) {
    requirement.provenance = tag->provenance;
    requirement.source = tag->source;
    // A private registry's url may carry the user's access to it; the recipient reaches
    // that registry with their own.
    WithheldUrl registry_url = WithholdUrlCredentials(tag->registry, "its registry's url");
    // The url is moved out separately, and the list of withheld credentials beside it stays usable
    // for the loop below.
    requirement.registry = std::move(registry_url.url);
    for (const WithheldCredential& credential : registry_url.withheld)
      advisories.push_back(NewEntryAdvisory(kAdvisoryRequirementIncomplete, local_name,
                                            withheldCredentialText(local_name, alias, credential)));
    deriveVersionField(requirement, local_name, alias, server->version, advisories);
  } else if (tag->provenance == registry::kProvenanceBrimvale) {
    requirement.provenance = tag->provenance;
    requirement.source = tag->source;
    // This branch records no registry, unlike the external one, so source and version alone
    // identify the server.
    deriveVersionField(requirement, local_name, alias, server->version, advisories);
  } else {
    // A provenance newly returned by the classifier needs a branch of its own above, or it ends up
    // here.
    QOV_UNREACHABLE(fmt::format("dashboard/artifact: unhandled provenance {}", q(tag->provenance)));
  }
  return {};
}

}  // namespace qov::dashboard::artifact
