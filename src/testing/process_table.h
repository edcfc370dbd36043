// What the tests need to know about other processes: who is in a process group, and
// waiting for processes that are not our children to end.
#pragma once

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/fd.h"

namespace qov::connectivity::testdata {

struct ProcInfo {
  int pid = 0;
  int ppid = 0;
  int pgrp = 0;
  char state = 0;
};

inline std::vector<ProcInfo> ProcessTable() {
  std::vector<ProcInfo> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');  // the command name may hold spaces and parentheses
    if (close == std::string::npos) continue;
    ProcInfo p;
    p.pid = std::atoi(name.c_str());
    if (std::sscanf(text.c_str() + close + 1, " %c %d %d", &p.state, &p.ppid, &p.pgrp) == 3)
      out.push_back(p);
  }
  return out;
}

// The live (not zombie) members of a process group.
inline std::vector<int> LiveMembersOf(int pgid) {
  std::vector<int> out;
  for (const ProcInfo& p : ProcessTable())
    if (p.pgrp == pgid && p.state != 'Z') out.push_back(p.pid);
  return out;
}

inline bool Alive(int pid) {
  for (const ProcInfo& p : ProcessTable())
    if (p.pid == pid) return p.state != 'Z';
  return false;
}

// Waits (bounded) until every one of `pids` has ended; the ones still running after
// `patience` are returned. Works for any process: it waits on pidfds.
inline std::vector<int> WaitAllEnded(const std::vector<int>& pids,
                                     std::chrono::milliseconds patience) {
  std::vector<int> left;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (int pid : pids) {
    base::UniqueFd fd(int(::syscall(SYS_pidfd_open, pid, 0)));
    if (!fd) continue;  // already gone
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd pfd{fd.Get(), POLLIN, 0};
    if (::poll(&pfd, 1, int(std::max<int64_t>(remaining.count(), 0))) != 1) left.push_back(pid);
  }
  return left;
}

}  // namespace qov::connectivity::testdata
