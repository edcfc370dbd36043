/*
 * Builds the texts that tell a caller why a dashboard without declared requirements was stopped
 * and what to do next. There are two sources: a JSON copy embedded in the program, parsed once and
 * filled in by BlockedState, and the constant sentences here, which notice() joins as intro,
 * middle and closing. Both use brace placeholders that are replaced in a single pass, so a
 * dashboard name that looks like a placeholder stays literal. The missing-id warning stands apart
 * and is assembled on its own.
 */
#include "dashboard/copy/copy.h"

#include <array>

#include "base/check.h"
#include "base/json.h"

namespace qov::dashboard::copy {

// Read as a C string when it is parsed, so the array must end with a NUL byte. The extern is
// needed because a const at namespace scope would otherwise be private to its source file.
extern const char kEmbeddedBlockedCopy[];

namespace json = base::json;

const std::string_view kUpdateStopIntro =
    "Dashboard `{name}` predates the requirements manifest (no `schema_version`), so this call "
    "was stopped and nothing was written.";
const std::string_view kValidateIntro =
    "Dashboard `{name}` predates the requirements manifest (no `schema_version`) and cannot be "
    "exported or duplicated.";
const std::string_view kUndeclaredIntro =
    "Dashboard `{name}` has a `schema_version` but no `requirements` object, so its declaration "
    "is absent and it cannot be exported.";
// Fits the middle slot of notice() in place of the candidate sentence. That slot is inserted as it
// stands, so a placeholder here would not be filled.
const std::string_view kBuildFailedMiddle =
    "The build failed, so the source was not scanned for candidates. Fix the build errors first.";

namespace {

// The {call} part differs between notices and is filled by notice().
constexpr std::string_view kClosing =
    "Unverified: this is a string match that misses typos, deleted servers, and dynamically "
    "computed names, and can include aliases sitting in dead code or comments. Read the source "
    "and confirm the list with the user, then call `ui_builder__update_dashboard` {call}.";

// Replaces each placeholder in one left-to-right pass: inserted text is not searched again.
std::string fill(std::string_view text, std::string_view verb, std::string_view name) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text.substr(i).starts_with("{verb}")) {
      out += verb;
      // Six is the length of "{verb}" and also of "{name}"; a placeholder of another length needs
      // its own step. Other braces are copied through. With verb "duplicated" and name "{verb}",
      // the text "{verb}: {name}" becomes "duplicated: {verb}".
      i += 6;
    } else if (text.substr(i).starts_with("{name}")) {
      out += name;
      i += 6;
    } else {
      out += text[i++];
    }
  }
  return out;
}

// The placeholder must not be empty, since an empty one matches at every position and the loop
// would not advance. The search resumes after the replaced text in the source, so the inserted
// value is not scanned.
std::string replaceAll(std::string_view text, std::string_view placeholder,
                       std::string_view value) {
  std::string out;
  size_t i = 0;
  while (true) {
    size_t at = text.find(placeholder, i);
    if (at == std::string_view::npos) break;
    out.append(text.substr(i, at - i));
    out.append(value);
    i = at + placeholder.size();
  }
  out.append(text.substr(i));
  return out;
}

// Order and duplicates are kept. Two aliases a and b give "`a`, `b`", and an empty list gives the
// bare word none, without backticks, so it does not read as an alias.
std::string candidateList(const std::vector<std::string>& candidates) {
  if (candidates.empty()) return "none";
  std::string out;
  for (const std::string& c : candidates) {
    if (!out.empty()) out += ", ";
    out += "`" + c + "`";
  }
  return out;
}

std::string found(const std::vector<std::string>& candidates) {
  return "Candidate servers found by matching source text against configured aliases: " +
         candidateList(candidates) + ".";
}

}  // namespace

