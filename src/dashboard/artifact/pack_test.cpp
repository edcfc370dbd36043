/*
 * Checks the road from a dashboard directory to a published zip. Walk lists the files and holds
 * the source roots open, SubstituteManifest puts the given document in place of the one on disk,
 * and PackBytes or Pack turns the entries into an archive, which Publish places in an exports
 * directory. The fixtures build real directory trees under a temporary directory, so links, pipes
 * and renames are those of the file system. The size and count caps are tried at their limit and
 * one past it, and each refusal is taken apart as a typed error. Roots returned by a successful
 * walk stay open until Close.
 */
#include "dashboard/artifact/pack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "dashboard/artifact/archive.h"
#include "testing/base.h"

namespace qov::dashboard::artifact {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Makes the parent directories first, so a test can name a nested path directly. ASSERT_TRUE needs
// a function returning void, which is why nothing is returned here.
void writeFile(const std::string& path, std::string_view content) {
  ASSERT_TRUE(base::MkdirAll(base::DirName(path), 0755).Ok());
  std::ofstream(path, std::ios::binary) << content;
}

// Keeps the order of the entries, so the ElementsAre checks also pin down the order in which Walk
// returns them.
std::vector<std::string> archivePaths(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const Entry& e : entries) out.push_back(e.archive_path);
  return out;
}

// A sink that only counts, for packing large content without keeping it.
class CountingSink final : public ByteSink {
 public:
  base::Error Write(std::string_view data) override {
    bytes += data.size();
    return {};
  }
  size_t bytes = 0;
};

// Differs from the dashboard.json written to disk by SetUp, so a test can tell the substituted
// document from the walked file.
constexpr std::string_view kDocument =
    "{\n  \"id\": \"d-1\",\n  \"schema_version\": \"1\",\n  \"requirements\": {}\n}\n";

// A dashboard with a local component shadowing a shared one, a nested file, and things a
// walk must leave out (a link, a named pipe), beside a pool with two more components.
class PackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dash_ = tmp_.Path() + "/dashboards/sales";
    pool_ = tmp_.Path() + "/ui-components";
    writeFile(dash_ + "/dashboard.json", R"({"id":"d-1","on_disk":true})");
    writeFile(dash_ + "/index.tsx", "export default function App() { return null; }\n");
    writeFile(dash_ + "/components/Card.tsx", "local card\n");
    writeFile(dash_ + "/lib/.hidden", "kept\n");
    // A walk that followed this link would put a file from outside the dashboard into the archive.
    ASSERT_EQ(::symlink("/etc/passwd", (dash_ + "/passwd").c_str()), 0);
    // Opening a pipe for reading normally waits for a writer, and none exists here, so a walk or
    // pack that opened it blindly would hang the test.
    ASSERT_EQ(::mkfifo((dash_ + "/pipe").c_str(), 0644), 0);
    writeFile(pool_ + "/Card.tsx", "shared card\n");
    writeFile(pool_ + "/Button.tsx", "shared button\n");
    writeFile(pool_ + "/ui/Icon.tsx", "shared icon\n");
    // This link leads to a directory, unlike the one in the dashboard, so the pool walk must not
    // descend through it either.
    ASSERT_EQ(::symlink("/etc", (pool_ + "/etc").c_str()), 0);
  }

  base::Result<WalkResult> walk() { return Walk(dash_, pool_); }

  // Runs a fresh walk each time, swaps in kDocument and packs. It uses EXPECT rather than ASSERT
  // because it returns a value; a failed pack yields an empty string, which the caller has to
  // check for.
  std::string packFixture() {
    base::Result<WalkResult> w = walk();
    EXPECT_TRUE(w.has_value()) << w.error().Message();
    std::vector<Entry> entries = SubstituteManifest(w->entries, std::string(kDocument));
    base::Result<std::string> bytes = PackBytes(entries, w->pool, w->roots);
    EXPECT_TRUE(bytes.has_value()) << bytes.error().Message();
    // Close comes after PackBytes because packing still reads the files through these roots.
    EXPECT_TRUE(w->roots.Close().Ok());
    return bytes.value_or("");
  }

  base::testing::TempDir tmp_;
  std::string dash_, pool_;
};

