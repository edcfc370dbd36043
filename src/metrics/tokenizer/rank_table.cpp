/*
 * Turns a Base64 rank list into one flat binary table and opens such a table for lookups, either
 * straight from memory or through pages copied from a file on first use. The builder decodes the
 * tokens, sizes the sections, then places each token by hash; openView works out the same section
 * starts from the header, so a layout change has to be made in both. Lookups through a paged table
 * ask for a byte range before reading it, and a page is filled once under a mutex and announced by
 * an atomic bit, so threads can share it. Verify replays the lookups over a whole opened table.
 */
#include "metrics/tokenizer/rank_table.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <vector>

#include <fmt/core.h>

#include "base/check.h"

namespace qov::metrics::tokenizer {

using base::Error;

const Error kErrMalformedVocabulary = Error::New("malformed vocabulary");

namespace {

// The magic takes bytes 0 to 7 and the four fields sit at 8, 12, 16 and 20; the last eight bytes
// stay zero and keep the offsets section at a multiple of 8.
constexpr size_t kHeaderSize = 32;
constexpr size_t kMaxTokens = kMaxTableTokens;
// The pairs section: every two-byte string, then every single byte.
constexpr size_t kPairEntries = (size_t{1} << 16) + 256;

Error malformed(std::string_view detail) {
  return Error::WithCause(fmt::format("{}: {}", kErrMalformedVocabulary.Message(), detail),
                          kErrMalformedVocabulary);
}

// Maps 'A' to 0, 'a' to 26 and '0' to 52. '=' gives -1 like any foreign character, so the decoder
// has to handle padding before it calls this.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard Base64 with padding (RFC 4648); the text of the first fault, or "".
std::string decodeBase64(std::string_view in, std::string& out) {
  out.clear();
  // Whole groups are required because the padding test below looks ahead to in[i + 3]. An empty
  // input passes and yields an empty token, which the caller rejects.
  if (in.size() % 4 != 0) return fmt::format("length {} is not a multiple of 4", in.size());
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = in[i + k];
      bool last_group = i + 4 == in.size();
      // '=' counts as padding only in the last group, in fourth place, or in third place when the
      // fourth is '=' too. Anywhere else it falls through to base64Value and is reported as
      // illegal.
      if (c == '=' && last_group && k >= 2 && (k == 3 || in[i + 3] == '=')) {
        v[k] = 0;
        ++pad;
        continue;
      }
      v[k] = base64Value(c);
      if (v[k] < 0 || pad > 0) return fmt::format("illegal base64 data at input byte {}", i + k);
    }
    // Four 6-bit values make 24 bits. "YWI=" gives 24, 22, 8 and 0, so n is 0x616200; with one pad
    // character the first two bytes, "ab", are written and the third is dropped.
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | v[3];
    out.push_back(char(n >> 16));
    if (pad < 2) out.push_back(char((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(char(n & 0xFF));
  }
  return {};
}

void put32(std::string& blob, size_t at, uint32_t v) { std::memcpy(blob.data() + at, &v, 4); }

}  // namespace

base::Result<std::string> BuildRankTable(std::string_view bpe_ranks, std::string_view name) {
  // Fields separated by single spaces: label, first rank, tokens.
  auto next_field = [&bpe_ranks]() -> std::optional<std::string_view> {
    // A single trailing space adds no field, since nothing is left after it. Two spaces in a row
    // do give an empty field, which later fails as an empty token.
    if (bpe_ranks.empty()) return std::nullopt;
    size_t space = bpe_ranks.find(' ');
    std::string_view field = bpe_ranks.substr(0, space);
    bpe_ranks = space == std::string_view::npos ? std::string_view{} : bpe_ranks.substr(space + 1);
    return field;
  };
  if (!next_field())
    return base::Fail(malformed(fmt::format("{} defines no byte-pair ranks", name)));
  auto first_field = next_field();
  if (!first_field)
    return base::Fail(malformed(fmt::format("{} defines no byte-pair ranks", name)));
  uint32_t first = 0;
  auto [end, ec] =
      std::from_chars(first_field->data(), first_field->data() + first_field->size(), first);
  // Comparing `end` refuses a number with trailing characters, such as "12x". The upper bound also
  // limits the offsets vector allocated from `first` below.
  if (ec != std::errc{} || end != first_field->data() + first_field->size() || first > kMaxTokens)
    return base::Fail(malformed(
        fmt::format("{}: parse first rank: invalid syntax {}", name, std::string(*first_field))));

  // Ranks below `first` get empty byte ranges. With first = 2 and tokens "a" and "bc", offsets
  // become 0, 0, 0, 1, 3: rank 2 is [0, 1), rank 3 is [1, 3), and count is 4.
  std::vector<uint32_t> offsets(first + 1, 0);
  std::string bytes;
  std::string token;
  uint32_t max_len = 0;
  size_t index = 0;
  while (auto field = next_field()) {
    ++index;
    if (std::string why = decodeBase64(*field, token); !why.empty())
      return base::Fail(malformed(fmt::format("{} token {}: decode token: {}", name, index, why)));
    if (token.empty())
      return base::Fail(malformed(fmt::format("{} token {}: empty token", name, index)));
    bytes += token;
    offsets.push_back(static_cast<uint32_t>(bytes.size()));
    max_len = std::max<uint32_t>(max_len, static_cast<uint32_t>(token.size()));
    // Stopping here keeps the highest rank below kRankMask, so no real entry can equal
    // kEmptyEntry, whatever its tag.
    if (offsets.size() > kMaxTokens)
      return base::Fail(malformed(fmt::format("{}: too many tokens", name)));
  }
  uint32_t count = static_cast<uint32_t>(offsets.size() - 1);
  if (count == first)
    return base::Fail(malformed(fmt::format("{} defines no byte-pair ranks", name)));

  // Four fifths full at most: a bucket of eight then seldom spills into the next.
  uint32_t buckets = 2;
  while (size_t{buckets} * kBucketEntries * 4 < 5 * size_t{count - first}) buckets *= 2;
  size_t offsets_at = kHeaderSize;
  size_t pairs_at = offsets_at + 4 * offsets.size();
  size_t buckets_at = pairs_at + 4 * kPairEntries;
  size_t bytes_at = buckets_at + 4 * size_t{kBucketEntries} * buckets;
  // This total must equal the sum openView computes from the header, which accepts no other blob
  // size.
  std::string blob(bytes_at + bytes.size(), '\0');
  std::memcpy(blob.data(), kRankTableMagic.data(), kRankTableMagic.size());
  put32(blob, 8, count);
  put32(blob, 12, buckets);
  put32(blob, 16, static_cast<uint32_t>(bytes.size()));
  put32(blob, 20, max_len);
  for (size_t r = 0; r < offsets.size(); ++r) put32(blob, offsets_at + 4 * r, offsets[r]);
  // Both fills must come before placement: a zero left in the buckets or the pairs would read as
  // rank 0.
  for (size_t e = 0; e < size_t{kBucketEntries} * buckets; ++e)
    put32(blob, buckets_at + 4 * e, kEmptyEntry);
  for (size_t e = 0; e < kPairEntries; ++e) put32(blob, pairs_at + 4 * e, kNoRank);
  std::memcpy(blob.data() + bytes_at, bytes.data(), bytes.size());
  auto entry_at = [&](uint32_t bucket, uint32_t k) {
    return buckets_at + 4 * (size_t{kBucketEntries} * bucket + k);
  };
  auto get32 = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, blob.data() + at, 4);
    return v;
  };
  auto token_of = [&](uint32_t rank) {
    return std::string_view(bytes).substr(offsets[rank], offsets[rank + 1] - offsets[rank]);
  };
  // In rank order, so the common tokens take their first buckets: a lookup for one of
  // them reads a single bucket.
  for (uint32_t rank = first; rank < count; ++rank) {
    std::string_view t = token_of(rank);
    const uint64_t hash = HashTokenBytes(t);
    // The tag comes from the low 14 bits of the hash and the bucket from its upper half, so tokens
    // sharing a bucket can still differ in tag. Rank 5 with tag 3 is stored as 5 | 3 << 18 =
    // 786437.
    const uint32_t entry = rank | RankTable::TagOf(hash) << kRankBits;
    bool placed = false;
    // The mask wraps the walk from the last bucket to the first, which works because `buckets` is
    // a power of two. There are at least 5/4 as many entries as tokens, so a free one is always
    // met.
    for (uint32_t b = static_cast<uint32_t>(hash >> 32) & (buckets - 1); !placed;
         b = (b + 1) & (buckets - 1)) {
      for (uint32_t k = 0; k < kBucketEntries && !placed; ++k) {
        uint32_t held = get32(entry_at(b, k));
        // Taking the first free entry leaves no gap before a token, and FindHashed depends on
        // that: it gives up at the first empty entry.
        if (held != kEmptyEntry && token_of(held & kRankMask) != t) continue;
        put32(blob, entry_at(b, k), entry);  // a repeated token takes the later rank
        placed = true;
      }
    }
    if (t.size() <= 2) {
      // "ab" goes to index 0x61 << 8 | 0x62 = 24930 and "a" to 65536 + 97 = 65633. The uint8_t
      // casts keep bytes above 127 from becoming negative indexes.
      const size_t at = t.size() == 1 ? (size_t{1} << 16 | uint8_t(t[0]))
                                      : (size_t{uint8_t(t[0])} << 8 | uint8_t(t[1]));
      put32(blob, pairs_at + 4 * at, rank);
    }
  }
  return blob;
}

