#include "config/project.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "base/process.h"
#include "config/git_remote.h"
#include "testing/base.h"

namespace qov::config {
namespace {

using namespace std::chrono_literals;

// Sets environment variables for one test and restores them after.
class EnvGuard {
 public:
  void Set(const char* name, const std::string& value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(name, value.c_str(), 1);
  }
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

std::string realPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  std::string out = resolved ? resolved : "";
  free(resolved);
  return out;
}

class ProjectIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keep the user's and the system's git settings out of the answers.
    env_.Set("GIT_CONFIG_GLOBAL", "/dev/null");
    env_.Set("GIT_CONFIG_NOSYSTEM", "1");
    root_ = realPath(tmp_.Path());
  }

  void Git(const std::string& dir, std::vector<std::string> args) {
    auto p = base::Process::Start({.path = "git",
                                   .args = std::move(args),
                                   .dir = dir,
                                   .stdout_mode = base::StdioMode::kNull});
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 30s);
    auto st = p->Wait(ctx);
    ASSERT_TRUE(st.has_value() && st->Success());
  }

  std::string MakeRepo(const std::string& name, const std::optional<std::string>& origin) {
    std::string dir = root_ + "/" + name;
    EXPECT_EQ(::mkdir(dir.c_str(), 0700), 0);
    Git(dir, {"init", "-q"});
    if (origin) Git(dir, {"remote", "add", "origin", *origin});
    return dir;
  }

  // Puts a `git` script first on PATH.
  void StubGit(const std::string& body) {
    std::string bin = root_ + "/bin";
    ::mkdir(bin.c_str(), 0700);
    std::string path = bin + "/git";
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0700);
    const char* old = std::getenv("PATH");
    env_.Set("PATH", bin + ":" + (old ? old : "/usr/bin:/bin"));
  }

  std::string Identity(const std::string& dir, std::chrono::milliseconds timeout = 5s) {
    return detail::ProjectIdentity(base::Context(), dir, timeout);
  }

  // What the git subprocess answers, the path when nothing.
  std::string FromGit(const std::string& dir, std::chrono::milliseconds timeout = 5s) {
    return detail::VcsRemoteUrl(base::Context(), dir, timeout).value_or(dir);
  }

  // Real git's answer, "" for none.
  std::string AskGit(const std::string& dir) {
    return detail::VcsRemoteUrl(base::Context(), dir, 10s).value_or("");
  }

  base::testing::TempDir tmp_;
  std::string root_;
  EnvGuard env_;
};

TEST_F(ProjectIdentityTest, OriginRemoteUrlIsTheIdentity) {
  const std::string url = "git@github.com:Example/Repo.git";
  std::string repo = MakeRepo("repo", url);
  EXPECT_EQ(Identity(repo), url);  // kept as git prints it, less the newline
  EXPECT_EQ(ProvideProjectID(base::Context(), repo), ProjectIDFromIdentity(url));

  // A sub-directory of the checkout belongs to the same project.
  ASSERT_EQ(::mkdir((repo + "/sub").c_str(), 0700), 0);
  EXPECT_EQ(Identity(repo + "/sub"), url);
}

TEST_F(ProjectIdentityTest, TwoCheckoutsOfOneRemoteShareKeyAndPort) {
  const std::string https = "https://github.com/example/repo.git";
  ProjectID a = ProvideProjectID(base::Context(), MakeRepo("a", https));
  ProjectID b = ProvideProjectID(base::Context(), MakeRepo("b", https));
  ProjectID ssh =
      ProvideProjectID(base::Context(), MakeRepo("c", "git@github.com:example/repo.git"));
  EXPECT_EQ(a.SecretKey(), b.SecretKey());
  EXPECT_EQ(a.Port(), b.Port());
  EXPECT_NE(a.SecretKey(), ssh.SecretKey());  // no normalisation of the URL form
}