TEST_F(PackTest, WalkOverlaysThePoolAndSkipsWhatIsNotARegularFile) {
  base::Result<WalkResult> w = walk();
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  // Pool files appear under components/, next to the local ones. The order is by byte value, so
  // the upper-case names Button and Card come before ui/Icon.
  EXPECT_THAT(archivePaths(w->entries),
              ElementsAre("components/Button.tsx", "components/Card.tsx", "components/ui/Icon.tsx",
                          "dashboard.json", "index.tsx", "lib/.hidden"));
  EXPECT_FALSE(w->entries[1].from_pool);  // the dashboard's own Card.tsx wins
  EXPECT_EQ(w->entries[1].source_path, dash_ + "/components/Card.tsx");
  // Four files of the dashboard plus two from the pool. The shared Card.tsx is shadowed and counts
  // nowhere: the pool share is 14 + 12 = 26 bytes in 2 files.
  EXPECT_EQ(w->total_files, 6);
  EXPECT_EQ(w->pool,
            (PoolShare{int64_t(std::string_view("shared button\nshared icon\n").size()), 2}));
  ASSERT_EQ(w->advisories.size(), 1u);
  EXPECT_EQ(w->advisories[0].code, "component_shadowed");
  EXPECT_EQ(w->advisories[0].message,
            "Component \"Card.tsx\" is carried by both the dashboard's own components/ directory "
            "and the shared components. The archive carries the dashboard-local file. "
            "Dashboard-local: " +
                dash_ + "/components/Card.tsx. Shared: " + pool_ + "/Card.tsx.");
  // Closing a second time must succeed too, so cleanup code may call Close without tracking
  // whether it already ran.
  EXPECT_TRUE(w->roots.Close().Ok());
  EXPECT_TRUE(w->roots.Close().Ok());
}

TEST_F(PackTest, AMissingOrEmptyPoolGivesTheDashboardAlone) {
  // Neither an empty pool path nor one that does not exist is an error. Both leave the pool root
  // invalid and add no entries.
  for (const std::string& pool : {std::string(), tmp_.Path() + "/nowhere"}) {
    base::Result<WalkResult> w = Walk(dash_, pool);
    ASSERT_TRUE(w.has_value()) << w.error().Message();
    EXPECT_THAT(archivePaths(w->entries),
                ElementsAre("components/Card.tsx", "dashboard.json", "index.tsx", "lib/.hidden"));
    EXPECT_FALSE(w->roots.pool.Valid());
  }
  // The dashboard itself is required, so a missing one fails the walk even though the pool is
  // there.
  EXPECT_FALSE(Walk(tmp_.Path() + "/nowhere", pool_).has_value());
}

TEST_F(PackTest, EntrySetRefusals) {
  base::testing::TempDir other;
  std::string d = other.Path() + "/d";
  writeFile(d + "/dashboard.json", "{}");
  // The archive places components in a directory of this name, so a regular file there is refused,
  // even in this walk that is given no pool.
  writeFile(d + "/components", "not a directory");
  base::Result<WalkResult> file = Walk(d, "");
  ASSERT_FALSE(file.has_value());
  const ComponentsFileError* cf = base::As<ComponentsFileError>(file.error());
  ASSERT_NE(cf, nullptr) << file.error().Message();
  EXPECT_TRUE(base::Is(file.error(), kErrComponentsFile));
  EXPECT_EQ(cf->path, d + "/components");

  std::string e = other.Path() + "/e";
  writeFile(e + "/dashboard.json", "{}");
  // The names differ in case alone. On a file system that ignores case, Components and the pool's
  // components would unpack into one directory, so the walk refuses them. The error names the two
  // directories, not the files below them.
  writeFile(e + "/Components/Local.tsx", "x");
  base::Result<WalkResult> fold = Walk(e, pool_);
  ASSERT_FALSE(fold.has_value());
  const CaseFoldCollisionError* cc = base::As<CaseFoldCollisionError>(fold.error());
  ASSERT_NE(cc, nullptr) << fold.error().Message();
  EXPECT_EQ(cc->first_archive_path, "Components");
  EXPECT_EQ(cc->second_archive_path, "components");
  EXPECT_EQ(fold.error().Message(),
            "archive entry names collide under case folding: \"Components\" and \"components\"");
}

