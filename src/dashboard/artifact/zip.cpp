/*
 * Writes and reads zip archives. ZipWriter works in one pass: it deflates each entry straight into
 * a sink, puts the CRC and sizes in a descriptor after the data, and writes the central directory
 * on Close, so the output never has to seek. Reading takes two steps over a random-access input:
 * ReadZipDirectory checks the directory against the local headers and works out where each entry's
 * data begins, then CopyZipEntry unpacks one entry from there and checks its size and CRC. Sizes
 * and offsets are held to 32 bits, and zip64 and multi-disk archives are refused.
 */
#include "dashboard/artifact/zip.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/check.h"
#include "base/files.h"
#include "base/format.h"

namespace qov::dashboard::artifact {

using base::Error;
using base::Fail;
using base::Quote;
using base::Result;

namespace {

// Zip stores numbers low byte first, so 0x04034b50 appears in the file as 50 4b 03 04, the letters
// PK followed by 3 and 4.
constexpr uint32_t kLocalHeaderSig = 0x04034b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kDescriptorSig = 0x08074b50;
// The lengths of the fixed parts of the records. Name, extra field and comment follow them and are
// measured by fields inside the record.
constexpr size_t kLocalHeaderLen = 30;
constexpr size_t kCentralLen = 46;
constexpr size_t kEndLen = 22;
constexpr uint16_t kVersion20 = 20;
constexpr uint16_t kFlagEncrypted = 0x1;
constexpr uint16_t kFlagDescriptor = 0x8;
constexpr uint16_t kFlagUtf8 = 0x800;
constexpr uint16_t kMethodStore = 0;
constexpr uint16_t kMethodDeflate = 8;
constexpr size_t kChunk = 32 * 1024;
constexpr size_t kSinkBuffer = 64 * 1024;

void put16(std::string& out, uint16_t v) {
  out.push_back(char(v & 0xff));
  out.push_back(char(v >> 8));
}
void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
}
// Each byte goes through uint8_t because char may be signed: 0xff would otherwise widen to -1 and
// set all the higher bits of the result.
uint16_t get16(const char* p) { return uint16_t(uint8_t(p[0]) | (uint16_t(uint8_t(p[1])) << 8)); }
uint32_t get32(const char* p) {
  return uint32_t(uint8_t(p[0])) | (uint32_t(uint8_t(p[1])) << 8) |
         (uint32_t(uint8_t(p[2])) << 16) | (uint32_t(uint8_t(p[3])) << 24);
}

}  // namespace

// The cause shared by format errors, so a caller can test for a malformed archive without
// comparing messages.
const base::Error kErrZipFormat = Error::New("zip: malformed archive");

namespace {
// A fault of the archive's own bytes (as opposed to a failure to read them).
Error zipError(std::string text) {
  return Error::WithCause("zip: " + std::move(text), kErrZipFormat);
}
}  // namespace

// --- sinks and sources ------------------------------------------------------------------

Error FdSink::Write(std::string_view data) {
  if (buffer_.size() + data.size() > kSinkBuffer) {
    if (Error err = Flush()) return err;
  }
  // The buffer is empty here, either flushed above or empty before, so writing directly keeps the
  // bytes in order.
  if (data.size() >= kSinkBuffer) {
    if (int code = base::WriteAll(fd_, data)) return base::FromErrno(code);
    return {};
  }
  buffer_.append(data);
  return {};
}

Error FdSink::Flush() {
  if (buffer_.empty()) return {};
  int code = base::WriteAll(fd_, buffer_);
  // Cleared even when the write failed, so a later Flush does not send the same bytes twice.
  buffer_.clear();
  if (code) return base::FromErrno(code);
  return {};
}

// May return fewer bytes than asked for; zero for a non-zero n means the end of the input. A read
// interrupted by a signal is repeated.
Result<size_t> FdSource::Read(char* out, size_t n) {
  while (true) {
    ssize_t got = ::read(fd_, out, n);
    if (got >= 0) return size_t(got);
    if (errno != EINTR) return Fail(base::FromErrno(errno));
  }
}

