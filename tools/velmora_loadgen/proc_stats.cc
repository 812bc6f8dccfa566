/*
 * Reads counters about one process, and about the whole machine, from text files under /proc. Each
 * call opens its file afresh and nothing is cached. Most functions return nullopt when the file or
 * field cannot be found or parsed. ProcessCpuNs returns nullopt only when the task directory
 * cannot be opened.
 */
#include "tools/velmora_loadgen/proc_stats.h"

#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <sstream>

namespace velmora::loadgen {
namespace {

std::string Proc(int pid, const std::string& rest) { return "/proc/" + std::to_string(pid) + "/" + rest; }

}  // namespace

// Sums the first schedstat field, time on CPU in nanoseconds, of each thread. The '.' test skips
// "." and "..". A thread that exits mid-walk simply adds nothing.
std::optional<int64_t> ProcessCpuNs(int pid) {
  DIR* dir = opendir(Proc(pid, "task").c_str());
  if (dir == nullptr) return std::nullopt;
  int64_t total = 0;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(Proc(pid, "task/" + std::string(e->d_name) + "/schedstat"));
    int64_t ns = 0;
    if (in >> ns) total += ns;
  }
  closedir(dir);
  return total;
}

// VmRSS is given in kB (1024 bytes); substr(6) drops the label, and >> skips the padding before
// the number.
std::optional<int64_t> ProcessRssBytes(int pid) {
  std::ifstream in(Proc(pid, "status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) != 0) continue;
    std::istringstream fields(line.substr(6));
    int64_t kib = 0;
    if (fields >> kib) return kib * 1024;
  }
  return std::nullopt;
}

// The soft limit is the first number after the label. If it reads "unlimited", extraction fails,
// the loop moves on, and the result is nullopt.
std::optional<int64_t> ProcessFdLimit(int pid) {
  std::ifstream in(Proc(pid, "limits"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(14));
    int64_t soft = 0;
    if (fields >> soft) return soft;
  }
  return std::nullopt;
}

std::optional<std::string> ProcessCwd(int pid) {
  char buf[PATH_MAX];
  // readlink does not terminate the buffer, so the string is built from the returned length n.
  ssize_t n = readlink(Proc(pid, "cwd").c_str(), buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

std::optional<int64_t> UdpReceiveBufferErrors() {
  // Two lines start with "Udp:": the field names, then their values.
  std::ifstream in("/proc/net/snmp");
  std::string names, values;
  // The first "Udp:" line holds the names; the line after it holds the values. Both are walked in
  // step to find the RcvbufErrors column.
  while (std::getline(in, names)) {
    if (names.rfind("Udp:", 0) != 0) continue;
    if (!std::getline(in, values)) return std::nullopt;
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value) {
      if (name == "RcvbufErrors") return std::stoll(value);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<int64_t> BacklogDrops() {
  // One line per CPU, in hexadecimal: packets processed, then dropped.
  std::ifstream in("/proc/net/softnet_stat");
  if (!in) return std::nullopt;
  int64_t total = 0;
  std::string processed, dropped;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    // Counters are hex, so base 16 turns "0000002a" into 42. Lines with fewer than two fields are
    // skipped, and the total covers every CPU.
    if (fields >> processed >> dropped) total += std::stoll(dropped, nullptr, 16);
  }
  return total;
}

}  // namespace velmora::loadgen