TEST_F(PackTest, SameInputSameBytesReadableByUnzipAndPython) {
  std::string first = packFixture();
  // Without this check two failed packs, both returning an empty string, would compare equal
  // below.
  ASSERT_FALSE(first.empty());
  // Touching the files' times changes nothing: no time is recorded.
  ASSERT_EQ(::utimensat(AT_FDCWD, (dash_ + "/index.tsx").c_str(), nullptr, 0), 0);
  EXPECT_EQ(packFixture(), first);

  std::string zip_path = tmp_.Path() + "/sales.zip";
  ASSERT_TRUE(base::WriteFileAtomic(zip_path, first, 0644).Ok());
  // The -t option makes unzip read every entry and check its CRC without extracting anything. A
  // zero result from std::system means that the command ran and found no error.
  std::string unzip = "unzip -tqq " + zip_path + " >/dev/null";
  EXPECT_EQ(std::system(unzip.c_str()), 0) << unzip;

  std::string script = tmp_.Path() + "/check.py";
  // Python adds 1980 to the year bits of the date field, so a field of zero reads back as year
  // 1980, month 0, day 0. Flag bit 8 says that CRC and sizes follow the data in a descriptor. The
  // last two reads prove that the local card won over the shared one and that the packed manifest
  // is the substituted document.
  writeFile(script, R"PY(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
names = [i.filename for i in z.infolist()]
assert names == ["components/Button.tsx", "components/Card.tsx", "components/ui/Icon.tsx",
                 "dashboard.json", "index.tsx", "lib/.hidden"], names
for i in z.infolist():
    assert i.date_time == (1980, 0, 0, 0, 0, 0), i.date_time
    assert i.extra == b"" and i.comment == b"" and i.external_attr == 0, i
    assert i.compress_type == zipfile.ZIP_DEFLATED and i.flag_bits & 8, i
assert z.comment == b""
assert z.read("components/Card.tsx") == b"local card\n"
assert z.read("dashboard.json") == open(sys.argv[2], "rb").read()
)PY");
  writeFile(tmp_.Path() + "/doc.json", kDocument);
  std::string py = "python3 " + script + " " + zip_path + " " + tmp_.Path() + "/doc.json";
  EXPECT_EQ(std::system(py.c_str()), 0) << py;

  // And our own reader takes it back.
  StringRandomAccess in(first);
  base::Result<std::shared_ptr<Archive>> a = OpenArchive(in, int64_t(first.size()));
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  EXPECT_EQ((*a)->Manifest().value_or(""), kDocument);
}

TEST_F(PackTest, SubstituteManifestReplacesOrAppends) {
  std::vector<Entry> entries(2);
  entries[0].archive_path = "a.txt";
  entries[1].archive_path = "dashboard.json";
  entries[1].source_path = "/x/dashboard.json";
  entries[1].source_rel = "dashboard.json";
  entries[1].size = 7;
  std::vector<Entry> out = SubstituteManifest(entries, "doc");
  ASSERT_EQ(out.size(), 2u);
  // The entry keeps its place in the list and its walked size of 7, although the new content has 3
  // bytes. The source fields are cleared because the content no longer comes from a file.
  EXPECT_EQ(out[1].content.value_or(""), "doc");
  EXPECT_EQ(out[1].source_path, "");
  EXPECT_EQ(out[1].source_rel, "");
  EXPECT_EQ(out[1].size, 7);
  // A list without a manifest gets one added at the end.
  std::vector<Entry> appended = SubstituteManifest({entries[0]}, "");
  ASSERT_EQ(appended.size(), 2u);
  EXPECT_EQ(appended[1].archive_path, "dashboard.json");
  EXPECT_TRUE(appended[1].Substituted());
}

