/*
 * Drives Tap with hand-made reads and writes, then through real pipe connections, and compares the
 * whole trace file with an exact expected text. Where Tap::Open is called directly, warnings go to
 * a StringWriter, so their text or absence can be checked too. Two tests go through the
 * process-wide environment variable instead; FromEnv reads it when called, so it has to be set
 * before the tap is made.
 */
#include "wiretrace/wiretrace.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/writer.h"
#include "mcp/transport.h"
#include "testing/base.h"

namespace qov::wiretrace {
namespace {

// Binary mode keeps carriage returns and newlines as they were written, which the byte-exact
// comparisons rely on.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(WireTraceLabels, NameSenderAndReceiverWithTheArrow) {
  Labels client = ClientLabels();
  EXPECT_EQ(client.read, "client\xE2\x86\x92qov");
  // The literal is split because a hex escape takes every hex digit that follows: the "c" of
  // "client" would otherwise join \x92. The "q" and "n" in the other labels are not hex digits, so
  // those need no split.
  EXPECT_EQ(client.write,
            "qov\xE2\x86\x92"
            "client");
  Labels server = ServerLabels("notes");
  EXPECT_EQ(server.read, "notes\xE2\x86\x92qov");
  EXPECT_EQ(server.write, "qov\xE2\x86\x92notes");
}

TEST(WireTraceOpen, CreatesTheFileForTheOwnerOnlyAndAppends) {
  base::testing::TempDir dir;
  const std::string path = dir.Path() + "/trace.log";
  {
    // The temporary stream closes at the end of this statement, so "earlier\n" is in the file
    // before a tap opens it.
    std::ofstream(path) << "earlier\n";
    ::chmod(path.c_str(), 0644);
  }
  const std::string fresh = dir.Path() + "/fresh.log";
  base::StringWriter warn;
  auto tap = Tap::Open(fresh, {"in", "out"}, warn);
  ASSERT_NE(tap, nullptr);
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto existing = Tap::Open(path, {"in", "out"}, warn);
  ASSERT_NE(existing, nullptr);
  existing->Write("x\n");
  existing->Close();
  // The earlier text survives because Open appends and does not truncate.
  EXPECT_EQ(ReadFile(path), "earlier\n[out] x\n");
  EXPECT_EQ(warn.Text(), "");
}

TEST(WireTraceOpen, EmptyPathTracesNothing) {
  base::testing::TempDir dir;
  base::StringWriter warn;
  EXPECT_EQ(Tap::Open("", {"in", "out"}, warn), nullptr);
  EXPECT_EQ(warn.Text(), "");

  // Set but empty: getenv returns a non-null pointer here, so this reaches FromEnv's check of the
  // first character and not its null check.
  ASSERT_EQ(::setenv(std::string(kTraceEnv).c_str(), "", 1), 0);
  mcp::StreamOptions options;
  Install(FromEnv(ClientLabels()), options);
  EXPECT_FALSE(options.on_read_bytes);
  EXPECT_FALSE(options.on_write_bytes);
  EXPECT_EQ(base::testing::CountEntries(dir.Path()), 0);
}

TEST(WireTraceOpen, UnusablePathWarnsOncePerTapAndTracesNothing) {
  base::testing::TempDir dir;
  const std::string path = dir.Path() + "/missing/trace.log";
  base::StringWriter warn;
  EXPECT_EQ(Tap::Open(path, {"in", "out"}, warn), nullptr);
  EXPECT_EQ(Tap::Open(path, {"in", "out"}, warn), nullptr);
  // The path appears twice, first quoted by Tap::Open and then plain inside the error built by
  // base::PathError.
  const std::string line = "qov: wire trace: opening \"" + path + "\": open " + path +
                           ": no such file or directory (continuing without trace)\n";
  EXPECT_EQ(warn.Text(), line + line);
}

// What the tap writes for a sequence of reads and writes.
struct LineCase {
  const char* name;
  std::vector<std::string> reads;
  std::vector<std::string> writes;
  std::string want;
};
// GoogleTest finds this overload by argument type and prints the case's name in failure messages
// instead of the struct's raw bytes.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class WireTraceLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(WireTraceLines, TracesWholeLinesWithTheirLabel) {
  const LineCase& c = GetParam();
  base::testing::TempDir dir;
  const std::string path = dir.Path() + "/trace.log";
  base::StringWriter warn;
  auto tap = Tap::Open(path, {"A", "B"}, warn);
  ASSERT_NE(tap, nullptr);
  // All reads run before any write, so in a case with both, the "[A]" lines would come first in
  // want.
  for (const auto& r : c.reads) tap->Read(r);
  for (const auto& w : c.writes) tap->Write(w);
  tap->Close();
  // This completes a line, so it gets as far as traceLine, which finds the descriptor at -1 and
  // returns.
  tap->Read("late\n");  // after Close: dropped
  EXPECT_EQ(ReadFile(path), c.want);
}

