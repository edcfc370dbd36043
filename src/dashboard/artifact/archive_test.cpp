/*
 * Exercises opening, reading and extracting dashboard archives, mostly on zips built in memory by
 * makeZip and, for hostile shapes, on files a Python script generates for the fixture. A test
 * passes bytes through a RandomAccess to OpenArchive and then looks at the opened archive or at
 * the typed error. ArchiveInvalidError stands for a broken naming or layout rule, CapExceededError
 * for a size or count above its limit. The stages build on each other: opening judges names and
 * caps, Manifest reads content, and Extract writes to disk, so a test picks its input by the stage
 * that should stop it.
 */
#include "dashboard/artifact/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "testing/base.h"

namespace qov::dashboard::artifact {
namespace {

using base::Result;
using ::testing::HasSubstr;

// Used where the manifest's content matters or is compared. Opening does not look inside
// dashboard.json, so tests that stop at opening make do with "{}".
constexpr std::string_view kManifest =
    R"({"id":"d-1","schema_version":"1","runtime_version":"1","requirements":{}})";

// An archive written by our own writer with these (name, content) entries.
std::string makeZip(const std::vector<std::pair<std::string, std::string>>& entries) {
  // Entries are written in the given order and under the given names, byte for byte. The tests
  // rely on the writer not refusing duplicates, embedded NULs or climbing paths, because the
  // refusal has to come from OpenArchive.
  std::string out;
  StringSink sink(out);
  ZipWriter zip(sink);
  for (const auto& [name, content] : entries) {
    Result<ByteSink*> member = zip.Create(name);
    EXPECT_TRUE(member.has_value());
    EXPECT_TRUE((*member)->Write(content).Ok());
  }
  // The string is a zip archive only after Close, which writes the central directory that a reader
  // starts from.
  EXPECT_TRUE(zip.Close().Ok());
  return out;
}

// Null when the error holds no ArchiveInvalidError, for example when a cap was exceeded instead.
const ArchiveInvalidError* refusal(const base::Error& err) {
  return base::As<ArchiveInvalidError>(err);
}

// A name `depth` segments deep ending in `leaf`.
std::string nested(int depth, std::string_view leaf, std::string_view dir = "d") {
  // The loop starts at 1 because the leaf is a segment too: depth 3 with leaf "f" gives "d/d/f".
  // With an empty leaf the result ends in a slash and names a directory one level shallower, so
  // depth 34 gives 33 segments.
  std::string out;
  for (int i = 1; i < depth; ++i) out.append(dir).append("/");
  return out.append(leaf);
}

// Runs one archive per row through OpenArchive. A row with an empty rule must open; any other row
// must fail with exactly that rule and name the entries involved.
TEST(OpenArchiveTest, AdmissionRules) {
  using namespace std::string_literals;
  struct Case {
    std::vector<std::string> names;
    std::string rule;  // "" when the archive opens
    // The name the refusal is about and, for a conflict between two names, the one it clashes
    // with. Both are spelled as in the archive, and other stays empty when one name alone breaks
    // the rule.
    std::string entry, other;
  };
  // The s suffix keeps the bytes after the NULs. Converted from a plain literal, the string would
  // end at the first NUL and the row would test "..", which is a different rule.
  const std::string nul = "..\0/..\0/dashboard.json"s;
  // The two sides of the depth limit: 32 segments pass and 33 are refused.
  const std::string deepest = nested(32, "f"), too_deep = nested(33, "f");
  // About 64,000 bytes of name, far past the limit, to show that extreme depth gets the same
  // refusal as 33 segments.
  const std::string issue_deep = nested(32000, "f", "a");
  // The limit is per segment and counted in bytes: 255 pass even behind "a/", and 256 fail even as
  // a directory part.
  const std::string long_ok(255, 'n'), long_bad(256, 'n');
  // Which name is reported depends on the rule. For case folding and duplicates, entry is the
  // later name and other the earlier; for a prefix conflict, entry is the name that should be a
  // file or directory on its own and other the one that contradicts it. Names are compared after
  // "./" is dropped, so "a.txt" and "./a.txt" are duplicates. Folding goes beyond ASCII: U+212A,
  // the Kelvin sign, collides with "K". It also covers directory parts, so "dirA/x" and "DIRA/y"
  // collide though their last segments differ.
  const std::vector<Case> cases = {
      // Control and text-direction characters, NUL first: the system would cut the
      // name there, and "..\0" would climb.
      {{"dashboard.json", nul}, "control_character", nul, ""},
      {{"dashboard.json", "a\0b"s}, "control_character", "a\0b"s, ""},
      {{"dashboard.json", "line\nfeed"}, "control_character", "line\nfeed", ""},
      {{"dashboard.json", "\x1b[31mred"}, "control_character", "\x1b[31mred", ""},
      {{"dashboard.json", "del\x7f"}, "control_character", "del\x7f", ""},
      {{"dashboard.json", "next\xc2\x85line"}, "control_character", "next\xc2\x85line", ""},
      {{"dashboard.json", "gpj.\u202Etxt"}, "control_character", "gpj.\u202Etxt", ""},
      {{"dashboard.json", "iso\u2066late"}, "control_character", "iso\u2066late", ""},
      {{"dashboard.json", "para\u2029graph"}, "control_character", "para\u2029graph", ""},
      {{"dashboard.json", "caf\u00e9/\u00a0x"}, "", "", ""},
      // Depth and segment length.
      {{"dashboard.json", deepest}, "", "", ""},
      {{"dashboard.json", too_deep}, "too_deep", too_deep, ""},
      {{"dashboard.json", nested(34, "")}, "too_deep", nested(34, ""), ""},
      {{"dashboard.json", issue_deep}, "too_deep", issue_deep, ""},
      {{"dashboard.json", "a/" + long_ok}, "", "", ""},
      {{"dashboard.json", long_bad + "/f"}, "name_too_long", long_bad + "/f", ""},
      {{"dashboard.json", "index.tsx", "components/ui/Card.tsx"}, "", "", ""},
      {{"./dashboard.json"}, "", "", ""},
      {{"dashboard.json", "a\\b"}, "backslash", "a\\b", ""},
      {{"dashboard.json", "/"}, "absolute_path", "/", ""},
      {{"dashboard.json", "/etc/x"}, "absolute_path", "/etc/x", ""},
      {{"dashboard.json", "c:x"}, "absolute_path", "c:x", ""},
      {{"a/../dashboard.json"}, "parent_segment", "a/../dashboard.json", ""},
      {{"dashboard.json", "../x"}, "parent_segment", "../x", ""},
      {{"dashboard.json", ""}, "malformed_name", "", ""},
      {{"dashboard.json", "./"}, "malformed_name", "./", ""},
      {{"dashboard.json", "Dashboard.json"},
       "case_fold_collision",
       "Dashboard.json",
       "dashboard.json"},
      {{"dashboard.json", "dirA/x", "DIRA/y"}, "case_fold_collision", "DIRA/y", "dirA/x"},
      {{"dashboard.json", "K", "\u212A"}, "case_fold_collision", "\u212A", "K"},
      {{"dashboard.json", "x/", "x"}, "prefix_conflict", "x/", "x"},
      {{"dashboard.json", "x", "x/y"}, "prefix_conflict", "x", "x/y"},
      {{"dashboard.json", "a.txt", "./a.txt"}, "duplicate_name", "./a.txt", "a.txt"},
      {{"dashboard.json", "d/", "d/"}, "duplicate_name", "d/", "d/"},
      {{"sub/dashboard.json"}, "root_layout", "", ""},
      {{"dashboard.json/"}, "root_layout", "", ""},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> entries;
    // A manifest spelled "./dashboard.json" gets the content "x" and its archive must still open,
    // which shows that opening does not parse the manifest.
    for (const std::string& n : c.names)
      entries.emplace_back(n, n == "dashboard.json" ? std::string(kManifest) : "x");
    // Cut to 200 characters because the 32,000-segment name would otherwise flood a failure
    // message.
    const std::string shown_names = ::testing::PrintToString(c.names).substr(0, 200);
    std::string bytes = makeZip(entries);
    StringRandomAccess in(bytes);
    Result<std::shared_ptr<Archive>> a = OpenArchive(in, int64_t(bytes.size()));
    const std::string& shown = shown_names;
    if (c.rule.empty()) {
      ASSERT_TRUE(a.has_value()) << shown << ": " << a.error().Message();
      // Names come back in archive order and unnormalized: "./dashboard.json" keeps its "./".
      EXPECT_EQ((*a)->Names(), c.names);
      continue;
    }
    // A fatal assertion inside the loop ends the whole test, so rows after the first one that
    // fails here are not run.
    ASSERT_FALSE(a.has_value()) << shown;
    // The error has to match the general sentinel as well as carry the typed details, since
    // callers may test for either.
    EXPECT_TRUE(base::Is(a.error(), kErrArchiveInvalid)) << shown;
    const ArchiveInvalidError* r = refusal(a.error());
    ASSERT_NE(r, nullptr) << shown << ": " << a.error().Message();
    EXPECT_EQ(r->rule, c.rule) << shown;
    EXPECT_EQ(r->entry, c.entry) << shown;
    EXPECT_EQ(r->other, c.other) << shown;
    EXPECT_FALSE(r->diagnostic.empty());
  }
}

// The first segment is two dots and a NUL, which is not the segment "..", so the control character
// is what gets reported and not a parent segment.
TEST(OpenArchiveTest, ARefusedCharacterIsNamedAndQuoted) {
  using namespace std::string_literals;
  std::string bytes = makeZip({{"dashboard.json", "{}"}, {"..\0/x"s, "1"}});
  StringRandomAccess in(bytes);
  Result<std::shared_ptr<Archive>> a = OpenArchive(in, int64_t(bytes.size()));
  ASSERT_FALSE(a.has_value());
  // The short message escapes the NUL as \x00, so that the text itself holds no control character;
  // the diagnostic adds the code point, U+0000.
  EXPECT_EQ(a.error().Message(), R"(archive validation failed: "..\x00/x")");
  EXPECT_EQ(refusal(a.error())->diagnostic,
            R"(The archive entry "..\x00/x" contains the character U+0000, a control, )"
            "line-break or text-direction character. A file name in a dashboard artifact holds none: such a "
            "character can cut the name short where it is written or change how the name reads "
            "in the review.");
}

// Each name's paths count once however many names share them, and no archive may make
// more than the directory cap.
TEST(OpenArchiveTest, DirectoryCapCountsDistinctDirectories) {
  // 16 names make 16 * 31 = 496 directories and pass; 17 would make 527 and cross the limit of
  // 512. Counting per entry instead of per distinct directory would give 992 for 16 names and
  // refuse them. At 35 entries the larger archive stays far below the entry cap, so only the
  // directory cap can apply.
  for (int names : {16, 17}) {
    std::vector<std::pair<std::string, std::string>> entries = {{"dashboard.json", "{}"}};
    // 31 directories of their own per name, and a second name in each deepest one.
    for (int i = 0; i < names; ++i) {
      // The directory name carries the index, "n0", "n1" and so on, so that no two names share
      // even their first directory.
      entries.emplace_back(nested(32, "f", "n" + std::to_string(i)), "");
      entries.emplace_back(nested(32, "g", "n" + std::to_string(i)), "");
    }
    std::string bytes = makeZip(entries);
    StringRandomAccess in(bytes);
    Result<std::shared_ptr<Archive>> a = OpenArchive(in, int64_t(bytes.size()));
    if (names == 16) {
      EXPECT_TRUE(a.has_value()) << a.error().Message();  // 496 directories
      continue;
    }
    ASSERT_FALSE(a.has_value());
    const CapExceededError* cap = base::As<CapExceededError>(a.error());
    ASSERT_NE(cap, nullptr) << a.error().Message();
    EXPECT_EQ(cap->cap, "directory_count");
    EXPECT_EQ(cap->limit, 512);
    // 513 and not 527: the count ends at the first directory past the limit, so actual tells that
    // the cap was crossed, not by how much.
    EXPECT_EQ(cap->actual, 513);
  }
}

// Pins the exact wording for a conflict between two entries: the message quotes the later one
// alone, while the diagnostic quotes both and the normalized name they share.
TEST(OpenArchiveTest, DiagnosticsNameTheEntries) {
  std::string bytes = makeZip({{"dashboard.json", "{}"}, {"a.txt", "1"}, {"./a.txt", "2"}});
  StringRandomAccess in(bytes);
  Result<std::shared_ptr<Archive>> a = OpenArchive(in, int64_t(bytes.size()));
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().Message(), "archive validation failed: \"./a.txt\"");
  EXPECT_EQ(refusal(a.error())->diagnostic,
            "The archive entries \"a.txt\" and \"./a.txt\" denote the same name, \"a.txt\". Each "
            "name in a dashboard artifact appears once, so which of the two the import would read "
            "is undecided.");
}

TEST(OpenArchiveTest, EntryCapCountsDirectoryEntries) {
  // 512 entries are allowed and 513 are not. The manifest and "d/" are the first two of them, so
  // the loop starts at 2, and an archive whose directory entries went uncounted would pass with
  // 513.
  for (int count : {512, 513}) {
    std::vector<std::pair<std::string, std::string>> entries = {{"dashboard.json", "{}"},
                                                                {"d/", ""}};
    // Names that would be refused show that the cap is checked before any name.
    for (int i = 2; i < count; ++i)
      entries.emplace_back(count == 513 ? "../f" : "f" + std::to_string(i), "");
    std::string bytes = makeZip(entries);
    StringRandomAccess in(bytes);
    Result<std::shared_ptr<Archive>> a = OpenArchive(in, int64_t(bytes.size()));
    if (count == 512) {
      EXPECT_TRUE(a.has_value()) << a.error().Message();
      continue;
    }
    ASSERT_FALSE(a.has_value());
    const CapExceededError* cap = base::As<CapExceededError>(a.error());
    // The repeated "../f" would break the parent_segment rule, so getting a cap error here proves
    // the order of the checks.
    ASSERT_NE(cap, nullptr) << a.error().Message();
    EXPECT_EQ(cap->cap, "entry_count");
    EXPECT_EQ(cap->actual, 513);
  }
}

TEST(OpenArchiveTest, SizeOverTheCapIsRefusedBeforeReading) {
  std::string bytes = makeZip({{"dashboard.json", "{}"}});
  StringRandomAccess in(bytes);
  // The bytes are a small, valid archive; only the size passed in is over the cap. The refusal
  // therefore rests on that argument and not on what could be read.
  Result<std::shared_ptr<Archive>> a = OpenArchive(in, kMaxArchiveBytes + 1);
  ASSERT_FALSE(a.has_value());
  ASSERT_NE(base::As<CapExceededError>(a.error()), nullptr);
  EXPECT_EQ(base::As<CapExceededError>(a.error())->cap, "archive_bytes");
}

// What is no zip archive, or a damaged one, is the sender's fault and says so; a failure
// to read the bytes is not.
TEST(OpenArchiveTest, BytesThatAreNoZipArchiveAreNotAnExportFile) {
  // 9 is the length of the text. The temporary reader lives until the end of the statement, which
  // is enough because only the error is used afterwards.
  Result<std::shared_ptr<Archive>> junk = OpenArchive(StringRandomAccess("not a zip"), 9);
  ASSERT_FALSE(junk.has_value());
  EXPECT_TRUE(base::Is(junk.error(), kErrNotExportFile));
  EXPECT_EQ(junk.error().Message(),
            "not a dashboard export file: reading the archive: zip: not a valid zip file");

  std::string good = makeZip({{"dashboard.json", std::string(kManifest)}});
  // Drops the 8 bytes in front of the last 22. An end-of-central-directory record without a
  // comment is 22 bytes long, so the record survives and still points at a directory whose tail is
  // gone.
  std::string cut = good.substr(0, good.size() - 30) + good.substr(good.size() - 22);
  Result<std::shared_ptr<Archive>> damaged =
      OpenArchive(StringRandomAccess(cut), int64_t(cut.size()));
  ASSERT_FALSE(damaged.has_value());
  EXPECT_TRUE(base::Is(damaged.error(), kErrNotExportFile)) << damaged.error().Message();

  // The entry's bytes changed after its checksum was taken: found when it is read.
  std::string flipped = good;
  // The first occurrence of the name is in the entry's local header, ahead of its data; the copy
  // in the central directory comes later in the file.
  size_t at = flipped.find("dashboard.json") + std::string_view("dashboard.json").size();
  // XOR with a nonzero value is certain to change the byte, whatever it was.
  flipped[at + 2] = char(flipped[at + 2] ^ 0x55);
  StringRandomAccess in(flipped);
  Result<std::shared_ptr<Archive>> opened = OpenArchive(in, int64_t(flipped.size()));
  // Opening succeeds because the entry's data is not checked until Manifest reads it.
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  Result<std::string> manifest = (*opened)->Manifest();
  ASSERT_FALSE(manifest.has_value());
  EXPECT_TRUE(base::Is(manifest.error(), kErrNotExportFile)) << manifest.error().Message();
  EXPECT_THAT(manifest.error().Message(),
              testing::StartsWith("not a dashboard export file: zip: "));

  // Fails each read with EIO, standing in for a disk fault rather than a bad file.
  struct failingRead final : RandomAccess {
    base::Error ReadAt(char*, size_t, uint64_t) const override { return base::FromErrno(EIO); }
  } unreadable;
  Result<std::shared_ptr<Archive>> failed = OpenArchive(unreadable, 4096);
  ASSERT_FALSE(failed.has_value());
  // The sender must not be blamed for a local read failure, so the sentinel is absent, and the
  // errno stays recoverable from the wrapped error.
  EXPECT_FALSE(base::Is(failed.error(), kErrNotExportFile)) << failed.error().Message();
  EXPECT_THAT(failed.error().Message(), testing::StartsWith("reading the archive: "));
  EXPECT_EQ(base::Errno(failed.error()), EIO);
}

TEST(CopyBoundedArchiveTest, CopiesUpToTheCap) {
  // Exactly 32 MiB, since a value equal to the cap has to pass.
  std::string exact(size_t(kMaxArchiveBytes), 'z');
  std::string out;
  StringSink sink(out);
  StringSource src(exact);
  Result<int64_t> n = CopyBoundedArchive(sink, src);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, kMaxArchiveBytes);
  EXPECT_EQ(out.size(), exact.size());