// Consumes what it returns by moving the start of the view, and returns zero once nothing is left.
Result<size_t> StringSource::Read(char* out, size_t n) {
  size_t take = std::min(n, data_.size());
  std::memcpy(out, data_.data(), take);
  data_.remove_prefix(take);
  return take;
}

// Fills all n bytes or fails, going on after short reads. pread leaves the file position alone, so
// calls do not depend on one another.
Error FdRandomAccess::ReadAt(char* out, size_t n, uint64_t offset) const {
  size_t done = 0;
  while (done < n) {
    ssize_t got = ::pread(fd_, out + done, n - done, off_t(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return base::FromErrno(errno);
    }
    // Running out of file counts as a format error, because the range asked for came from the
    // archive's own fields.
    if (got == 0) return zipError("unexpected end of file");
    done += size_t(got);
  }
  return {};
}

Error StringRandomAccess::ReadAt(char* out, size_t n, uint64_t offset) const {
  // Compares by subtraction because offset + n could wrap around. The first test guarantees that
  // the subtraction itself does not.
  if (offset > data_.size() || n > data_.size() - offset) return zipError("unexpected end of file");
  std::memcpy(out, data_.data() + offset, n);
  return {};
}

// --- writer -----------------------------------------------------------------------------

struct ZipWriter::Written {
  std::string name;
  uint16_t flags = 0;
  uint32_t crc = 0;
  uint64_t compressed = 0;
  uint64_t uncompressed = 0;
  uint64_t offset = 0;
};

// Deflates what it is given into the archive and keeps the entry's CRC and sizes.
class ZipWriter::EntrySink final : public ByteSink {
 public:
  EntrySink(ZipWriter& owner, Written& entry) : owner_(owner), entry_(entry) {
    // Negative window bits select raw deflate without the zlib header and checksum, which is the
    // form zip stores; the CRC is kept separately.
    int rc =
        deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    QOV_CHECK(rc == Z_OK, "dashboard/artifact: deflateInit2 failed");
    entry_.crc = uint32_t(crc32(0, nullptr, 0));
  }
  ~EntrySink() override { deflateEnd(&z_); }

  Error Write(std::string_view data) override {
    if (finished_) return zipError("write to a finished entry");
    // The CRC and the uncompressed size cover the bytes as given, so both are updated before
    // compression.
    entry_.crc =
        uint32_t(crc32_z(entry_.crc, reinterpret_cast<const Bytef*>(data.data()), data.size()));
    entry_.uncompressed += data.size();
    return pump(data, Z_NO_FLUSH);
  }

  // Drives deflate to the end of its stream. This is needed even for an entry without content,
  // since an empty deflate stream still takes some bytes. A second call does nothing.
  Error Finish() {
    if (finished_) return {};
    finished_ = true;
    return pump({}, Z_FINISH);
  }

 private:
  Error pump(std::string_view data, int flush) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_.avail_in = uInt(data.size());
    char buf[kChunk];
    while (true) {
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = sizeof buf;
      int rc = deflate(&z_, flush);
      if (rc == Z_STREAM_ERROR) return zipError("deflate failed");
      size_t made = sizeof buf - z_.avail_out;
      if (made) {
        entry_.compressed += made;
        if (Error err = owner_.emit(std::string_view(buf, made))) return err;
      }
      // When finishing, the loop runs until deflate reports the end of the stream. Otherwise it
      // stops once the input is used up and the output buffer was not filled; a full buffer may
      // mean that more output is waiting.
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) break;
    }
    return {};
  }

  ZipWriter& owner_;
  Written& entry_;
  z_stream z_{};
  bool finished_ = false;
};

ZipWriter::ZipWriter(ByteSink& out) : out_(out) {}
ZipWriter::~ZipWriter() = default;

// All output passes through here, so offset_ is the position in the archive of the next byte. The
// recorded header offsets rely on that.
Error ZipWriter::emit(std::string_view data) {
  offset_ += data.size();
  return out_.Write(data);
}

namespace {
// Plain ASCII needs no flag, and bytes that are not valid UTF-8 must not claim to be. A name
// containing the bytes c3 a9 (é) gets 0x800.
uint16_t nameFlags(std::string_view name) {
  bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return uint8_t(c) < 0x80; });
  return (!ascii && base::ValidUtf8(name)) ? kFlagUtf8 : 0;
}
}  // namespace

