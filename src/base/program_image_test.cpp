#include "base/program_image.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace qov::base {
namespace {

// Read-only data of the program, so it lies in its file.
const char kMarker[] = "bytes the program carries in its file";

TEST(ProgramImageTest, TheProgramsDataIsFoundAtItsOffsetInTheFile) {
  std::optional<uint64_t> offset = ProgramFileOffset(kMarker, sizeof kMarker);
  ASSERT_TRUE(offset.has_value());
  int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string read(sizeof kMarker, '\0');
  EXPECT_EQ(::pread(fd, read.data(), read.size(), static_cast<off_t>(*offset)),
            static_cast<ssize_t>(read.size()));
  ::close(fd);
  EXPECT_EQ(std::memcmp(read.data(), kMarker, sizeof kMarker), 0);
}

TEST(ProgramImageTest, MemoryOutsideTheProgramsFileHasNoOffset) {
  auto heap = std::make_unique<char[]>(64);
  EXPECT_FALSE(ProgramFileOffset(heap.get(), 64).has_value());
  // Bytes that run past the end of a segment's file bytes.
  const ProgramImage image = FindProgramImage();
  ASSERT_FALSE(image.segments.empty());
  const ProgramSegment& s = image.segments.front();
  EXPECT_FALSE(ProgramFileOffset(reinterpret_cast<const void*>(s.start + s.file_size - 4), 8));
}

}  // namespace
}  // namespace qov::base