TEST_F(ProjectIdentityTest, WithoutRemoteTheResolvedPath) {
  std::string repo = MakeRepo("plain", std::nullopt);
  std::string bare = root_ + "/nogit";
  ASSERT_EQ(::mkdir(bare.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(bare.c_str(), (root_ + "/link").c_str()), 0);

  EXPECT_EQ(Identity(repo), repo);  // a repository without origin
  EXPECT_EQ(Identity(bare), bare);
  EXPECT_EQ(Identity(root_ + "/link"), bare);  // through a symbolic link
  EXPECT_EQ(Identity(root_ + "/link/"), bare);
  EXPECT_EQ(Identity(root_ + "/./nogit/../nogit"), bare);
  // Relative to the current directory.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(root_.c_str()), 0);
  std::string relative = Identity("link");
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_EQ(relative, bare);
  // A directory that does not exist: the absolute path, cleaned, unresolved.
  EXPECT_EQ(Identity(root_ + "/link/missing/"), root_ + "/link/missing");
}

TEST_F(ProjectIdentityTest, GitAnswersThatFallBackToThePath) {
  struct Case {
    const char* name;
    std::string script;
    bool uses_url;
  };
  const Case cases[] = {
      {"surrounding white space is trimmed", "printf ' \\t https://h/r.git \\n\\n'", true},
      {"non-zero exit", "echo https://h/r.git; exit 1", false},
      {"only white space", "printf ' \\n'", false},
      {"killed by a signal", "echo https://h/r.git; kill -9 $$", false},
      {"stderr is not used", "echo https://h/r.git >&2", false},
  };
  std::string dir = root_ + "/p";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StubGit(c.script);
    EXPECT_EQ(FromGit(dir), c.uses_url ? "https://h/r.git" : dir);
  }
}

TEST_F(ProjectIdentityTest, HangingGitIsKilledAndThePathUsed) {
  // The script's child holds standard output open too, so only the bound ends the wait.
  StubGit("sleep 30 & wait");
  std::string dir = root_ + "/p";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  EXPECT_EQ(FromGit(dir, 50ms), dir);
}

TEST_F(ProjectIdentityTest, EndedContextFallsBackAtOnce) {
  StubGit("sleep 30");
  std::string dir = root_ + "/p";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  EXPECT_EQ(detail::VcsRemoteUrl(ctx, dir, kGitRemoteTimeout), std::nullopt);
}

TEST_F(ProjectIdentityTest, MissingGitFallsBack) {
  env_.Set("PATH", root_ + "/empty");
  std::string dir = root_ + "/p";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  EXPECT_EQ(Identity(dir), dir);
}