// Finishes the entry before it and starts a new one. The returned sink belongs to the writer and
// is destroyed by the next Create or by Close, so it must not be used after either.
Result<ByteSink*> ZipWriter::Create(std::string_view name) {
  if (closed_) return Fail(zipError("writer closed"));
  if (Error err = endEntry()) return Fail(err);
  if (name.size() > 0xffff) return Fail(zipError("entry name too long"));
  Written w;
  w.name = std::string(name);
  w.flags = kFlagDescriptor | nameFlags(name);
  // Taken after endEntry has written the previous entry's descriptor; any earlier and the
  // directory would point at the wrong place.
  w.offset = offset_;
  std::string header;
  put32(header, kLocalHeaderSig);
  put16(header, kVersion20);
  put16(header, w.flags);
  put16(header, kMethodDeflate);
  put16(header, 0);  // time
  put16(header, 0);  // date
  put32(header, 0);  // crc, in the descriptor
  put32(header, 0);
  put32(header, 0);
  put16(header, uint16_t(name.size()));
  put16(header, 0);  // no extra field
  header.append(name);
  written_.push_back(std::move(w));
  if (Error err = emit(header)) return Fail(err);
  // The sink keeps a reference to the last element of written_, so it is made after the push_back.
  // endEntry has dropped the former sink before the list grows, so no sink is left with a
  // reference to an element that moved.
  current_ = std::make_unique<EntrySink>(*this, written_.back());
  return static_cast<ByteSink*>(current_.get());
}

Error ZipWriter::endEntry() {
  if (!current_) return {};
  Error err = current_->Finish();
  // Dropped before the error is looked at, so a failed entry is not finished a second time.
  current_.reset();
  if (err) return err;
  const Written& w = written_.back();
  // The descriptor and the directory have 32-bit fields, so larger values are refused here rather
  // than cut off by the casts below.
  if (w.compressed > 0xffffffffu || w.uncompressed > 0xffffffffu || offset_ > 0xffffffffu)
    return zipError("archive too large");
  std::string desc;
  put32(desc, kDescriptorSig);
  put32(desc, w.crc);
  put32(desc, uint32_t(w.compressed));
  put32(desc, uint32_t(w.uncompressed));
  return emit(desc);
}

// closed_ is set before any work, so a second call writes nothing and Create refuses from then on.
Error ZipWriter::Close() {
  if (closed_) return {};
  closed_ = true;
  if (Error err = endEntry()) return err;
  // Read after endEntry, because the directory begins right behind the last descriptor.
  uint64_t start = offset_;
  std::string dir;
  for (const Written& w : written_) {
    put32(dir, kCentralSig);
    put16(dir, kVersion20);  // made by: MS-DOS host, so no file mode is implied
    put16(dir, kVersion20);
    put16(dir, w.flags);
    put16(dir, kMethodDeflate);
    put16(dir, 0);
    put16(dir, 0);
    put32(dir, w.crc);
    put32(dir, uint32_t(w.compressed));
    put32(dir, uint32_t(w.uncompressed));
    put16(dir, uint16_t(w.name.size()));
    put16(dir, 0);  // extra
    put16(dir, 0);  // comment
    put16(dir, 0);  // disk
    put16(dir, 0);  // internal attributes
    put32(dir, 0);  // external attributes
    put32(dir, uint32_t(w.offset));
    dir.append(w.name);
  }
  // The directory is built in memory, so the limits are checked before any of it is written. The
  // end record has 16 bits for the number of entries.
  if (written_.size() > 0xffff || start + dir.size() > 0xffffffffu)
    return zipError("archive too large");
  // Taken before the end record is appended to the same string, since the size must cover the
  // directory records alone.
  uint32_t dir_size = uint32_t(dir.size());
  put32(dir, kEndSig);
  put16(dir, 0);  // this disk
  put16(dir, 0);  // the directory's disk
  put16(dir, uint16_t(written_.size()));
  put16(dir, uint16_t(written_.size()));
  put32(dir, dir_size);
  put32(dir, uint32_t(start));
  put16(dir, 0);  // no archive comment
  return emit(dir);
}