base::Result<std::unique_ptr<TablePages>> TablePages::Open(int fd, uint64_t offset, size_t size,
                                                           const char* fallback) {
  std::unique_ptr<TablePages> pages(new TablePages());
  // The descriptor is stored before anything can fail, so the error returns below close it too,
  // through the destructor.
  pages->fd_ = fd;
  pages->offset_ = offset;
  pages->size_ = size;
  pages->fallback_ = fallback;
  if (size == 0) return base::Fail(malformed("the carried rank table is empty"));
  // Rounds up to whole pages: 10,000 bytes need 3 pages, a mapping of 12,288 bytes.
  const size_t count = (size + kPageBytes - 1) / kPageBytes;
  pages->mapped_ = count * kPageBytes;
  void* m =
      mmap(nullptr, pages->mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED)
    return base::Fail(base::Wrapf(base::FromErrno(errno), "mapping the rank table"));
  pages->data_ = static_cast<char*>(m);
  // A huge page would make a megabyte resident at the first lookup.
  (void)madvise(m, pages->mapped_, MADV_NOHUGEPAGE);
  // One bit per page, all clear at first: no file byte has been read yet.
  pages->present_ = std::make_unique<std::atomic<uint64_t>[]>((count + 63) / 64);
  return pages;
}

TablePages::~TablePages() {
  if (data_) munmap(data_, mapped_);
  if (fd_ >= 0) ::close(fd_);
}