// The files are read the way git reads them: git itself is the oracle, and a reader
// that is unsure must say so rather than answer differently.
TEST_F(ProjectIdentityTest, ReadingGitFilesAnswersLikeGit) {
  struct Case {
    const char* name;
    std::string config;  // appended to the repository's own config
    bool read;           // answered from the files, without git
  };
  const Case cases[] = {
      {"no origin", "", true},
      {"plain", "[remote \"origin\"]\n\turl = git@h:o/r.git\n", true},
      {"case of section and key", "[Remote \"origin\"]\n  URL=https://h/r.git  \n", true},
      {"the last value wins",
       "[remote \"origin\"]\nurl = https://h/a\n[remote \"origin\"]\nurl = https://h/b\n", true},
      {"other remotes and keys",
       "[remote \"up\"]\nurl = https://h/up\n[remote \"origin\"]\n"
       "fetch = +refs/heads/*:refs/remotes/origin/*\nprune\n; comment\n# comment\n"
       "url = https://h/r\n[branch \"main\"]\nremote = origin\n",
       true},
      {"subsection is case-sensitive", "[remote \"Origin\"]\nurl = https://h/r\n", true},
      {"an empty value", "[remote \"origin\"]\nurl =\n", true},
      {"quoted value", "[remote \"origin\"]\nurl = \"https://h/r\"\n", false},
      {"inline comment", "[remote \"origin\"]\nurl = https://h/r # x\n", false},
      {"continued line", "[remote \"origin\"]\nurl = https://h/\\\nr\n", false},
      {"old subsection form", "[remote.origin]\nurl = https://h/r\n", false},
      {"key on the header line", "[remote \"origin\"] url = https://h/r\n", false},
      {"include", "[include]\npath = other\n", false},
      {"crlf", "[remote \"origin\"]\r\nurl = https://h/r\r\n", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string repo = MakeRepo("r" + std::to_string(n++), std::nullopt);
    std::ofstream(repo + "/.git/config", std::ios::app) << c.config;
    std::string git = AskGit(repo);
    detail::GitRemoteAnswer read = detail::ReadGitRemoteUrl(repo);
    EXPECT_EQ(read.known, c.read);
    if (read.known) {
      EXPECT_EQ(read.url.value_or(""), git);
    }
    EXPECT_EQ(Identity(repo), git.empty() ? repo : git);
  }
}

TEST_F(ProjectIdentityTest, ReadingGitFilesFollowsDiscovery) {
  const std::string url = "https://h/main.git";
  std::string repo = MakeRepo("main", url);
  Git(repo,
      {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "--allow-empty", "-m", "x"});
  Git(repo, {"worktree", "add", "-q", root_ + "/linked"});
  ASSERT_EQ(::mkdir((repo + "/a").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((repo + "/a/b").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((root_ + "/outside").c_str(), 0700), 0);
  for (const std::string& dir : {repo, repo + "/a/b", root_ + "/linked", root_ + "/outside"}) {
    SCOPED_TRACE(dir);
    detail::GitRemoteAnswer read = detail::ReadGitRemoteUrl(dir);
    ASSERT_TRUE(read.known);
    EXPECT_EQ(read.url.value_or(""), AskGit(dir));
  }
  // The global file counts, and the repository's own comes after it.
  std::string global = root_ + "/global";
  std::ofstream(global) << "[remote \"origin\"]\nurl = https://h/global\n";
  env_.Set("GIT_CONFIG_GLOBAL", global);
  for (const std::string& dir : {repo, root_ + "/outside"}) {
    SCOPED_TRACE(dir);
    detail::GitRemoteAnswer read = detail::ReadGitRemoteUrl(dir);
    ASSERT_TRUE(read.known);
    EXPECT_EQ(read.url.value_or(""), AskGit(dir));
  }
  // Variables that move git's configuration leave the answer to git.
  env_.Set("GIT_DIR", repo + "/.git");
  EXPECT_FALSE(detail::ReadGitRemoteUrl(root_ + "/outside").known);
  EXPECT_EQ(Identity(root_ + "/outside"), url);
}

TEST(ProjectIDTest, KeyAndPortFromTheDigest) {
  // SHA-256("abc") = ba7816bf8f01cfea 414140de 5dae2223...
  ProjectID id = ProjectIDFromIdentity("abc");
  EXPECT_EQ(id.SecretKey(), "ba7816bf8f01cfea");
  EXPECT_EQ(id.Port(), 49152 + (0x414140de & 0x3FFF));
  // The empty text is an identity like any other.
  EXPECT_EQ(ProjectIDFromIdentity("").SecretKey(), "e3b0c44298fc1c14");

  // The all-zero digest is the missing identity: the global scope's empty key.
  EXPECT_EQ(ProjectID().SecretKey(), "");
  EXPECT_EQ(ProjectID().Port(), 49152);
  ProjectID::Digest max{};
  max.fill(0xFF);
  EXPECT_EQ(ProjectID(max).Port(), 65535);
  EXPECT_EQ(ProjectID(max).SecretKey(), "ffffffffffffffff");

  std::set<int> ports;
  for (int i = 0; i < 200; ++i) {
    ProjectID p = ProjectIDFromIdentity("/home/u/project-" + std::to_string(i));
    ASSERT_EQ(p.SecretKey().size(), 16u);
    ASSERT_EQ(p.SecretKey().find_first_not_of("0123456789abcdef"), std::string::npos);
    ASSERT_GE(p.Port(), 49152);
    ASSERT_LE(p.Port(), 65535);
    ports.insert(p.Port());
  }
  EXPECT_GT(ports.size(), 150u);  // spread over the range, not stuck on a few ports
}

TEST(ConfigPathsTest, Paths) {
  struct Case {
    std::string working_dir, project, local;
  };
  const Case cases[] = {
      {"/p", "/p/.qov/config.toml", "/p/.qov/config.local.toml"},
      {"/p/", "/p/.qov/config.toml", "/p/.qov/config.local.toml"},
      {"/a/./b/../p", "/a/p/.qov/config.toml", "/a/p/.qov/config.local.toml"},
      {"rel", "rel/.qov/config.toml", "rel/.qov/config.local.toml"},
      {"", ".qov/config.toml", ".qov/config.local.toml"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProvideProjectConfigPath(c.working_dir).value, c.project) << c.working_dir;
    EXPECT_EQ(ProvideLocalConfigPath(c.working_dir).value, c.local) << c.working_dir;
  }
  EnvGuard env;
  env.Set("XDG_CONFIG_HOME", "/x/cfg/");
  EXPECT_EQ(ProvideGlobalConfigPath().value, "/x/cfg/qov/config.toml");
  EXPECT_EQ(ProvideDashboardURL(50123).value, "http://localhost:50123");
}

}  // namespace
}  // namespace qov::config
