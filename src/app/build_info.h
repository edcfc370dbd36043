// The build identity, fixed when the program is built and read-only afterwards.
#pragma once

namespace qov::app {
extern const char* const kBuildVersion;       // "YYYY.N"
extern const char* const kBuildDistribution;  // the distribution channel
extern const char* const kBuildCommit;        // seven hexadecimal digits
}  // namespace qov::app
