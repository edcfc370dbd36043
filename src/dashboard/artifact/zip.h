// The zip container of the dashboard artifact: a writer of exactly the entry form the
// artifact uses and a reader that trusts nothing it reads.
//
// The writer emits, for every entry, only its name and the Deflate method: no times (the
// DOS date and time are zero), no extra fields, no comments, no file modes, version
// needed 2.0, and the sizes and CRC-32 in a trailing data descriptor so that content is
// streamed. The same entries with the same content therefore give the same bytes. The
// UTF-8 flag is set only for a valid UTF-8 name that is not plain ASCII.
//
// The reader takes the central directory as the index but checks it against the rest of
// the file before any entry is used: the end record must close the file, the directory
// must end where the end record begins, every local header must repeat its entry's name
// and method, every entry's data must lie before the directory, and no two entries may
// share bytes (the trick of overlapping entries behind small "zip bombs"). Inflating
// checks the CRC-32 and the declared size. Zip64 archives are refused: an artifact is far
// below the sizes that need it. Deflate itself is zlib's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qov::dashboard::artifact {

// Where bytes go; the zip writer and the entry copy write through it.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual base::Error Write(std::string_view data) = 0;
};

// A sink that appends to a string.
class StringSink final : public ByteSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  base::Error Write(std::string_view data) override {
    out_.append(data);
    return {};
  }

 private:
  std::string& out_;
};

// A sink that writes to a file descriptor (not owned), buffered.
class FdSink final : public ByteSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  base::Error Write(std::string_view data) override;
  // Writes out what is buffered.
  base::Error Flush();

 private:
  int fd_;
  std::string buffer_;
};

// Where bytes come from, read in order until the end (a read of 0 bytes).
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual base::Result<size_t> Read(char* out, size_t n) = 0;
};

// Reads a file descriptor (not owned) from its current position.
class FdSource final : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  base::Result<size_t> Read(char* out, size_t n) override;

 private:
  int fd_;
};

class StringSource final : public ByteSource {
 public:
  explicit StringSource(std::string_view data) : data_(data) {}
  base::Result<size_t> Read(char* out, size_t n) override;

 private:
  std::string_view data_;
};

// Random access to the bytes of an archive; the reader reads by offset only.
class RandomAccess {
 public:
  virtual ~RandomAccess() = default;
  // Reads exactly `n` bytes at `offset`; a short read is an error.
  virtual base::Error ReadAt(char* out, size_t n, uint64_t offset) const = 0;
};

class FdRandomAccess final : public RandomAccess {
 public:
  explicit FdRandomAccess(int fd) : fd_(fd) {}
  base::Error ReadAt(char* out, size_t n, uint64_t offset) const override;

 private:
  int fd_;
};

class StringRandomAccess final : public RandomAccess {
 public:
  explicit StringRandomAccess(std::string_view data) : data_(data) {}
  base::Error ReadAt(char* out, size_t n, uint64_t offset) const override;

 private:
  std::string_view data_;
};

class ZipWriter {
 public:
  explicit ZipWriter(ByteSink& out);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Starts an entry (ending the previous one); the sink it returns takes its content.
  base::Result<ByteSink*> Create(std::string_view name);
  // Ends the last entry and writes the central directory and the end record.
  base::Error Close();

 private:
  class EntrySink;
  struct Written;
  base::Error endEntry();
  base::Error emit(std::string_view data);

  ByteSink& out_;
  uint64_t offset_ = 0;
  std::vector<Written> written_;
  std::unique_ptr<EntrySink> current_;
  bool closed_ = false;
};

// One entry of the central directory, checked against its local header.
struct ZipEntry {
  std::string name;  // as stored
  uint16_t creator_version = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc32 = 0;
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  uint32_t external_attrs = 0;
  uint64_t header_offset = 0;
  uint64_t data_offset = 0;  // where the compressed bytes begin

  // The entry's file-type and permission bits as its creator recorded them (0 when the
  // creator recorded none); S_IFDIR for a DOS directory attribute.
  uint32_t Mode() const;
};

// What every fault of an archive's own bytes classifies as (not a zip archive, a damaged
// directory or entry, a checksum mismatch, an unsupported entry); a failure to read the
// bytes does not.
extern const base::Error kErrZipFormat;

// The refusal of a directory of more entries than asked for, before it is read.
struct ZipEntryCount {
  uint64_t count = 0;
  std::string Message() const;
};

// Reads and checks the directory of an archive of `size` bytes. Errors describe the
// fault ("not a zip archive", "local header of entry %q does not match ..."); more than
// `max_entries` entries is a ZipEntryCount.
base::Result<std::vector<ZipEntry>> ReadZipDirectory(const RandomAccess& in, uint64_t size,
                                                     uint64_t max_entries = UINT64_MAX);

// An entry `CopyZipEntry` cannot read at all: encrypted, or compressed by a method other
// than store and Deflate.
extern const base::Error kErrZipUnsupportedEntry;

// Decompresses one entry into `out`, checking its size and CRC-32. Fails before reading
// for an encrypted entry or a method other than store and Deflate.
base::Error CopyZipEntry(const RandomAccess& in, const ZipEntry& entry, ByteSink& out);

}  // namespace qov::dashboard::artifact
