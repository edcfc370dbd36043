// How the gateway answers when a request concerns a downstream server that cannot be
// reached, refuses, or fails.
//
// A `tools/call` whose server had no session, or whose server another caller held, is
// answered with an isError result carrying `_meta` {qov_server, qov_error_kind}: a tool
// failure is the model's to read, not a protocol fault. Everything else is an error
// value; a downstream JSON-RPC error keeps its code and message and gets data
// {qov_original_data, qov_server}, so the client can tell which server raised it.
// Each shape also records the request span's error type where one is defined.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "lifecycle/health.h"
#include "lifecycle/state.h"
#include "mcp/jsonrpc.h"
#include "mcp/protocol.h"

namespace qov::proxy {

// Routing sentinels; compare by identity. kErrUnavailable is not
// lifecycle::kErrServerUnavailable, though both read "server unavailable".
inline const base::Error kErrUnknownServer = base::Error::New("unknown server alias");
inline const base::Error kErrUnavailable = base::Error::New("server unavailable");

// `_meta` and data keys, and the error kinds the gateway itself produces.
inline constexpr std::string_view kMetaServer = "qov_server";
inline constexpr std::string_view kMetaErrorKind = "qov_error_kind";
inline constexpr std::string_view kMetaOriginalData = "qov_original_data";
inline constexpr std::string_view kKindServerUnavailable = "server_unavailable";
inline constexpr std::string_view kKindAdmissionContended = "admission_contended";
inline constexpr std::string_view kKindBareResourceURI = "bare_resource_uri";
inline constexpr std::string_view kKindInternalError = "internal_error";

// "server %q: unknown server alias", recorded as "not_found".
base::Error unknownServerError(const base::Context& ctx, std::string_view alias);
// The snapshot's reason, or "unknown".
std::string unavailableReason(const std::optional<lifecycle::HealthSnapshot>& snapshot);
// "server %q is unavailable: <reason>: server unavailable", wrapping kErrUnavailable.
base::Error unavailableError(std::string_view alias,
                             const std::optional<lifecycle::HealthSnapshot>& snapshot);
// isError result "Server '<alias>' is unavailable: <reason>" with its `_meta`.
mcp::JsonObject unavailableErrorResult(std::string_view alias,
                                       const std::optional<lifecycle::HealthSnapshot>& snapshot);

// A JSON-RPC error found in `err` becomes the attributed error (no result); anything else
// passes unchanged.
base::Result<mcp::JsonObject> attributeCallResult(std::string_view alias,
                                                  base::Result<mcp::JsonObject> result);
base::Error attributeDownstreamError(std::string_view alias, base::Error err);
// Same code and message; data {"qov_original_data": <data as JSON, or as a JSON string
// when it does not parse, or null>, "qov_server": alias}.
base::Error attributeJSONRPCError(std::string_view alias, const mcp::JsonRpcError& e);

// The refusal sentence of a contended admission, per surface.
std::string admissionMessage(lifecycle::Surface surface, std::string_view alias);
// "timeout" when `ctx` ended by its deadline, else "cancelled".
std::string_view admissionErrorType(const base::Context& ctx);
// "admit %q: <err>", recorded as "internal_error".
base::Error admissionDefect(const base::Context& ctx, std::string_view alias, base::Error err);
// For tools/call: a contended refusal is an isError result; a defect an error.
base::Result<mcp::JsonObject> admissionErrorResult(const base::Context& ctx,
                                                   lifecycle::Surface surface,
                                                   std::string_view alias, base::Error err);
// For every other request: a contended refusal is JSON-RPC error -32603 with data
// {qov_error_kind, qov_server}; a defect as above.
base::Error admissionError(const base::Context& ctx, lifecycle::Surface surface,
                           std::string_view alias, base::Error err);

// Why a resource URI without a server prefix was refused.
enum class ResolveReason { kRequiresPrefixed = 0, kAmbiguous = 1, kUnattributable = 2 };
std::string_view String(ResolveReason reason);

std::vector<std::string> quoteEach(const std::vector<std::string>& texts);
std::vector<std::string> bareResourceURICandidates(std::string_view uri,
                                                   const std::vector<std::string>& owners,
                                                   const std::vector<std::string>& roster,
                                                   ResolveReason reason);
std::string bareResourceURIMessage(std::string_view uri, ResolveReason reason,
                                   const std::vector<std::string>& candidates);
// JSON-RPC error -32602 with data {qov_error_kind, format, candidates, reason}. A single
// owner with `one_owner_allowed` false is a read that resolves, never a refusal: asking
// for its error is a programming error that stops the process.
base::Error bareResourceURIError(std::string_view uri, const std::vector<std::string>& owners,
                                 bool one_owner_allowed, const std::vector<std::string>& roster);
// The same, recorded as "invalid_params".
base::Error newBareResolutionError(const base::Context& ctx, std::string_view uri,
                                   const std::vector<std::string>& owners, bool one_owner_allowed,
                                   const std::vector<std::string>& roster);

}  // namespace qov::proxy
