// Helpers shared by the catalog's unit tests (header only; production code does not
// include it).
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/writer.h"
#include "logging/formatter.h"
#include "logging/line_handler.h"
#include "logging/logger.h"

namespace qov::registry::testing {

// Makes the process logger keep every record as a JSON line for as long as it lives,
// and puts the previous logger back afterwards.
class LogCapture {
 public:
  LogCapture()
      : writer_(std::make_shared<base::StringWriter>()),
        logger_(std::make_shared<logging::LineHandler>(
            logging::NewJsonFormatter(), logging::Level::kDebug,
            std::vector<std::shared_ptr<base::Writer>>{writer_})),
        previous_(logging::Default()) {
    logging::SetDefault(logger_);
  }
  ~LogCapture() { logging::SetDefault(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const logging::Logger& Logger() const { return logger_; }

  // Every record so far, decoded.
  std::vector<nlohmann::json> Records() const {
    std::vector<nlohmann::json> out;
    std::string text = writer_->Text();
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      if (end > start) out.push_back(nlohmann::json::parse(text.substr(start, end - start)));
      start = end + 1;
    }
    return out;
  }

  // The records whose message is `msg`.
  std::vector<nlohmann::json> WithMessage(std::string_view msg) const {
    std::vector<nlohmann::json> out;
    for (auto& r : Records())
      if (r.value("msg", "") == msg) out.push_back(r);
    return out;
  }

 private:
  std::shared_ptr<base::StringWriter> writer_;
  logging::Logger logger_;
  logging::Logger previous_;
};

}  // namespace qov::registry::testing
