/*
 * Turns proxy failures into what a client receives: either a tool result flagged isError or an
 * error, with the server's alias in the text or the structured data. Tool calls and other requests
 * have parallel builders that share the same message and reason helpers, so the wording stays
 * alike. Builders that take a context also record an error type on it for telemetry. The bare-URI
 * functions form a chain: the owner count picks a reason, the reason picks the candidates, and
 * both feed the message and the data.
 */
#include "proxy/errors.h"

#include <algorithm>

#include <fmt/core.h>

#include "admission/admission.h"
#include "base/check.h"
#include "base/format.h"
#include "base/json.h"
#include "telemetry/trace.h"

namespace qov::proxy {
namespace {

// The text is for the reader, while `_meta` gives programs the alias and kind without parsing it.
// `_meta` is set last and so is encoded after isError, an order the golden tests depend on.
mcp::JsonObject errorResult(std::string_view text, std::string_view alias, std::string_view kind) {
  mcp::JsonObject result = mcp::TextResult(text, true);
  base::json::Writer meta;
  meta.BeginObject().Member(kMetaServer, alias).Member(kMetaErrorKind, kind).EndObject();
  result.Set("_meta", meta.Take());
  return result;
}

// Ends a switch over the surface for values outside the enumerators; the number is printed because
// such a value has no name.
[[noreturn]] void unhandledSurface(lifecycle::Surface surface) {
  base::Fatal(fmt::format("unhandled Surface({})", static_cast<int>(surface)));
}

// The separator goes before every item but the first, so an empty list gives an empty string.
std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ", ";
    out += texts[i];
  }
  return out;
}

// Maps 0 owners to unattributable and 2 or more to ambiguous. Exactly one owner is an error only
// where the caller sets `one_owner_allowed`; elsewhere a single owner resolves the URI, so
// arriving here stops the process.
ResolveReason reasonForOwnerCount(size_t owners, bool one_owner_allowed) {
  if (owners == 0) return ResolveReason::kUnattributable;
  if (owners >= 2) return ResolveReason::kAmbiguous;
  if (!one_owner_allowed)
    base::Fatal(
        "proxy: reasonForOwnerCount called for a one-owner read (success path, not an error)");
  return ResolveReason::kRequiresPrefixed;
}

}  // namespace

// Keeps the sentinel as the cause, so callers can match it with base::Is while the message names
// the alias, as in: server "nope": unknown server alias.
base::Error unknownServerError(const base::Context& ctx, std::string_view alias) {
  base::Error err = base::Error::WithCause(
      fmt::format("server {}: {}", base::Quote(alias), kErrUnknownServer.Message()),
      kErrUnknownServer);
  telemetry::SetErrorType(ctx, err, telemetry::kErrorTypeNotFound);
  return err;
}

// A missing record and a record with an empty reason both read as "unknown", so the messages built
// from it never end in a blank.
std::string unavailableReason(const std::optional<lifecycle::HealthSnapshot>& snapshot) {
  if (!snapshot || snapshot->reason.empty()) return "unknown";
  return snapshot->reason;
}

// The error form, matched through its kErrUnavailable cause; unavailableErrorResult is the
// tool-result form of the same failure.
base::Error unavailableError(std::string_view alias,
                             const std::optional<lifecycle::HealthSnapshot>& snapshot) {
  return base::Error::WithCause(fmt::format("server {} is unavailable: {}: {}", base::Quote(alias),
                                            unavailableReason(snapshot), kErrUnavailable.Message()),
                                kErrUnavailable);
}

mcp::JsonObject unavailableErrorResult(std::string_view alias,
                                       const std::optional<lifecycle::HealthSnapshot>& snapshot) {
  return errorResult(
      fmt::format("Server '{}' is unavailable: {}", alias, unavailableReason(snapshot)), alias,
      kKindServerUnavailable);
}

