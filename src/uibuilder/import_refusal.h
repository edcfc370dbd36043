// The texts the import tool answers with when the dashboard service refuses a staging or
// a publishing call. Each says what went wrong, what is left of the import (nothing
// staged, still staged under the same id, or gone) and what the agent does next. They
// are pure functions of the error value.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qov::dashboard::importgate {
struct UnsatisfiedError;
}
namespace qov::dashboard::artifact {
struct CapExceededError;
}
namespace qov::registry {
struct CatalogUnavailableError;
}
namespace qov::dashboard {
struct ImportManifestInvalidError;
}

namespace qov::uibuilder {

// The text for any error; a kind it does not know gives the error's own text.
std::string importRefusalText(const base::Error& err);

std::string importManifestInvalidText(const dashboard::ImportManifestInvalidError& err);
std::string importUnsatisfiedText(const dashboard::importgate::UnsatisfiedError& err);
std::string importCatalogUnavailableText(const registry::CatalogUnavailableError& err);
std::string importCapExceededText(const dashboard::artifact::CapExceededError& err);
// `name` may be empty when the failure did not say which dashboard.
std::string importWriteFailedText(std::string_view name);

}  // namespace qov::uibuilder
