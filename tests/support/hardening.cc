/*
 * Reads a process's descriptors, memory, threads and CPU time from /proc, builds station files
 * whose 1024-byte chunks carry their seed and index, and runs a listener that checks those chunks
 * arrive in order. StationFile and SteadyListener::Check both build chunks with ChunkOf, so each
 * received datagram is compared byte for byte with the chunk its header bytes name. The listener's
 * constructor finishes the control handshake before it starts its checking thread. health() and
 * ResetGap() share the Health record with that thread under mu_. SortedListing asks the server for
 * its listing on standard input and puts each station line into a fixed order.
 */
#include "tests/support/hardening.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace velmora::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The size of every chunk in a station file, and the only datagram size Check accepts as a chunk.
constexpr size_t kChunk = 1024;

// The value of field `key` ("VmRSS:") of /proc/PID/status; -1 if missing.
long StatusField(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // Only a line that starts with the key matches. strtol skips the spaces after the key and
    // stops at the unit, so "VmRSS:   1234 kB" gives 1234.
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  }
  // An unreadable file yields no lines and also ends here.
  return -1;
}

// What chunk `index` of the file made with `seed` holds.
Bytes ChunkOf(int index, int seed) {
  Bytes b(kChunk);
  // Fills the chunk with a pattern of seed, index and position, then overwrites three bytes: byte
  // 0 holds the low 8 bits of the seed, and bytes 1 and 2 hold the index, high byte first. For
  // index 300 they are 1 and 44.
  for (size_t j = 0; j < kChunk; ++j) b[j] = static_cast<uint8_t>((seed * 31 + index * 7 + j) % 251);
  b[0] = static_cast<uint8_t>(seed);
  b[1] = static_cast<uint8_t>(index >> 8);
  b[2] = static_cast<uint8_t>(index);
  return b;
}

}  // namespace

int OpenDescriptors(pid_t pid) {
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(d)) {
    // Skips "." and ".."; every other entry is one open descriptor.
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

int DescriptorsBelow(pid_t pid, int limit) {
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(d)) {
    // Entry names are descriptor numbers. With limit 64, descriptors 0 to 63 count.
    if (e->d_name[0] != '.' && std::atoi(e->d_name) < limit) ++n;
  }
  ::closedir(d);
  return n;
}

long ResidentKib(pid_t pid) { return StatusField(pid, "VmRSS:"); }

// A missing field's -1 stays -1 after the cast.
int ThreadCount(pid_t pid) { return static_cast<int>(StatusField(pid, "Threads:")); }

ThreadSplit ThreadsNamed(pid_t pid, const std::string& name) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  ThreadSplit split;
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return split;
  // Both counts stay -1 unless the task directory opened, so an unreadable process reports -1 for
  // both.
  split = {0, 0};
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(tasks + "/" + e->d_name + "/comm");
    std::string got;
    if (!std::getline(comm, got)) continue;  // ended meanwhile
    // comm holds the thread's name on its first line; one is added to whichever counter the
    // comparison picks.
    ++(got == name ? split.named : split.others);
  }
  ::closedir(dir);
  return split;
}

double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold
  // spaces: state is field 3, utime 14 and stime 15.
  const size_t close = all.rfind(')');
  if (close == std::string::npos) return -1;
  // close + 2 skips the ')' and the space after it, so the stream starts at field 3.
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  // i counts from 3 so that it matches the field number. A short line stops the loop early and
  // leaves the missing times at zero.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  // utime and stime are in clock ticks. For example, 250 ticks at 100 per second is 2.5 s.
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

int WaitForDescriptors(pid_t pid, int want, Timeout timeout) {
  const auto deadline = Clock::now() + timeout;
  int n = OpenDescriptors(pid);
  // Polls every 50 ms. Returns the matching count, or else the last count at the deadline, which
  // is -1 once the process is gone.
  while (n != want && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    n = OpenDescriptors(pid);
  }
  return n;
}

// GCC's macros are checked first, then Clang's __has_feature. A compiler with neither reports
// false.
bool BuiltWithSanitizer() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

std::string StationFile(int chunks, int seed) {
  std::string s;
  // Chunks 0 to chunks-1 in order, so the file is chunks * 1024 bytes long.
  for (int i = 0; i < chunks; ++i) {
    Bytes b = ChunkOf(i, seed);
    s.append(b.begin(), b.end());
  }
  return s;
}

