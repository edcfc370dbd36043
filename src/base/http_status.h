// The reason phrases of HTTP status codes, as the web server writes them on its status
// lines and the HTTP client puts them in its error texts.
#pragma once

#include <string_view>

namespace qov::base {

// "Not Found" for 404; "" for a status without a phrase here.
std::string_view HTTPStatusText(int status);

}  // namespace qov::base
