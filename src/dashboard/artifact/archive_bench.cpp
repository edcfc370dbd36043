// What staging an upload costs in the archive's own work, for archives up to the 32 MiB
// cap: the bounded copy into a file, opening the archive (every name admitted and
// checked for collisions), reading its dashboard.json and listing its names for the
// review. Each row reports the time and the peak of heap bytes it added beyond what it
// started with (`peak_MiB`), counted by the operator new of this binary.
//
// Rows: an honest export of 512 files filling the cap; 512 entries with the longest names
// admission accepts; one entry 2,000 to 32,000 directories deep (32,000: a 128 KB
// archive) and three of 32,000; 240 entries of 64 KB names made of short segments.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "dashboard/artifact/archive.h"
#include "dashboard/artifact/caps.h"
#include "dashboard/artifact/zip.h"

namespace {

std::atomic<int64_t> live_bytes{0};
std::atomic<int64_t> peak_bytes{0};

void counted(size_t n) {
  int64_t now = live_bytes.fetch_add(int64_t(n), std::memory_order_relaxed) + int64_t(n);
  int64_t peak = peak_bytes.load(std::memory_order_relaxed);
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

}  // namespace

// Each block carries its size in front, so that delete can count it off.
void* operator new(size_t n) {
  auto* p = static_cast<size_t*>(std::malloc(n + sizeof(std::max_align_t)));
  if (!p) throw std::bad_alloc();
  *p = n;
  counted(n);
  return reinterpret_cast<char*>(p) + sizeof(std::max_align_t);
}
void operator delete(void* p) noexcept {
  if (!p) return;
  auto* base = reinterpret_cast<size_t*>(static_cast<char*>(p) - sizeof(std::max_align_t));
  live_bytes.fetch_sub(int64_t(*base), std::memory_order_relaxed);
  std::free(base);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void* operator new[](size_t n) { return operator new(n); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }

namespace qov::dashboard::artifact {
namespace {

constexpr std::string_view kManifestJson =
    R"({"id":"d-1","name":"big","schema_version":"1","runtime_version":"1","requirements":{}})";

std::string zipOf(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out;
  StringSink sink(out);
  ZipWriter zip(sink);
  for (const auto& [name, content] : entries) {
    base::Result<ByteSink*> member = zip.Create(name);
    if (!member || (*member)->Write(content)) std::abort();
  }
  if (zip.Close()) std::abort();
  return out;
}

std::string repeated(std::string_view part, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out.append(part);
  return out;
}

// An incompressible filler, so that 512 entries reach the archive cap.
std::string noise(size_t n, unsigned seed) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    out[i] = char(seed >> 16);
  }
  return out;
}

std::string honestFull() {
  std::vector<std::pair<std::string, std::string>> entries = {
      {"dashboard.json", std::string(kManifestJson)}};
  const size_t each = (size_t(kMaxArchiveBytes) - 64 * 1024) / 511;
  for (int i = 0; i < 511; ++i)
    entries.emplace_back(
        "components/part" + std::to_string(i % 16) + "/File" + std::to_string(i) + ".tsx",
        noise(each - 200, unsigned(i)));
  return zipOf(entries);
}

std::string longestNames() {
  std::vector<std::pair<std::string, std::string>> entries = {
      {"dashboard.json", std::string(kManifestJson)}};
  std::string dirs;
  for (int d = 0; d < 31; ++d) dirs += std::string(255, char('a' + d % 26)) + "/";
  for (int i = 0; i < 511; ++i) {
    std::string leaf = std::to_string(i);
    entries.emplace_back(dirs + leaf + std::string(255 - leaf.size(), 'z'), "x");
  }
  return zipOf(entries);
}

std::string deep(int count, int depth) {
  std::vector<std::pair<std::string, std::string>> entries = {
      {"dashboard.json", std::string(kManifestJson)}};
  for (int i = 0; i < count; ++i) entries.emplace_back(repeated("a/", depth) + char('f' + i), "x");
  return zipOf(entries);
}

// Names of 64 KB in 4,000 short segments each, as many as fit in the cap.
std::string wideNames() {
  std::vector<std::pair<std::string, std::string>> entries = {
      {"dashboard.json", std::string(kManifestJson)}};
  for (int i = 0; i < 240; ++i)
    entries.emplace_back(std::to_string(i) + "/" + repeated("abcdefghijklmno/", 4000) + "f", "x");
  return zipOf(entries);
}

// A sink into a file of /tmp, as staging writes the upload into its directory.
class tempFileSink final : public ByteSink {
 public:
  tempFileSink() {
    char name[] = "/tmp/qov-bench-XXXXXX";
    fd_ = ::mkstemp(name);
    if (fd_ < 0) std::abort();
    ::unlink(name);
  }
  ~tempFileSink() override { ::close(fd_); }
  base::Error Write(std::string_view data) override {
    if (::write(fd_, data.data(), data.size()) != ssize_t(data.size())) std::abort();
    return {};
  }
  void Rewind() {
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) std::abort();
  }
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
};

void stage(benchmark::State& state, const std::string& bytes) {
  tempFileSink file;
  int64_t added_peak = 0;
  for (auto _ : state) {
    file.Rewind();
    const int64_t start = live_bytes.load();
    peak_bytes.store(start);
    StringSource upload(bytes);
    base::Result<int64_t> copied = CopyBoundedArchive(file, upload);
    if (!copied) std::abort();
    FdRandomAccess in(file.Fd());
    base::Result<std::shared_ptr<Archive>> archive = OpenArchive(in, *copied);
    state.counters["refused"] = archive ? 0 : 1;
    if (archive) {
      if (!(*archive)->ValidateManifest()) std::abort();
      std::vector<std::string> names = (*archive)->Names();
      benchmark::DoNotOptimize(names);
    }
    added_peak = std::max(added_peak, peak_bytes.load() - start);
  }
  state.counters["archive_MiB"] = double(bytes.size()) / (1 << 20);
  state.counters["peak_MiB"] = double(added_peak) / (1 << 20);
}

void BM_StageHonestFullArchive(benchmark::State& state) {
  static const std::string bytes = honestFull();
  stage(state, bytes);
}
void BM_StageLongestAdmittedNames(benchmark::State& state) {
  static const std::string bytes = longestNames();
  stage(state, bytes);
}
// Arguments: entries, depth of each.
void BM_StageDeepEntries(benchmark::State& state) {
  const std::string bytes = deep(int(state.range(0)), int(state.range(1)));
  stage(state, bytes);
}
void BM_Stage240NamesOf64KB(benchmark::State& state) {
  static const std::string bytes = wideNames();
  stage(state, bytes);
}

BENCHMARK(BM_StageHonestFullArchive)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StageLongestAdmittedNames)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StageDeepEntries)
    ->Args({1, 2000})
    ->Args({1, 4000})
    ->Args({1, 8000})
    ->Args({1, 32000})
    ->Args({3, 32000})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stage240NamesOf64KB)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qov::dashboard::artifact