// Data {"retry_after":30} from alpha becomes
// {"qov_original_data":{"retry_after":30},"qov_server":"alpha"}. Code and message are kept, so
// clients that act on the code still work.
base::Error attributeJSONRPCError(std::string_view alias, const mcp::JsonRpcError& e) {
  base::json::Writer data;
  data.BeginObject().Key(kMetaOriginalData);
  // The original data must not break the enclosing object. Empty data is written as null, valid
  // JSON is embedded as it is, and anything else is quoted as a string. Validate returns an error,
  // so its negation means valid.
  if (e.data.empty())
    data.Null();
  else if (!base::json::Validate(e.data))
    data.Raw(base::json::Trim(e.data));
  else
    data.String(e.data);
  data.Member(kMetaServer, alias).EndObject();
  return mcp::NewJsonRpcError(e.code, e.message, data.Take());
}

base::Result<mcp::JsonObject> attributeCallResult(std::string_view alias,
                                                  base::Result<mcp::JsonObject> result) {
  if (result) return result;
  // Only JSON-RPC errors come from the server's own answer; other failures, such as a lost
  // connection, pass through unchanged.
  if (const auto* rpc = base::As<mcp::JsonRpcError>(result.error()))
    return base::Fail(attributeJSONRPCError(alias, *rpc));
  return result;
}

base::Error attributeDownstreamError(std::string_view alias, base::Error err) {
  // An empty error means success and is returned before any lookup, so callers can pass their
  // error without checking it first.
  if (!err) return err;
  if (const auto* rpc = base::As<mcp::JsonRpcError>(err)) return attributeJSONRPCError(alias, *rpc);
  return err;
}

// Stdio clients get an extra hint naming tools they can call. An unset surface has no audience to
// address and stops the process.
std::string admissionMessage(lifecycle::Surface surface, std::string_view alias) {
  std::string text = fmt::format(
      "Server '{}': another caller holds it, so QOV never sent this call. Send it again.", alias);
  switch (surface) {
    case lifecycle::Surface::kStdio:
      return text +
             " qov__status reports whether a qov__execute script is holding every server, and "
             "for how long.";
    case lifecycle::Surface::kDashboard:
      return text;
    case lifecycle::Surface::kUnset:
      base::Fatal("no refusal audience for an unset surface");
  }
  unhandledSurface(surface);
}

// Anything but an expired deadline counts as cancelled, even a context that is still live, so
// `ctx` should be the one that bounded the admission wait.
std::string_view admissionErrorType(const base::Context& ctx) {
  if (base::Is(ctx.Err(), base::kErrDeadlineExceeded)) return telemetry::kErrorTypeTimeout;
  return telemetry::kErrorTypeCancelled;
}

// For admission failures that are not refusals. They are recorded as internal errors and never
// worded as contention, since "Send it again" would mislead the client.
base::Error admissionDefect(const base::Context& ctx, std::string_view alias, base::Error err) {
  base::Error out = base::Wrap(std::move(err), fmt::format("admit {}", base::Quote(alias)));
  telemetry::SetErrorType(ctx, out, telemetry::kErrorTypeInternalError);
  return out;
}

// A refusal becomes a successful Result with an isError body; any other error fails the Result
// through admissionDefect.
base::Result<mcp::JsonObject> admissionErrorResult(const base::Context& ctx,
                                                   lifecycle::Surface surface,
                                                   std::string_view alias, base::Error err) {
  if (!base::Is(err, admission::kErrNotAdmitted))
    return base::Fail(admissionDefect(ctx, alias, std::move(err)));
  telemetry::SetResultErrorType(ctx, admissionErrorType(ctx));
  return errorResult(admissionMessage(surface, alias), alias, kKindAdmissionContended);
}

// Makes the same split as admissionErrorResult for requests that have no isError form: the refusal
// travels as a JSON-RPC error with the kind and alias in its data.
base::Error admissionError(const base::Context& ctx, lifecycle::Surface surface,
                           std::string_view alias, base::Error err) {
  if (!base::Is(err, admission::kErrNotAdmitted))
    return admissionDefect(ctx, alias, std::move(err));
  base::json::Writer data;
  data.BeginObject()
      .Member(kMetaErrorKind, kKindAdmissionContended)
      .Member(kMetaServer, alias)
      .EndObject();
  base::Error out =
      mcp::NewJsonRpcError(mcp::kInternalError, admissionMessage(surface, alias), data.Take());
  telemetry::SetErrorType(ctx, out, admissionErrorType(ctx));
  return out;
}

