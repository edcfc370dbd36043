// The resource every exported signal carries: who is sending.
#pragma once

#include <string_view>

#include "telemetry/span_data.h"

namespace qov::telemetry {

inline constexpr std::string_view kSchemaURL = "https://opentelemetry.io/schemas/1.39.0";

// service.name "qov", service.version, os.type "linux", host.arch "amd64",
// qov.distribution, service.instance.id (the installation ID) and qov.tokenizer, in
// that order, under kSchemaURL; merged over what OTEL_RESOURCE_ATTRIBUTES and
// OTEL_SERVICE_NAME describe: keys only the environment has follow, and on a key both
// have ours wins. A malformed OTEL_RESOURCE_ATTRIBUTES is ignored whole.
Resource ProvideResource(std::string_view version, std::string_view distribution,
                         std::string_view installation_id, std::string_view tokenizer);

}  // namespace qov::telemetry
