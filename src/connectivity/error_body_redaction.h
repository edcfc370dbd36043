// Error answers of a remote server without the values resolved for it.
//
// The MCP layer quotes the start of an error answer's body in its error, and that error
// is logged and kept. A server (or a front end before it) that echoes the request's
// headers would put the configured credentials there. This layer of a server's HTTP
// chain redacts the body of every answer with a status outside 2xx as it is read; the
// bodies of successful answers, the server's own messages, pass unchanged.
#pragma once

#include <memory>

#include "base/redactor.h"
#include "httpclient/client.h"

namespace qov::connectivity {

class RedactErrorBodies final : public httpclient::RoundTripper {
 public:
  RedactErrorBodies(std::shared_ptr<httpclient::RoundTripper> base,
                    std::shared_ptr<const base::Redactor> redactor);
  base::Result<httpclient::Response> RoundTrip(const base::Context& ctx,
                                            httpclient::Request request) override;

 private:
  const std::shared_ptr<httpclient::RoundTripper> base_;
  const std::shared_ptr<const base::Redactor> redactor_;
};

}  // namespace qov::connectivity