// --- reader -----------------------------------------------------------------------------

uint32_t ZipEntry::Mode() const {
  uint8_t host = uint8_t(creator_version >> 8);
  if (host == 3 /* Unix */ || host == 19 /* OS X */) return external_attrs >> 16;
  if (host == 0 /* MS-DOS */ || host == 11 /* NTFS */ || host == 14 /* VFAT */)
    return (external_attrs & 0x10) ? S_IFDIR : 0;
  return 0;
}

std::string ZipEntryCount::Message() const {
  return fmt::format("zip: the archive holds {} entries", count);
}

// Returns the entries in directory order, with data_offset filled in and no content unpacked. size
// must be the full length of the input, since the end record is searched for from there.
Result<std::vector<ZipEntry>> ReadZipDirectory(const RandomAccess& in, uint64_t size,
                                               uint64_t max_entries) {
  if (size < kEndLen) return Fail(zipError("not a valid zip file"));
  // The end record sits in the last 22 + 65535 bytes.
  uint64_t tail_len = std::min<uint64_t>(size, kEndLen + 0xffff);
  std::string tail(tail_len, '\0');
  if (Error err = in.ReadAt(tail.data(), tail.size(), size - tail_len)) return Fail(err);
  std::optional<size_t> end_at;
  // Searches backwards from the last place where 22 bytes still fit. With a tail of exactly 22
  // bytes, i starts at 1 and the body runs once with i = 0.
  for (size_t i = tail.size() - kEndLen + 1; i-- > 0;) {
    if (get32(tail.data() + i) != kEndSig) continue;
    // The archive comment must run exactly to the end of the file.
    if (i + kEndLen + get16(tail.data() + i + 20) != tail.size()) continue;
    end_at = i;
    break;
  }
  if (!end_at) return Fail(zipError("not a valid zip file"));
  const char* e = tail.data() + *end_at;
  uint64_t end_offset = size - tail_len + *end_at;
  uint16_t disk = get16(e + 4), dir_disk = get16(e + 6);
  uint16_t on_disk = get16(e + 8), total = get16(e + 10);
  uint32_t dir_size = get32(e + 12), dir_offset = get32(e + 16);
  // These all-ones values are how a zip64 archive says that the real number is stored elsewhere.
  if (total == 0xffff || dir_size == 0xffffffffu || dir_offset == 0xffffffffu)
    return Fail(zipError("zip64 archives are not supported"));
  if (disk != 0 || dir_disk != 0 || on_disk != total)
    return Fail(zipError("multi-disk archives are not supported"));
  // A directory of 200 bytes at offset 1000 needs its end record at 1200. The sum is made in 64
  // bits so it cannot wrap, and the equality also keeps dir_size within the input before that much
  // memory is allocated.
  if (uint64_t(dir_offset) + dir_size != end_offset)
    return Fail(zipError("the central directory does not end where the end record begins"));
  // The count is known before the directory is read, so a directory of more entries
  // than the caller takes costs nothing to refuse.
  if (total > max_entries) return Fail(Error::Typed(ZipEntryCount{total}));
  std::string dir(dir_size, '\0');
  if (Error err = in.ReadAt(dir.data(), dir.size(), dir_offset)) return Fail(err);

  std::vector<ZipEntry> entries;
  entries.reserve(total);
  size_t pos = 0;
  for (uint32_t n = 0; n < total; ++n) {
    // pos stays within dir because each record is checked in full before pos moves past it, so the
    // subtraction cannot wrap.
    if (dir.size() - pos < kCentralLen || get32(dir.data() + pos) != kCentralSig)
      return Fail(zipError("damaged central directory"));
    const char* c = dir.data() + pos;
    ZipEntry z;
    z.creator_version = get16(c + 4);
    z.flags = get16(c + 8);
    z.method = get16(c + 10);
    z.crc32 = get32(c + 16);
    z.compressed_size = get32(c + 20);
    z.uncompressed_size = get32(c + 24);
    size_t name_len = get16(c + 28), extra_len = get16(c + 30), comment_len = get16(c + 32);
    z.external_attrs = get32(c + 38);
    z.header_offset = get32(c + 42);
    if (z.compressed_size == 0xffffffffu || z.uncompressed_size == 0xffffffffu ||
        z.header_offset == 0xffffffffu)
      return Fail(zipError("zip64 archives are not supported"));
    size_t record = kCentralLen + name_len + extra_len + comment_len;
    if (dir.size() - pos < record) return Fail(zipError("damaged central directory"));
    z.name.assign(c + kCentralLen, name_len);
    pos += record;
    entries.push_back(std::move(z));
  }
  // Bytes left over mean that the entry count and the directory size disagree.
  if (pos != dir.size()) return Fail(zipError("damaged central directory"));

  // Each local header must agree with the directory, and entries must not overlap.
  struct Span {
    uint64_t begin, end;
    size_t index;
  };
  std::vector<Span> spans;
  for (size_t i = 0; i < entries.size(); ++i) {
    ZipEntry& z = entries[i];
    char h[kLocalHeaderLen];
    if (z.header_offset + kLocalHeaderLen > dir_offset)
      return Fail(zipError("entry " + Quote(z.name) + " lies outside the archive's data"));
    if (Error err = in.ReadAt(h, sizeof h, z.header_offset)) return Fail(err);
    if (get32(h) != kLocalHeaderSig)
      return Fail(zipError("entry " + Quote(z.name) + " has no local header"));
    uint16_t flags = get16(h + 6), method = get16(h + 8);
    size_t name_len = get16(h + 26), extra_len = get16(h + 28);
    std::string name(name_len, '\0');
    if (z.header_offset + kLocalHeaderLen + name_len > dir_offset)
      return Fail(zipError("entry " + Quote(z.name) + " lies outside the archive's data"));
    if (Error err = in.ReadAt(name.data(), name.size(), z.header_offset + kLocalHeaderLen))
      return Fail(err);
    if (name != z.name || method != z.method ||
        (flags & kFlagDescriptor) != (z.flags & kFlagDescriptor))
      return Fail(zipError("local header of entry " + Quote(z.name) +
                           " does not match the central directory"));
    // With the descriptor flag set these local fields are not compared, since a one-pass writer
    // such as ZipWriter leaves them zero.
    if (!(flags & kFlagDescriptor) &&
        (get32(h + 14) != z.crc32 || get32(h + 18) != z.compressed_size ||
         get32(h + 22) != z.uncompressed_size))
      return Fail(zipError("local header of entry " + Quote(z.name) +
                           " does not match the central directory"));
    // The extra field's length comes from the local header and may differ from the one in the
    // directory, so the start of the data cannot be worked out from the directory alone.
    z.data_offset = z.header_offset + kLocalHeaderLen + name_len + extra_len;
    uint64_t end = z.data_offset + z.compressed_size;
    if (flags & kFlagDescriptor) {
      // The descriptor, with or without its signature, must repeat the directory's values.
      char d[16];
      bool matched = false;
      // The 16-byte form with signature is tried first, then the 12-byte one. The bounds test
      // comes before each read so that directory bytes are not taken for a descriptor, and a
      // failed read counts as no match.
      if (end + 16 <= dir_offset && !in.ReadAt(d, 16, end) && get32(d) == kDescriptorSig &&
          get32(d + 4) == z.crc32 && get32(d + 8) == z.compressed_size &&
          get32(d + 12) == z.uncompressed_size) {
        matched = true;
        end += 16;
      } else if (end + 12 <= dir_offset && !in.ReadAt(d, 12, end) && get32(d) == z.crc32 &&
                 get32(d + 4) == z.compressed_size && get32(d + 8) == z.uncompressed_size) {
        matched = true;
        end += 12;
      }
      if (!matched)
        return Fail(zipError("data descriptor of entry " + Quote(z.name) +
                             " does not match the central directory"));
    }
    if (end > dir_offset)
      return Fail(zipError("entry " + Quote(z.name) + " lies outside the archive's data"));
    spans.push_back({z.header_offset, end, i});
  }
  // Once sorted by start, comparing neighbours is enough. Spans 0-100 and 100-200 merely touch and
  // pass, while 0-100 and 90-200 are refused.
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.begin < b.begin; });
  for (size_t i = 1; i < spans.size(); ++i)
    if (spans[i].begin < spans[i - 1].end)
      return Fail(zipError("entries " + Quote(entries[spans[i - 1].index].name) + " and " +
                           Quote(entries[spans[i].index].name) + " overlap"));
  return entries;
}

