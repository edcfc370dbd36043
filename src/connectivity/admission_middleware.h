// The sending middleware of every downstream client session: once the session is
// published, nothing reaches the server unless the call's context carries an admission
// hold covering it, so no path can get around admission.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "mcp/client.h"

namespace qov::connectivity {

inline const base::Error kErrNoAdmission =
    base::Error::New("downstream call carries no admission for this server");

// Whether this start's session has been published (the start's session writer).
class CyclePublication {
 public:
  virtual ~CyclePublication() = default;
  virtual bool Published() const = 0;
};

// Whether a context carries admission for an alias (the process's admission).
class AdmissionQuerier {
 public:
  virtual ~AdmissionQuerier() = default;
  virtual bool Holds(const base::Context& ctx, std::string_view alias) const = 0;
};

// Both objects must outlive the session. A missing alias, publication or querier is a
// programming error and stops the program.
mcp::SendingMiddleware NewAdmissionMiddleware(std::string alias,
                                              const CyclePublication* publication,
                                              const AdmissionQuerier* querier);

}  // namespace qov::connectivity
