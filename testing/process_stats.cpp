/*
 * Reads figures of a process from the text files under /proc, opening them afresh at each call, so
 * nothing is cached and two figures may come from different moments. Fields of status and limits
 * are found by their label, those of stat by their position after the command name. A file that
 * cannot be opened gives zero or an empty pair, not an error.
 */
#include "testing/process_stats.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace testing_support {

namespace {

// The number after `key` in /proc/<pid>/status.
std::size_t StatusField(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // stoul skips the blanks before the number and stops at the unit: "VmRSS:   5120 kB" gives
    // 5120.
    if (line.starts_with(key)) return std::stoul(line.substr(key.size()));
  }
  return 0;
}

}  // namespace

std::size_t ChildrenOf(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // Entries of /proc without a stat file, and processes that ended since the listing, are passed
    // over.
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: the command may hold blanks and parentheses.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid) ++n;
  }
  return n;
}

std::size_t ThreadsOf(pid_t pid) { return StatusField(pid, "Threads:"); }

std::size_t ResidentKiB(pid_t pid) { return StatusField(pid, "VmRSS:"); }

std::size_t PeakResidentKiB(pid_t pid) { return StatusField(pid, "VmHWM:"); }

// Fields 14 and 15 of /proc/<pid>/stat, counted after the command name,
// which is in parentheses and may hold blanks.
double CpuSecondsOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  const std::size_t name_end = line.rfind(')');
  if (name_end == std::string::npos) return 0;
  std::istringstream fields(line.substr(name_end + 1));
  std::string field;
  // Eats fields 3 to 13, eleven in all, and leaves the stream in front of field 14.
  for (int i = 3; i < 14 && fields >> field; ++i) {
  }
  unsigned long long user = 0;
  unsigned long long system = 0;
  if (!(fields >> user >> system)) return 0;
  // The kernel counts in clock ticks: 150 user and 50 system ticks at 100 a second give 2.0.
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::pair<std::string, std::string> OpenFileLimitsOf(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  const std::string key = "Max open files";
  for (std::string line; std::getline(limits, line);) {
    if (!line.starts_with(key)) continue;
    std::istringstream values(line.substr(key.size()));
    std::pair<std::string, std::string> soft_hard;
    values >> soft_hard.first >> soft_hard.second;
    return soft_hard;
  }
  return {};
}

std::size_t DescriptorsOf(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  // An error turns the loop off, so a process that vanishes midway yields the count so far. For
  // the calling process the descriptor that reads the directory is counted too.
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n;
}

}  // namespace testing_support