  std::string larger = exact + "zzzz";
  out.clear();
  StringSource src2(larger);
  Result<int64_t> over = CopyBoundedArchive(sink, src2);
  ASSERT_FALSE(over.has_value());
  const CapExceededError* cap = base::As<CapExceededError>(over.error());
  ASSERT_NE(cap, nullptr);
  EXPECT_EQ(cap->cap, "archive_bytes");
  // The source is 4 bytes over, yet actual is one byte over: a single byte past the cap settles
  // the matter, and the rest of the source is not measured.
  EXPECT_EQ(cap->actual, kMaxArchiveBytes + 1);
  // Nothing is known about shared components during a bounded copy, so the pool share keeps its
  // zero default.
  EXPECT_EQ(cap->pool_files, 0);
}

// Counts reads, to see that the manifest is read once.
class CountingAccess final : public RandomAccess {
 public:
  explicit CountingAccess(std::string_view data) : inner_(data) {}
  base::Error ReadAt(char* out, size_t n, uint64_t offset) const override {
    ++reads;
    return inner_.ReadAt(out, n, offset);
  }
  // Mutable because ReadAt is const in the interface, while the count has to change with each
  // call.
  mutable int reads = 0;

 private:
  StringRandomAccess inner_;
};

// The manifest sits second in the archive and under "./dashboard.json", so finding it depends on
// the normalized name and not on position or spelling.
TEST(ArchiveTest, ManifestIsReadOnceAndRuntimeVersionIsAStringOrNothing) {
  std::string bytes =
      makeZip({{"index.tsx", "x"}, {"./dashboard.json", R"({"runtime_version":2})"}});
  CountingAccess in(bytes);
  Result<std::shared_ptr<Archive>> a = OpenArchive(in, int64_t(bytes.size()));
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  ASSERT_EQ((*a)->Manifest().value_or(""), R"({"runtime_version":2})");
  // Taken after the first Manifest call, so the reads made by opening and by that call are not
  // counted against the second.
  int reads = in.reads;
  EXPECT_EQ((*a)->Manifest().value_or(""), R"({"runtime_version":2})");
  EXPECT_EQ(in.reads, reads);
  // The number 2 is no string and yields an empty version, not an error. The fallback "?" tells
  // the two apart, because an error would show up as "?".
  EXPECT_EQ((*a)->DeclaredRuntimeVersion().value_or("?"), "");
  Result<std::vector<Diagnostic>> ds = (*a)->ValidateManifest();
  ASSERT_TRUE(ds.has_value());
  // The same value that DeclaredRuntimeVersion passes over quietly is reported by validation.
  EXPECT_FALSE(ds->empty());

  std::string v = makeZip({{"dashboard.json", R"({"runtime_version":"3"})"}});
  StringRandomAccess vin(v);
  EXPECT_EQ((*OpenArchive(vin, int64_t(v.size())))->DeclaredRuntimeVersion().value_or(""), "3");
}