// In the case with blank written lines, "x\n\n\ny\n\n" first loses its two trailing newlines; the
// rest splits into "x", two empty lines that are skipped, and "y". The last argument names each
// test after its case, so names must be unique and contain only characters GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(
    Cases, WireTraceLines,
    ::testing::Values(
        LineCase{"ReadInThreePiecesIsOneLine",
                 {"{\"jsonrpc\":", "\"2.0\",\"id\"", ":1}\n"},
                 {},
                 "[A] {\"jsonrpc\":\"2.0\",\"id\":1}\n"},
        LineCase{"ReadLinesKeepTheirBytes", {"a\r\nb\n"}, {}, "[A] a\r\n[A] b\n"},
        LineCase{"EmptyReadLineIsTraced", {"\n"}, {}, "[A] \n"},
        LineCase{"FinalReadLineWithoutNewlineIsNot", {"one\ntwo"}, {}, "[A] one\n"},
        LineCase{"TwoMessagesInOneWrittenChunk", {}, {"m1\nm2\n"}, "[B] m1\n[B] m2\n"},
        LineCase{"EmptyWrittenLinesAreNot", {}, {"\n", "x\n\n\ny\n\n"}, "[B] x\n[B] y\n"},
        LineCase{"WrittenPieceWithoutNewlineAtOnce", {}, {"partial"}, "[B] partial\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Through real stream connections: the client surface and a child, both tracing into one
// file, each over a pipe pair.
TEST(WireTraceStreams, TwoTapsShareOneFileWithLinesWhole) {
  base::testing::TempDir dir;
  const std::string path = dir.Path() + "/trace.log";
  ASSERT_EQ(::setenv(std::string(kTraceEnv).c_str(), path.c_str(), 1), 0);

  // The test writes to to_us[1] and the connection reads from to_us[0]; in the other direction the
  // connection writes to from_us[1].
  struct Pair {
    int to_us[2];
    int from_us[2];
    std::unique_ptr<mcp::Connection> conn;
  };
  auto make = [](Labels labels) {
    auto p = std::make_unique<Pair>();
    EXPECT_EQ(::pipe(p->to_us), 0);
    EXPECT_EQ(::pipe(p->from_us), 0);
    mcp::StreamOptions options;
    // The callbacks have to be in options before the connection is built from it.
    Install(FromEnv(std::move(labels)), options);
    p->conn = mcp::NewStreamConnection(p->to_us[0], p->from_us[1], options);
    return p;
  };
  auto client = make(ClientLabels());
  auto child = make(ServerLabels("srv"));
  auto ctx = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10)).ctx;

  // One message arrives in two pieces of 5 and 3 bytes, yet must appear in the trace as a single
  // line.
  ASSERT_TRUE(::write(client->to_us[1], "{\"a\":", 5) == 5);
  ASSERT_TRUE(::write(client->to_us[1], "1}\n", 3) == 3);
  auto got = client->conn->Read(ctx);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "{\"a\":1}");
  // The expected text fixes the order of lines across both taps, so the exchanges run strictly one
  // after another on this thread.
  ASSERT_TRUE(child->conn->Write(ctx, "{\"b\":2}").Ok());
  ASSERT_TRUE(::write(child->to_us[1], "{\"c\":3}\n", 8) == 8);
  ASSERT_TRUE(child->conn->Read(ctx));
  ASSERT_TRUE(client->conn->Write(ctx, "{\"d\":4}").Ok());
  (void)client->conn->Close();
  (void)child->conn->Close();
  for (Pair* p : {client.get(), child.get()}) {
    ::close(p->to_us[1]);
    ::close(p->from_us[0]);
  }
  ::unsetenv(std::string(kTraceEnv).c_str());

  // Messages passed to the connections' Write carry no newline, but their trace lines end in one,
  // since traceLine adds its own.
  EXPECT_EQ(ReadFile(path),
            "[client\xE2\x86\x92qov] {\"a\":1}\n"
            "[qov\xE2\x86\x92srv] {\"b\":2}\n"
            "[srv\xE2\x86\x92qov] {\"c\":3}\n"
            "[qov\xE2\x86\x92"
            "client] {\"d\":4}\n");
}

}  // namespace
}  // namespace qov::wiretrace
