#include "base/writer.h"

#include "base/files.h"
#include "base/sigpipe.h"

namespace qov::base {

void FdWriter::Write(std::string_view text) {
  // A reader that has gone (a client that closed its end of our standard error) loses
  // the text; it does not end the process.
  SigpipeGuard sigpipe;
  if (WriteAll(fd_, text) != 0) sigpipe.Raised();
}

}  // namespace qov::base