TEST(ArchiveTest, ExtractWritesFilesAndNeverOverwrites) {
  base::testing::TempDir tmp;
  std::string bytes = makeZip({{"dashboard.json", std::string(kManifest)},
                               {"empty/", ""},
                               {"src/app/index.tsx", "export default 1;\n"}});
  StringRandomAccess in(bytes);
  Result<std::shared_ptr<Archive>> a = OpenArchive(in, int64_t(bytes.size()));
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  std::string dest = tmp.Path() + "/x";
  ASSERT_TRUE(base::MkdirAll(dest, 0755).Ok());
  base::Error err = (*a)->Extract(dest);
  ASSERT_TRUE(err.Ok()) << err.Message();
  // The archive has no entries for "src/" or "src/app/", so Extract must create the parents of a
  // file itself.
  EXPECT_EQ(base::ReadWholeFile(dest + "/src/app/index.tsx").value_or(""), "export default 1;\n");
  EXPECT_EQ(base::ReadWholeFile(dest + "/dashboard.json").value_or(""), kManifest);
  EXPECT_NE(::access((dest + "/empty").c_str(), F_OK), 0);  // empty directories are not made
  struct stat st {};
  ASSERT_EQ(::stat((dest + "/dashboard.json").c_str(), &st), 0);
  // access and stat follow links, so this checks what the path leads to: an ordinary file.
  EXPECT_TRUE(S_ISREG(st.st_mode));

  // A second extraction meets the files of the first and leaves them untouched.
  std::string again = tmp.Path() + "/y";
  ASSERT_TRUE(base::MkdirAll(again, 0755).Ok());
  // The first extraction went to another directory, so the file in the way is planted here. Its
  // text differs from the manifest, and an overwrite would show in the last check.
  ASSERT_TRUE(base::WriteFileAtomic(again + "/dashboard.json", "mine", 0644).Ok());
  // The same reader serves a second archive, because each read names its offset and no position is
  // shared.
  Result<std::shared_ptr<Archive>> b = OpenArchive(in, int64_t(bytes.size()));
  base::Error clash = (*b)->Extract(again);
  EXPECT_THAT(clash.Message(), testing::StartsWith("creating \"dashboard.json\": "));
  EXPECT_EQ(base::ReadWholeFile(again + "/dashboard.json").value_or(""), "mine");
}

