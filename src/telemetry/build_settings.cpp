// The collector settings compiled into this build; only this file sees them, so
// changing them rebuilds one object.
#include "telemetry/settings.h"

#ifndef QOV_OTLP_ENDPOINT
#define QOV_OTLP_ENDPOINT ""
#endif
#ifndef QOV_OTLP_INSECURE
#define QOV_OTLP_INSECURE "false"
#endif

namespace qov::telemetry {

std::string_view BuildOTLPEndpoint() { return QOV_OTLP_ENDPOINT; }
std::string_view BuildOTLPInsecure() { return QOV_OTLP_INSECURE; }

}  // namespace qov::telemetry