// These strings are sent to clients in the `reason` field of the error data, so changing one
// changes the protocol.
std::string_view String(ResolveReason reason) {
  switch (reason) {
    case ResolveReason::kRequiresPrefixed:
      return "requires_prefixed";
    case ResolveReason::kAmbiguous:
      return "ambiguous";
    case ResolveReason::kUnattributable:
      return "unattributable";
  }
  base::Fatal("proxy: unknown resolveReason");
}

std::vector<std::string> quoteEach(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(base::Quote(t));
  return out;
}

std::vector<std::string> bareResourceURICandidates(std::string_view uri,
                                                   const std::vector<std::string>& owners,
                                                   const std::vector<std::string>& roster,
                                                   ResolveReason reason) {
  std::vector<std::string> out;
  if (reason == ResolveReason::kUnattributable) {
    out = roster;
  } else {
    for (const auto& alias : owners) out.push_back(alias + "+" + std::string(uri));
  }
  // Sorting makes the output independent of the order of the inputs and settles which candidate is
  // quoted when only the first is used.
  std::sort(out.begin(), out.end());
  return out;
}

// `candidates` must come from the same reason: the first two texts present them as URIs, the last
// as server names.
std::string bareResourceURIMessage(std::string_view uri, ResolveReason reason,
                                   const std::vector<std::string>& candidates) {
  static constexpr std::string_view kFormat = "{alias}+<uri>";
  switch (reason) {
    case ResolveReason::kRequiresPrefixed:
      return fmt::format(
          "Resource URI {} is missing a server prefix. Retry with a server-prefixed URI of the "
          "form {}, e.g. {}.",
          base::Quote(uri), base::Quote(kFormat),
          base::Quote(candidates.empty() ? std::string() : candidates.front()));
    case ResolveReason::kAmbiguous:
      return fmt::format(
          "Resource URI {} is missing a server prefix and is advertised by multiple servers. "
          "Retry with one of these server-prefixed URIs of the form {}: {}.",
          base::Quote(uri), base::Quote(kFormat), joined(quoteEach(candidates)));
    case ResolveReason::kUnattributable:
      return fmt::format(
          "Resource URI {} is missing a server prefix and no enabled server advertises it, so "
          "it cannot be read or subscribed to as sent (a server-prefixed URI has the form {}). "
          "Verify the intended server is enabled and advertises this resource. Enabled "
          "servers: {}.",
          base::Quote(uri), base::Quote(kFormat), joined(quoteEach(candidates)));
  }
  base::Fatal("proxy: unknown resolveReason in bareResourceURIMessage");
}

// The candidates are computed once and used for both the data and the message, so the two can't
// disagree.
base::Error bareResourceURIError(std::string_view uri, const std::vector<std::string>& owners,
                                 bool one_owner_allowed, const std::vector<std::string>& roster) {
  ResolveReason reason = reasonForOwnerCount(owners.size(), one_owner_allowed);
  std::vector<std::string> candidates = bareResourceURICandidates(uri, owners, roster, reason);
  base::json::Writer data;
  data.BeginObject()
      .Member(kMetaErrorKind, kKindBareResourceURI)
      .Member("format", "{alias}+<uri>")
      .Key("candidates")
      .BeginArray();
  for (const auto& c : candidates) data.String(c);
  data.EndArray().Member("reason", String(reason)).EndObject();
  return mcp::NewJsonRpcError(mcp::kInvalidParams, bareResourceURIMessage(uri, reason, candidates),
                              data.Take());
}

// Adds the telemetry record to bareResourceURIError, which has no context and leaves no trace of
// its own.
base::Error newBareResolutionError(const base::Context& ctx, std::string_view uri,
                                   const std::vector<std::string>& owners, bool one_owner_allowed,
                                   const std::vector<std::string>& roster) {
  base::Error err = bareResourceURIError(uri, owners, one_owner_allowed, roster);
  telemetry::SetErrorType(ctx, err, telemetry::kErrorTypeInvalidParams);
  return err;
}

}  // namespace qov::proxy