TEST_F(PackTest, PackingReadsThePinnedDirectoriesAndNeverBlocksOnAPipe) {
  base::Result<WalkResult> w = walk();
  ASSERT_TRUE(w.has_value());
  // The dashboard is moved away and another put in its place after the walk.
  ASSERT_EQ(::rename(dash_.c_str(), (tmp_.Path() + "/moved").c_str()), 0);
  // The new directory holds nothing but index.tsx, so a pack that looked files up by path would
  // not find dashboard.json. Success therefore shows that the directory opened by the walk is the
  // one being read.
  writeFile(dash_ + "/index.tsx", "impostor\n");
  base::Result<std::string> bytes = PackBytes(w->entries, w->pool, w->roots);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().Message();
  EXPECT_THAT(*bytes, ::testing::Not(HasSubstr("impostor")));

  // A file replaced by a named pipe since the walk is refused without waiting for a writer.
  ASSERT_EQ(::unlink((tmp_.Path() + "/moved/index.tsx").c_str()), 0);
  ASSERT_EQ(::mkfifo((tmp_.Path() + "/moved/index.tsx").c_str(), 0644), 0);
  base::Result<std::string> pipe = PackBytes(w->entries, w->pool, w->roots);
  ASSERT_FALSE(pipe.has_value());
  // The message still gives the path recorded by the walk, although the directory now has another
  // name.
  EXPECT_EQ(pipe.error().Message(),
            "opening " + dash_ + "/index.tsx: source is no longer a regular file");
  ASSERT_TRUE(w->roots.Close().Ok());
}

TEST(PackBudgetTest, UnpackedBytesAtTheCapPassAndOneMoreFails) {
  // The entries carry their content with them, so there is no source directory to open.
  SourceRoots none;
  std::vector<Entry> entries(1);
  entries[0].archive_path = "dashboard.json";
  // Zeros deflate to a small fraction of their size, so this reaches the cap on unpacked bytes
  // while the archive itself stays small.
  entries[0].content = std::string(size_t(kMaxDecompressedBytes), '\0');
  CountingSink sink;
  base::Error err = Pack(sink, entries, {}, none);
  ASSERT_TRUE(err.Ok()) << err.Message();

  entries.emplace_back();
  entries[1].archive_path = "one-more";
  entries[1].content = "x";
  CountingSink over_sink;
  // The pool share is not derived from the entries: the 5 bytes passed here must come back in the
  // error.
  base::Error over = Pack(over_sink, entries, PoolShare{5, 1}, none);
  const CapExceededError* cap = base::As<CapExceededError>(over);
  ASSERT_NE(cap, nullptr) << over.Message();
  EXPECT_EQ(cap->cap, "decompressed_bytes");
  EXPECT_EQ(cap->actual, kMaxDecompressedBytes + 1);
  EXPECT_EQ(cap->pool_bytes, 5);
}

TEST(PackBudgetTest, PackBytesRefusesAnArchiveOverItsCap) {
  // Content that does not compress: the archive is larger than what it holds.
  std::string noise(size_t(kMaxArchiveBytes), '\0');
  // A xorshift generator. The fixed seed gives the same bytes on each run, and it must not be
  // zero, since shifts and XORs of zero stay zero.
  uint64_t x = 88172645463325252ull;
  for (char& c : noise) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = char(x);
  }
  std::vector<Entry> entries(1);
  entries[0].archive_path = "dashboard.json";
  entries[0].content = std::move(noise);
  base::Result<std::string> bytes = PackBytes(entries, PoolShare{}, SourceRoots{});
  ASSERT_FALSE(bytes.has_value());
  const CapExceededError* cap = base::As<CapExceededError>(bytes.error());
  ASSERT_NE(cap, nullptr);
  EXPECT_EQ(cap->cap, "archive_bytes");
  // Just a lower bound is checked, because the exact size depends on how zlib encodes the noise.
  EXPECT_GT(cap->actual, kMaxArchiveBytes);
}

TEST(RefuseWalkCapsTest, ByteCapFirstThenEntryCap) {
  struct Case {
    int64_t bytes;
    int files;
    std::string cap;
  };
  // The first case sits exactly on both caps and passes. The last one breaks both, with one byte
  // too many and 600 files, and must report the byte cap, which fixes the order of the two checks.
  const Case cases[] = {{kMaxDecompressedBytes, int(kMaxEntries), ""},
                        {513, 513, "entry_count"},
                        {kMaxDecompressedBytes + 1, 1, "decompressed_bytes"},
                        {kMaxDecompressedBytes + 1, 600, "decompressed_bytes"}};
  for (const Case& c : cases) {
    WalkResult w;
    w.total_bytes = c.bytes;
    w.total_files = c.files;
    w.pool = PoolShare{3, 1};
    base::Error err = RefuseWalkCaps(w);
    if (c.cap.empty()) {
      EXPECT_TRUE(err.Ok());
      continue;
    }
    const CapExceededError* cap = base::As<CapExceededError>(err);
    ASSERT_NE(cap, nullptr);
    EXPECT_EQ(cap->cap, c.cap);
    EXPECT_EQ(cap->pool_files, 1);
  }
}

