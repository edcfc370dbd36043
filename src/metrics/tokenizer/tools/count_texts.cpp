// Development tool: counts texts with the carried o200k_base counter, for the scripts
// that hold it to the npm reference counters (testdata/check_reference.mjs) and measure
// how much of the carried table counting makes resident.
//
//   qov_tokenizer_count TEXTS.json            prints a JSON array: each text's count
//   qov_tokenizer_count --resident TEXT_FILE  counts the file's text, then prints the
//                                             bytes of the table in this process's memory
//                                             and the anonymous memory counting added
//                                             (the per-thread scratch and caches)
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "metrics/tokenizer/embedded_table.h"
#include "metrics/tokenizer/tokenizer.h"

namespace {

bool readFile(const char* path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}

// Pages of [begin, begin+size) mapped into this process (present in its page table),
// from /proc/self/pagemap; -1 when that cannot be read.
long presentPages(const char* begin, size_t size) {
  const long page = sysconf(_SC_PAGESIZE);
  uintptr_t first = reinterpret_cast<uintptr_t>(begin) / page;
  uintptr_t last = (reinterpret_cast<uintptr_t>(begin) + size - 1) / page;
  int fd = open("/proc/self/pagemap", O_RDONLY);
  if (fd < 0) return -1;
  long present = 0;
  for (uintptr_t p = first; p <= last; ++p) {
    uint64_t entry = 0;
    if (pread(fd, &entry, sizeof entry, static_cast<off_t>(p * sizeof entry)) != sizeof entry) {
      close(fd);
      return -1;
    }
    if (entry >> 63) ++present;
  }
  close(fd);
  return present;
}

// This process's anonymous resident bytes (RssAnon of /proc/self/status), -1 when unread.
long anonResident() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8)) * 1024;
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  namespace tok = qov::metrics::tokenizer;
  bool resident = argc == 3 && std::string(argv[1]) == "--resident";
  if (argc != 2 && !resident) {
    std::cerr << "usage: qov_tokenizer_count TEXTS.json | --resident TEXT_FILE\n";
    return 2;
  }
  std::string text;
  if (!readFile(argv[argc - 1], text)) {
    std::cerr << "qov_tokenizer_count: cannot read " << argv[argc - 1] << "\n";
    return 1;
  }
  auto counter = tok::New();
  if (!counter) {
    std::cerr << "qov_tokenizer_count: " << counter.error().Message() << "\n";
    return 1;
  }
  if (resident) {
    std::string_view table = tok::EmbeddedRankTable();
    long before = presentPages(table.data(), table.size());
    long anon_before = anonResident();
    int64_t n = counter->Count(text);
    long anon_after = anonResident();
    long after = presentPages(table.data(), table.size());
    const long page = sysconf(_SC_PAGESIZE);
    std::cout << nlohmann::json{{"tokens", n},
                                {"table_bytes", table.size()},
                                {"resident_before", before * page},
                                {"resident_after", after * page},
                                {"anon_added", anon_after - anon_before}}
                     .dump()
              << "\n";
    return 0;
  }
  nlohmann::json texts = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!texts.is_array()) {
    std::cerr << "qov_tokenizer_count: " << argv[1] << " is not a JSON array of texts\n";
    return 1;
  }
  nlohmann::json counts = nlohmann::json::array();
  for (const auto& t : texts) {
    if (!t.is_string()) {
      std::cerr << "qov_tokenizer_count: " << argv[1] << " holds a value that is not a text\n";
      return 1;
    }
    counts.push_back(counter->Count(t.get_ref<const std::string&>()));
  }
  std::cout << counts.dump() << "\n";
  return 0;
}
