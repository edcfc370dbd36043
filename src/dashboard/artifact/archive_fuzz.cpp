// An export file from anyone: any bytes open as an archive or are refused, never crash,
// never take more memory than the caps allow; an archive that opens extracts only below
// its directory, whatever its names; and what the writer packs reads back the same.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/check.h"
#include "dashboard/artifact/archive.h"
#include "dashboard/artifact/zip.h"

namespace artifact = qov::dashboard::artifact;

namespace {

// A nonzero result from remove stops the walk, leaving the rest of the tree in place.
int removeOne(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }
// FTW_DEPTH visits a directory's contents before the directory itself, which remove can delete
// only once it is empty; FTW_PHYS deletes a symbolic link rather than walking its target. The
// result is dropped, so a directory that does not exist yet is no error.
void removeTree(const std::string& dir) {
  ::nftw(dir.c_str(), removeOne, 16, FTW_DEPTH | FTW_PHYS);
}

// Names of the entries directly in `dir`.
std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  // An unreadable directory looks empty, which fails the exact comparisons in extractInside
  // instead of passing them.
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  return names;
}

const std::string& scratch() {
  // Made once per process and shared by every input, so each run has to clear what the previous
  // one left; mkdtemp fills in the X characters in place.
  static const std::string dir = [] {
    char tmpl[] = "/tmp/qov-archive-fuzz-XXXXXX";
    QOV_CHECK(::mkdtemp(tmpl) != nullptr);
    return std::string(tmpl);
  }();
  return dir;
}

void extractInside(artifact::Archive& archive) {
  // scratch/a/b/stage: an entry that climbed would show up in b, a or scratch.
  const std::string stage = scratch() + "/a/b/stage";
  removeTree(scratch() + "/a");
  QOV_CHECK(::mkdir((scratch() + "/a").c_str(), 0700) == 0);
  QOV_CHECK(::mkdir((scratch() + "/a/b").c_str(), 0700) == 0);
  QOV_CHECK(::mkdir(stage.c_str(), 0700) == 0);
  (void)archive.Extract(stage);
  // The result of Extract is ignored because it may stop partway, and these checks must hold even
  // then. They demand exact listings, so nothing but "a" may be left in scratch.
  QOV_CHECK(listing(scratch()) == std::vector<std::string>{"a"}, "an entry escaped the stage");
  QOV_CHECK(listing(scratch() + "/a") == std::vector<std::string>{"b"}, "an entry escaped");
  QOV_CHECK(listing(scratch() + "/a/b") == std::vector<std::string>{"stage"}, "an entry escaped");
}

// Packs entries named from the input's lines and reads them back.
void roundTrip(std::string_view input) {
  std::vector<std::pair<std::string, std::string>> entries{{"dashboard.json", "{}"}};
  size_t n = 0;
  while (!input.empty() && n++ < 8) {
    size_t nl = input.find('\n');
    std::string_view line = input.substr(0, nl);
    // Without the npos case, nl + 1 would wrap to 0 and the last line would be packed again.
    input = nl == std::string_view::npos ? std::string_view{} : input.substr(nl + 1);
    std::string name = "files/";
    // Maps any byte to a letter from a to p, so admission has nothing to refuse. On the first line
    // "A" (65 % 16 = 1) gives "files/b1"; "Q" (81 % 16 = 1) on the second gives "files/b2", the
    // line number keeping the names distinct.
    for (char c : line.substr(0, 40))
      name += "abcdefghijklmnop"[static_cast<unsigned char>(c) % 16];
    name += std::to_string(n);
    entries.emplace_back(name, std::string(line));
  }
  std::string bytes;
  artifact::StringSink sink(bytes);
  {
    artifact::ZipWriter writer(sink);
    for (const auto& [name, content] : entries) {
      auto out = writer.Create(name);
      QOV_CHECK(out.has_value());
      QOV_CHECK(!(*out)->Write(content));
    }
    QOV_CHECK(!writer.Close());
  }
  artifact::StringRandomAccess in(bytes);
  auto archive = artifact::OpenArchive(in, static_cast<int64_t>(bytes.size()));
  QOV_CHECK(archive.has_value(), "what the writer packs must open");
  std::vector<std::string> names = (*archive)->Names();
  QOV_CHECK(names.size() == entries.size(), "every packed entry must be read back");
  const std::string stage = scratch() + "/rt";
  removeTree(stage);
  // Only the stage is made here; Extract has to create "files" itself, as no directory entry is
  // packed.
  QOV_CHECK(::mkdir(stage.c_str(), 0700) == 0);
  QOV_CHECK(!(*archive)->Extract(stage), "what the writer packs must extract");
  for (const auto& [name, content] : entries) {
    int fd = ::open((stage + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    QOV_CHECK(fd >= 0, "a packed entry must be extracted");
    // The spare byte exposes a file that is too long: for 5 bytes of content, a longer file reads
    // as 6.
    std::string got(content.size() + 1, '\0');
    ssize_t r = ::read(fd, got.data(), got.size());
    ::close(fd);
    QOV_CHECK(r == static_cast<ssize_t>(content.size()) && got.substr(0, r) == content,
              "a packed entry must read back the same");
  }
  // extractInside would fail on a leftover "rt" beside "a".
  removeTree(stage);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (bytes.starts_with("RT:")) {
    roundTrip(bytes.substr(3));
    return 0;
  }
  artifact::StringRandomAccess in(bytes);
  auto archive = artifact::OpenArchive(in, static_cast<int64_t>(size));
  if (!archive) return 0;
  (void)(*archive)->Names();
  (void)(*archive)->Manifest();
  (void)(*archive)->ValidateManifest();
  (void)(*archive)->DeclaredRuntimeVersion();
  extractInside(**archive);
  return 0;
}