// Hostile archives made by Python's zipfile: every one is refused, and nothing lands in
// the directory an import would extract into.
class HostileArchiveTest : public ::testing::Test {
 protected:
  // Runs once for the suite, so the tests share one set of generated files and must only read
  // them.
  static void SetUpTestSuite() {
    dir_ = new base::testing::TempDir();
    std::string cmd = std::string("python3 ") + QOV_SOURCE_DIR +
                      "/src/dashboard/artifact/testdata/make_hostile.py " + dir_->Path();
    // A nonzero status also covers a missing python3, which then shows up here with the command
    // line instead of as unopenable archives later.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Opens the archive the way an import does, reads and checks its manifest and, if all
  // of that passes, extracts it. Returns the first refusal.
  base::Error import(const std::string& name, const std::string& dest) {
    std::string path = dir_->Path() + "/" + name;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    base::UniqueFd hold(fd);
    struct stat st {};
    ::fstat(fd, &st);
    // The descriptor and its reader are declared before the archive and so outlive it. Validation
    // and extraction still read through them after opening is done.
    FdRandomAccess in(fd);
    Result<std::shared_ptr<Archive>> a = OpenArchive(in, st.st_size);
    if (!a) return a.error();
    Result<std::vector<Diagnostic>> ds = (*a)->ValidateManifest();
    if (!ds) return ds.error();
    // Diagnostics are a successful result of validation, so they are turned into an error here.
    // Only the first is kept, and its prefix is what the lying_manifest row looks for.
    if (!ds->empty()) return base::Errorf("manifest invalid: {}", (*ds)[0].message);
    base::Error err = (*a)->Extract(dest);
    return err;
  }

  static base::testing::TempDir* dir_;
};
base::testing::TempDir* HostileArchiveTest::dir_ = nullptr;

// Each row fills exactly one of rule, cap and message, and the empty ones are skipped. The
// non_regular rows need the script, since makeZip sets only names and contents.
TEST_F(HostileArchiveTest, EachIsRefusedBeforeAnythingIsWritten) {
  struct Case {
    std::string file;
    std::string rule;     // an ArchiveInvalidError's rule, or
    std::string cap;      // a CapExceededError's cap, or
    std::string message;  // a text the error holds
  };
  const std::vector<Case> cases = {
      {"parent_segment.zip", "parent_segment", "", ""},
      {"parent_segment_inner.zip", "parent_segment", "", ""},
      {"absolute_path.zip", "absolute_path", "", ""},
      {"drive_letter.zip", "absolute_path", "", ""},
      {"backslash.zip", "backslash", "", ""},
      {"duplicate_name.zip", "duplicate_name", "", ""},
      {"case_fold_collision.zip", "case_fold_collision", "", ""},
      {"case_fold_dirs.zip", "case_fold_collision", "", ""},
      {"prefix_conflict.zip", "prefix_conflict", "", ""},
      {"symlink.zip", "non_regular", "", ""},
      {"device.zip", "non_regular", "", ""},
      {"no_manifest.zip", "root_layout", "", ""},
      {"zip_bomb.zip", "", "decompressed_bytes", ""},
      {"truncated.zip", "", "", "reading the archive: "},
      {"local_header_mismatch.zip", "", "", "does not match the central directory"},
      {"overlapping.zip", "", "", "overlap"},
      {"lying_manifest.zip", "", "", "manifest invalid: requirement \"db\""},
  };
  for (const Case& c : cases) {
    // A fresh directory for each row, so that a file left by one archive cannot be counted against
    // the next.
    base::testing::TempDir dest;
    base::Error err = import(c.file, dest.Path());
    ASSERT_FALSE(err.Ok()) << c.file;
    if (!c.rule.empty()) {
      const ArchiveInvalidError* r = refusal(err);
      ASSERT_NE(r, nullptr) << c.file << ": " << err.Message();
      EXPECT_EQ(r->rule, c.rule) << c.file;
    }
    if (!c.cap.empty()) {
      const CapExceededError* cap = base::As<CapExceededError>(err);
      ASSERT_NE(cap, nullptr) << c.file << ": " << err.Message();
      EXPECT_EQ(cap->cap, c.cap) << c.file;
    }
    if (!c.message.empty()) {
      EXPECT_THAT(err.Message(), HasSubstr(c.message)) << c.file;
    }
    // Refusal alone is not enough: the lying manifest, for instance, passes opening and has to be
    // stopped before Extract runs.
    EXPECT_EQ(base::testing::CountEntries(dest.Path()), 0) << c.file;
  }
}

// Unlike the plain bomb, this archive declares a size that passes the cap at opening, so it is
// caught only while Extract is unpacking it.
TEST_F(HostileArchiveTest, ABombThatLiesAboutItsSizeStopsAtTheDeclaredSizeAndLeavesNoFile) {
  base::testing::TempDir dest;
  base::Error err = import("zip_bomb_lying.zip", dest.Path());
  ASSERT_FALSE(err.Ok());
  EXPECT_THAT(err.Message(), HasSubstr("larger than it declares"));
  // Only the manifest, written before the bomb, is there; the bomb's partial file is gone.
  EXPECT_EQ(base::testing::CountEntries(dest.Path()), 1);
  // Checked by name as well, because a count of one could also mean that big.bin stayed and the
  // manifest did not.
  EXPECT_NE(::access((dest.Path() + "/big.bin").c_str(), F_OK), 0);
}

// The control for the refusals above: an archive from the same script goes through the same steps
// and comes out whole, so those refusals are due to the defects.
TEST_F(HostileArchiveTest, TheIntactArchiveImports) {
  base::testing::TempDir dest;
  base::Error err = import("whole.zip", dest.Path());
  ASSERT_TRUE(err.Ok()) << err.Message();
  EXPECT_EQ(base::testing::CountEntries(dest.Path()), 2);
}

}  // namespace
}  // namespace qov::dashboard::artifact