class PublishTest : public ::testing::Test {
 protected:
  // Publishes the content under the name sales with a pool share of zero. The ops argument lets a
  // test replace single steps, such as the rename, and keep the rest.
  base::Result<PublishResult> publish(std::string content,
                                      const PublishOps& ops = DefaultPublishOps()) {
    return Publish(
        base::Context::Background(), exports_, "sales",
        [content](ByteSink& out) { return out.Write(content); }, 0, 0, ops);
  }
  base::testing::TempDir tmp_;
  // Built from tmp_, so it has to be declared after it: members are initialised in order of
  // declaration. The directory does not exist yet, so Publish has to create it.
  std::string exports_ = tmp_.Path() + "/.qov/exports";
};

TEST_F(PublishTest, ReplacesAnOlderExportAtomically) {
  base::Result<PublishResult> first = publish("old");
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->path, exports_ + "/sales.zip");
  EXPECT_FALSE(first->replaced);
  struct stat st {};
  ASSERT_EQ(::stat(first->path.c_str(), &st), 0);
  // The published file is readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  base::Result<PublishResult> second = publish("new");
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->replaced);
  EXPECT_EQ(base::ReadWholeFile(second->path).value_or(""), "new");
  EXPECT_EQ(base::testing::CountEntries(exports_), 1);

  // A rename that fails leaves the published artifact as it was and no temporary file.
  PublishOps failing = DefaultPublishOps();
  // Stops the publish at its last step, when the new content has been written but does not yet
  // have its final name.
  failing.rename = [](const base::Context&, const std::string&, const std::string&) {
    return base::Error::New("injected");
  };
  base::Result<PublishResult> broken = publish("newer", failing);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().Message(), "publishing export artifact: injected");
  EXPECT_EQ(base::ReadWholeFile(exports_ + "/sales.zip").value_or(""), "new");
  EXPECT_EQ(base::testing::CountEntries(exports_), 1);

  // A failing write reaches the caller unchanged.
  base::Error cap = NewCapExceededError(kCapDecompressedBytes, 1, 2);
  base::Result<PublishResult> refused = Publish(
      base::Context::Background(), exports_, "sales", [&](ByteSink&) { return cap; }, 0, 0);
  ASSERT_FALSE(refused.has_value());
  // Compares identity, not text: Publish may add a prefix to a failed rename, but must hand back
  // an error of the write callback as it is, so that the caller can still recognise it.
  EXPECT_TRUE(refused.error().SameAs(cap));
  EXPECT_EQ(base::testing::CountEntries(exports_), 1);
}

TEST_F(PublishTest, ArchiveBytesAtTheCapPublishAndOneMoreIsRefused) {
  base::Result<PublishResult> at = publish(std::string(size_t(kMaxArchiveBytes), 'a'));
  ASSERT_TRUE(at.has_value()) << at.error().Message();
  // One write carries the cap plus one byte, so the actual size in the error is exact. The 9 and 2
  // are the pool's bytes and files, which come back in the error.
  base::Result<PublishResult> over = Publish(
      base::Context::Background(), exports_, "sales",
      [](ByteSink& out) { return out.Write(std::string(size_t(kMaxArchiveBytes) + 1, 'b')); }, 9,
      2);
  ASSERT_FALSE(over.has_value());
  const CapExceededError* cap = base::As<CapExceededError>(over.error());
  ASSERT_NE(cap, nullptr) << over.error().Message();
  EXPECT_EQ(cap->cap, "archive_bytes");
  EXPECT_EQ(cap->actual, kMaxArchiveBytes + 1);
  EXPECT_EQ(cap->pool_bytes, 9);
  EXPECT_EQ(cap->pool_files, 2);
  EXPECT_EQ(base::testing::CountEntries(exports_), 1);  // no temporary file left
  struct stat st {};
  ASSERT_EQ(::stat((exports_ + "/sales.zip").c_str(), &st), 0);
  // The size is that of the first export, so the refused one did not touch the published file.
  EXPECT_EQ(st.st_size, kMaxArchiveBytes);
}

}  // namespace
}  // namespace qov::dashboard::artifact
