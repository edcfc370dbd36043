// The size limits of a dashboard artifact, shared by export and import.
//
// One set of caps bounds both directions, so that whatever one project can export
// another can import: the archive's own size, the unpacked size of its content and its
// number of files. A cap is exceeded only when the measured value is greater than the
// limit; a value equal to it passes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qov::dashboard::artifact {

// Names one of the limits; the texts travel in refusals and API answers.
using CapKind = std::string_view;
inline constexpr CapKind kCapArchiveBytes = "archive_bytes";
inline constexpr CapKind kCapDecompressedBytes = "decompressed_bytes";
inline constexpr CapKind kCapEntryCount = "entry_count";
// Import only: the distinct directories an archive's names make, which its
// publication would create.
inline constexpr CapKind kCapDirectoryCount = "directory_count";

inline constexpr int64_t kMaxArchiveBytes = 33554432;        // 32 MiB
inline constexpr int64_t kMaxDecompressedBytes = 134217728;  // 128 MiB
inline constexpr int64_t kMaxEntries = 512;
inline constexpr int64_t kMaxDirectories = 512;

// The shared component pool's share of an export, carried into cap refusals so that the
// user learns how much of an overrun the shared components cause.
struct PoolShare {
  int64_t bytes = 0;
  int files = 0;

  bool operator==(const PoolShare&) const = default;
};

// "artifact cap exceeded: <cap> limit <limit>, actual <actual>". Made with
// `NewCapExceededError`; recovered with `base::As<CapExceededError>(err)`.
struct CapExceededError {
  std::string cap;
  int64_t limit = 0;
  int64_t actual = 0;
  int64_t pool_bytes = 0;
  int pool_files = 0;

  std::string Message() const;
};

base::Error NewCapExceededError(CapKind cap, int64_t limit, int64_t actual, PoolShare pool = {});

}  // namespace qov::dashboard::artifact
