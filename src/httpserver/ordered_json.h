// JSON bodies of the route groups that build their answers with nlohmann's ordered_json
// (key order is part of the answer). Include it only from their .cpp files: nlohmann is
// heavy to compile.
#pragma once

#include <exception>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json.h"
#include "httpserver/http.h"

namespace qov::httpserver {

// `value` as the JSON API's answer; text that is not UTF-8 is replaced, never refused.
inline void WriteOrderedJSON(Response& res, int status, const nlohmann::ordered_json& value) {
  WriteJSON(res, status,
            value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

// The first JSON value of a request body, which must be an object; what follows it is not
// read.
inline base::Result<nlohmann::ordered_json> DecodeObjectBody(const std::string& body) {
  if (base::Error err = base::json::CheckDepth(body)) return base::Fail(err);
  std::istringstream in(body);
  nlohmann::ordered_json value;
  try {
    in >> value;
  } catch (const std::exception& e) {
    return base::Fail(base::Error::New(e.what()));
  }
  if (!value.is_object())
    return base::Fail(
        base::Errorf("request body must be a JSON object, got {}", value.type_name()));
  return value;
}

}  // namespace qov::httpserver