// Has kErrZipFormat as its cause, so it must be defined after it: objects in one source file are
// initialised in order of definition.
const base::Error kErrZipUnsupportedEntry =
    Error::WithCause("zip: unsupported entry", kErrZipFormat);

// Expects an entry from ReadZipDirectory, which sets data_offset. Data goes to out as it is
// unpacked, while the final size and CRC are checked at the end, so on an error the caller must
// discard what out has received.
Error CopyZipEntry(const RandomAccess& in, const ZipEntry& entry, ByteSink& out) {
  if (entry.flags & kFlagEncrypted) return base::Wrap(kErrZipUnsupportedEntry, "encrypted");
  if (entry.method != kMethodStore && entry.method != kMethodDeflate)
    return base::Wrapf(kErrZipUnsupportedEntry, "compression method {}", entry.method);
  uint32_t crc = uint32_t(crc32(0, nullptr, 0));
  uint64_t produced = 0;
  auto deliver = [&](const char* data, size_t n) -> Error {
    produced += n;
    // Tested before the write, so out gets no more than the declared size. If an entry declares 10
    // bytes and the first chunk unpacks to 12, none of that chunk is passed on.
    if (produced > entry.uncompressed_size) return zipError("entry is larger than it declares");
    crc = uint32_t(crc32_z(crc, reinterpret_cast<const Bytef*>(data), n));
    return out.Write(std::string_view(data, n));
  };
  char inbuf[kChunk];
  uint64_t left = entry.compressed_size;
  uint64_t at = entry.data_offset;
  if (entry.method == kMethodStore) {
    if (entry.compressed_size != entry.uncompressed_size)
      return zipError("stored entry sizes differ");
    while (left > 0) {
      size_t n = size_t(std::min<uint64_t>(left, sizeof inbuf));
      if (Error err = in.ReadAt(inbuf, n, at)) return err;
      at += n;
      left -= n;
      if (Error err = deliver(inbuf, n)) return err;
    }
  } else {
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return zipError("inflate failed");
    // Frees zlib's state on each of the returns below.
    struct End {
      z_stream* z;
      ~End() { inflateEnd(z); }
    } end{&z};
    char outbuf[kChunk];
    bool done = false;
    while (!done) {
      // New input is read once inflate has used up the old, since next_in points into inbuf and a
      // refill would overwrite unread bytes.
      if (z.avail_in == 0) {
        if (left == 0) return zipError("unexpected end of compressed data");
        size_t n = size_t(std::min<uint64_t>(left, sizeof inbuf));
        if (Error err = in.ReadAt(inbuf, n, at)) return err;
        at += n;
        left -= n;
        z.next_in = reinterpret_cast<Bytef*>(inbuf);
        z.avail_in = uInt(n);
      }
      z.next_out = reinterpret_cast<Bytef*>(outbuf);
      z.avail_out = sizeof outbuf;
      int rc = inflate(&z, Z_NO_FLUSH);
      // Z_BUF_ERROR means that no progress was possible, for example for lack of input, and the
      // next round may cure that by reading more.
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
        return zipError("corrupt deflate data");
      size_t made = sizeof outbuf - z.avail_out;
      if (made)
        if (Error err = deliver(outbuf, made)) return err;
      if (rc == Z_STREAM_END)
        done = true;
      else if (rc == Z_BUF_ERROR && made == 0 && z.avail_in != 0)
        return zipError("corrupt deflate data");
    }
  }
  // deliver has already refused a surplus, so a difference here means too few bytes.
  if (produced != entry.uncompressed_size) return zipError("entry is smaller than it declares");
  if (crc != entry.crc32) return zipError("checksum error");
  return {};
}

}  // namespace qov::dashboard::artifact