void TablePages::fill(size_t page) const {
  std::lock_guard lock(fill_mu_);
  std::atomic<uint64_t>& word = present_[page / 64];
  const uint64_t bit = uint64_t{1} << (page % 64);
  // Threads that saw the bit clear queue on the mutex, and only the first reads the page. Relaxed
  // order is enough because the bit is set with the mutex held.
  if (word.load(std::memory_order_relaxed) & bit) return;  // another thread read it
  const size_t begin = page * kPageBytes;
  // The last page may be partial: for 10,000 bytes, page 2 begins at 8192 and holds 1808.
  const size_t n = std::min(kPageBytes, size_ - begin);
  size_t got = 0;
  while (got < n) {
    // A short read continues from where it stopped and an interrupted one is retried; end of file
    // or another error leaves the loop with `got` below `n`.
    ssize_t r =
        ::pread(fd_, data_ + begin + got, n - got, static_cast<off_t>(offset_ + begin + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  if (got < n) {
    // The file went short or unreadable under us; its bytes are in memory as well.
    QOV_CHECK(fallback_ != nullptr);
    // Copies the page from its beginning, replacing whatever part the file had already delivered.
    std::memcpy(data_ + begin, fallback_ + begin, n);
  }
  // Set last, with release order: a thread whose acquire load in Need sees the bit also sees the
  // page's bytes.
  word.fetch_or(bit, std::memory_order_release);
}

size_t TablePages::PagesRead() const {
  size_t n = 0;
  for (size_t w = 0; w < (mapped_ / kPageBytes + 63) / 64; ++w)
    n += static_cast<size_t>(__builtin_popcountll(present_[w].load(std::memory_order_acquire)));
  return n;
}

base::Result<RankTable> RankTable::Open(const TablePages& pages) {
  // openView reads the header directly, without need(), so those bytes must be present first. The
  // min covers a blob shorter than a header, which openView then refuses.
  pages.Need(pages.Data(), std::min(pages.Blob().size(), kHeaderSize));
  auto table = openView(pages.Blob());
  if (!table) return table;
  // Must be set before readByteRanks, whose need() call would otherwise skip loading the page and
  // read zeros.
  table->pages_ = &pages;
  table->readByteRanks();
  return table;
}

base::Result<RankTable> RankTable::Open(std::string_view blob) {
  auto table = openView(blob);
  if (table) table->readByteRanks();
  return table;
}

void RankTable::readByteRanks() {
  const char* at = pairs_ + 4 * (size_t{1} << 16);
  need(at, 4 * byte_ranks_.size());
  for (size_t b = 0; b < byte_ranks_.size(); ++b) byte_ranks_[b] = load(at + 4 * b);
}

base::Result<RankTable> RankTable::openView(std::string_view blob) {
  if (blob.size() < kHeaderSize || blob.substr(0, 8) != kRankTableMagic)
    return base::Fail(malformed("the carried rank table has no header"));
  RankTable t;
  uint32_t bytes_size = load(blob.data() + 16);
  t.token_count_ = load(blob.data() + 8);
  t.bucket_count_ = load(blob.data() + 12);
  t.max_token_len_ = load(blob.data() + 20);
  size_t entries = size_t{kBucketEntries} * t.bucket_count_;
  size_t need =
      kHeaderSize + 4 * (size_t{t.token_count_} + 1) + 4 * kPairEntries + 4 * entries + bytes_size;
  // More entries than tokens, so every probe meets an empty one.
  if (t.token_count_ == 0 || t.token_count_ > kMaxTokens || t.bucket_count_ == 0 ||
      (t.bucket_count_ & (t.bucket_count_ - 1)) != 0 || entries <= t.token_count_ ||
      need != blob.size())
    return base::Fail(malformed("the carried rank table's sections do not fit its size"));
  // The pointers are set only once the section sizes are known to add up to the blob's size. The
  // offsets' own values are not looked at here; Verify compares them.
  t.offsets_ = blob.data() + kHeaderSize;
  t.pairs_ = t.offsets_ + 4 * (size_t{t.token_count_} + 1);
  t.buckets_ = t.pairs_ + 4 * kPairEntries;
  t.bytes_ = t.buckets_ + 4 * entries;
  t.bytes_size_ = bytes_size;
  static std::atomic<uint32_t> opened{0};
  // Ids start at 1, and 0 is skipped if the counter wraps. Opening the same blob twice gives two
  // ids.
  t.id_ = ++opened;
  if (t.id_ == 0) t.id_ = ++opened;
  return t;
}

Error RankTable::Verify() const {
  const RankTable& t = *this;
  // Every byte is read below.
  if (pages_) pages_->Need(pages_->Data(), pages_->Blob().size());
  uint32_t bytes_size = bytes_size_;
  uint32_t previous = 0;
  for (uint32_t r = 0; r <= t.token_count_; ++r) {
    uint32_t at = load(t.offsets_ + 4 * size_t{r});
    // The order test comes first so that the unsigned subtraction cannot wrap.
    if (at < previous || at > bytes_size || at - previous > t.max_token_len_)
      return malformed(fmt::format("the carried rank table's offset {} is out of order", r));
    previous = at;
  }
  if (previous != bytes_size)
    return malformed("the carried rank table's offsets do not cover its bytes");
  for (size_t e = 0; e < size_t{kBucketEntries} * t.bucket_count_; ++e) {
    uint32_t entry = load(t.buckets_ + 4 * e);
    // Checked before any Find below, which reads the offsets at an entry's rank and the one after
    // it.
    if (entry != kEmptyEntry && (entry & kRankMask) >= t.token_count_)
      return malformed(fmt::format("the carried rank table's entry {} is out of range", e));
  }
  // The pairs section holds every token of one or two bytes, and nothing else.
  for (size_t e = 0; e < kPairEntries; ++e) {
    char bytes[2] = {char(e >> 8), char(e)};
    std::string_view s = e >> 16 ? std::string_view(bytes + 1, 1) : std::string_view(bytes, 2);
    uint32_t held = load(t.pairs_ + 4 * e);
    auto found = Find(s);
    // Fails both ways: on a token missing from the pairs and on a pair that holds a rank Find does
    // not give.
    if (held != (found ? *found : kNoRank))
      return malformed(fmt::format("the carried rank table's pair {} is not its token", e));
  }
  // Every token is found where the probe for its bytes leads.
  for (uint32_t r = 0; r < t.token_count_; ++r) {
    std::string_view token = Token(r);
    // Ranks below the list's first rank have no bytes and no bucket entry.
    if (token.empty()) continue;
    auto found = Find(token);
    // Compares bytes, not ranks: if ranks 5 and 9 hold the same token, Find returns 9 for both.
    if (!found || Token(*found) != token)
      return malformed(fmt::format("the carried rank table does not find token {}", r));
  }
  return {};
}

}  // namespace qov::metrics::tokenizer
