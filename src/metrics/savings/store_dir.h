// The store directory as the store and retention see it: its entries, and whether it
// is merely not made yet.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace qov::metrics::savings {

struct dirEntry {
  std::string name;
  bool regular = false;  // a regular file (not a link, directory, pipe, socket or device)
};

// The entries of `dir` ("." and ".." aside), sorted by name. An entry's type is taken
// from the listing, or from a status query that does not follow links when the listing
// does not say. Errors: "open <dir>: ..." and the like.
base::Result<std::vector<dirEntry>> listStoreDir(const std::string& dir);

// True when `dir` does not exist yet but could be made: the nearest existing path above
// it is a directory, or nothing on the way to the root exists. A status query failing
// other than with "does not exist" means not absent, and so does a nearest existing
// ancestor that is not a directory: such a directory can never appear, so its listing
// failure must be reported.
bool storeDirAbsent(const std::string& dir);

}  // namespace qov::metrics::savings
