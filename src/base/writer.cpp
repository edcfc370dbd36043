#include "base/writer.h"

#include "base/files.h"

namespace qov::base {

void FdWriter::Write(std::string_view text) { (void)WriteAll(fd_, text); }

}  // namespace qov::base