base::Result<BlockedParts> ParseBlockedCopy(std::string_view bytes) {
  // The first JSON value of the file; what follows it is not read.
  auto decodeError = [](base::Error cause) {
    return base::Wrapf(std::move(cause), "dashboard/copy: decode {}", kBlockedCopyPath);
  };
  std::string_view value = json::Trim(bytes);
  // The whole value is validated before the members are walked, which is why the walk's own result
  // can be dropped below.
  if (base::Error err = json::Validate(value)) return base::Fail(decodeError(err));
  if (json::KindOf(value) != json::Kind::kObject)
    return base::Fail(decodeError(base::Error::New("the copy must be a JSON object")));
  BlockedParts parts;
  // The callback can only ask the walk to stop, so the reason for stopping is carried out in this
  // variable.
  base::Error bad;
  (void)json::ForEachMember(value, [&](std::string_view key, std::string_view raw) {
    std::string* slot = key == "intro"       ? &parts.intro
                        : key == "prompt"    ? &parts.prompt
                        : key == "rationale" ? &parts.rationale
                                             : nullptr;
    // Unknown keys are refused, so a misspelt field is reported by name instead of showing up as a
    // missing one.
    if (!slot) {
      bad = base::Errorf("unknown field {}", base::json::String(key));
      return false;
    }
    std::optional<std::string> text = json::AsString(raw);
    if (!text) {
      bad = base::Errorf("field {} must be a string", base::json::String(key));
      return false;
    }
    *slot = std::move(*text);
    return true;
  });
  // Must come before the empty check: a walk that stopped early leaves later fields unset, and
  // they would be blamed instead of the real cause.
  if (bad) return base::Fail(decodeError(bad));
  // An absent field and an empty string look alike here and are both refused. The fixed order
  // means that the first gap is the one named, intro before prompt before rationale.
  for (auto [member, text] : std::array<std::pair<std::string_view, const std::string*>, 3>{
           {{"intro", &parts.intro}, {"prompt", &parts.prompt}, {"rationale", &parts.rationale}}})
    if (text->empty())
      return base::Fail(
          base::Errorf("dashboard/copy: {} is missing or empty in {}", member, kBlockedCopyPath));
  return parts;
}

const BlockedParts& LoadBlockedCopy() {
  // Parsed on the first call and shared afterwards; the language makes this initialisation happen
  // once even with several threads. The dereference below relies on the check not returning when
  // parsing failed.
  static const BlockedParts parts = [] {
    base::Result<BlockedParts> got = ParseBlockedCopy(kEmbeddedBlockedCopy);
    QOV_CHECK(got.has_value(), got ? std::string() : got.error().Message());
    return *got;
  }();
  return parts;
}

BlockedParts BlockedState(std::string_view verb, std::string_view name) {
  const BlockedParts& copy = LoadBlockedCopy();
  return {.intro = fill(copy.intro, verb, name),
          .prompt = fill(copy.prompt, verb, name),
          .rationale = fill(copy.rationale, verb, name)};
}

std::string BlockedMessage(std::string_view verb, std::string_view name) {
  BlockedParts parts = BlockedState(verb, name);
  return parts.intro + "\n\n" + parts.prompt + "\n\n" + parts.rationale;
}

std::string DuplicateBlocked(std::string_view name) { return BlockedMessage("duplicated", name); }

// The name goes into the intro and the call words into the closing, each before joining. The
// middle is not searched, so an alias that contains "{name}" appears unchanged.
std::string notice(std::string_view intro_template, std::string_view name, std::string_view middle,
                   std::string_view call_words) {
  return replaceAll(intro_template, "{name}", name) + " " + std::string(middle) + " " +
         replaceAll(kClosing, "{call}", call_words);
}

// The update call itself was stopped here, so the closing words ask for it to be made again; the
// other two notices use the wording for a first call.
std::string UpdateStopNotice(std::string_view name, const std::vector<std::string>& candidates) {
  return notice(kUpdateStopIntro, name, found(candidates), kCallAgainWithRequirements);
}

std::string ValidateNotice(std::string_view name, const std::vector<std::string>& candidates) {
  return notice(kValidateIntro, name, found(candidates), kCallWithRequirements);
}

std::string UndeclaredNotice(std::string_view name, const std::vector<std::string>& candidates) {
  return notice(kUndeclaredIntro, name, found(candidates), kCallWithRequirements);
}

std::string MissingIDWarning(std::string_view name) {
  // The name is filled into the first sentence alone. The literals after it are glued together
  // without separators, so each new sentence has to bring its own leading space.
  return replaceAll("Dashboard `{name}` has a `schema_version` but no `id`.", "{name}", name) +
         " It cannot be exported, because the artifact form requires an `id` at both seams, and "
         "import will never match it to its own lineage."
         " The remedy is to restore the `id` from version control, since `dashboard.json` is a "
         "version-controlled file."
         " `ui_builder__update_dashboard` does not fix this."
         " If the value is unrecoverable, `ui_builder__duplicate_dashboard` produces a copy "
         "carrying a fresh `id`, with `schema_version`, `requirements`, and every file preserved, "
         "at the cost of a new lineage that import never re-associates with the original."
         " Confirm with the user before making that call.";
}

}  // namespace qov::dashboard::copy