int SoakSeconds(int fallback) {
  const char* s = std::getenv("VELMORA_SOAK_SECONDS");
  const int n = s ? std::atoi(s) : 0;
  // An unset, zero, negative or non-numeric value falls back, since atoi gives 0 for text.
  return n > 0 ? n : fallback;
}

SteadyListener::SteadyListener(uint16_t tcpPort, uint16_t station, int chunks, int seed)
    : chunks_(chunks), seed_(seed), control_(tcpPort), udp_(std::make_unique<UdpReceiver>()) {
  udp_port_ = udp_->port();
  // Each step returns early on failure. ok_ stays false and no thread starts, so the destructor
  // has nothing to join.
  if (!control_.connected() || !control_.Send(HelloBytes(udp_port_))) return;
  if (!control_.Read(3)) return;  // WELCOME
  if (!control_.Send(SetStationBytes(station))) return;
  std::optional<Bytes> head = control_.Read(2);  // ANNOUNCE: type, length, name
  // The reply is read as type and length, then length bytes of name. A type other than 1 aborts.
  if (!head || (*head)[0] != 1 || !control_.Read((*head)[1])) return;
  ok_ = true;
  // Started last, so Check never runs on a half-made listener.
  thread_ = std::thread([this] { Check(); });
}

SteadyListener::~SteadyListener() {
  // Check reads stop_ once per pass, and each pass waits at most 200 ms for a datagram, so the
  // join waits about that long at most.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

SteadyListener::Health SteadyListener::health() {
  std::lock_guard<std::mutex> lock(mu_);
  return health_;
}

void SteadyListener::ResetGap() {
  std::lock_guard<std::mutex> lock(mu_);
  // Only the figure is cleared. Check keeps its last arrival time, so the next gap is still
  // measured from the last datagram.
  health_.longest_gap_s = 0;
}

void SteadyListener::Check() {
  int last = -1;
  std::optional<Clock::time_point> last_at;
  while (!stop_) {
    // The timeout keeps the loop checking stop_ while nothing arrives.
    std::optional<Datagram> d = udp_->Receive(std::chrono::milliseconds(200));
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(mu_);
    // The gap is updated on every pass, timeouts included, so a silence is seen while it grows.
    if (last_at) {
      health_.longest_gap_s = std::max(health_.longest_gap_s, std::chrono::duration<double>(now - *last_at).count());
    }
    if (!d) continue;
    // Gaps are measured from arrival time, not from when the datagram was read.
    last_at = d->arrived;
    ++health_.datagrams;
    const Bytes& b = d->bytes;
    // A datagram of any other size gets index -1 and always counts as a fault.
    const int index = b.size() == kChunk ? (b[1] << 8 | b[2]) : -1;
    const bool whole = index >= 0 && index < chunks_ && b == ChunkOf(index, seed_);
    // With chunks 10 and last 9, only index 0 is next. The very first datagram is accepted at any
    // index.
    const bool next = last < 0 || index == (last + 1) % chunks_;
    if (!whole || !next) {
      // Only the first fault is described; later faults are only counted.
      if (health_.faults++ == 0) {
        health_.first_fault = "datagram " + std::to_string(health_.datagrams) + ": " + std::to_string(b.size()) +
                              " bytes, chunk " + std::to_string(index) + " after " + std::to_string(last);
      }
    }
    // last follows the received index even after a fault, so one lost chunk counts as one fault,
    // not one for every later datagram.
    last = index;
  }
}

std::vector<std::string> SortedListing(ServerProcess& server, int stations) {
  std::vector<std::string> lines;
  if (!server.WriteStdin("p\n")) return lines;
  // Waits, in order, for the line starting "k," for k from 0 to stations-1, and stops at the first
  // one that does not come.
  for (int k = 0; k < stations; ++k) {
    const std::string prefix = std::to_string(k) + ",";
    std::optional<std::string> line = server.WaitForLine([&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    if (!line) break;
    std::vector<std::string> fields;
    std::stringstream in(*line);
    for (std::string f; std::getline(in, f, ',');) fields.push_back(f);
    // The number and song name stay in place and the listeners are sorted: "3,song,b,a" becomes
    // "3,song,a,b". A line with under two fields is kept as it is.
    std::sort(fields.begin() + std::min<long>(2, static_cast<long>(fields.size())), fields.end());
    std::string joined;
    for (const std::string& f : fields) joined += (joined.empty() ? "" : ",") + f;
    lines.push_back(joined);
  }
  return lines;
}

}  // namespace velmora::testing
