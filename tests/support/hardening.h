// Helpers for the hardening tests (churn soak, hostile clients, exhausted
// descriptors): what the server holds, read from /proc, and a steady
// listener that checks every byte of its station arrives in order.
//
// Thread-safety: the /proc readers may be called from any thread. A
// SteadyListener is driven by one test thread; its datagrams are checked on
// a thread of its own.
#ifndef VELMORA_TESTS_SUPPORT_HARDENING_H_
#define VELMORA_TESTS_SUPPORT_HARDENING_H_

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/client.h"
#include "tests/support/server_process.h"

namespace velmora::testing {

// Open descriptors of process `pid` (entries of /proc/PID/fd); -1 if unreadable.
int OpenDescriptors(pid_t pid);
// How many of `pid`'s descriptors are numbered below `limit`: those are the
// ones that count against a descriptor limit of `limit`.
int DescriptorsBelow(pid_t pid, int limit);
// Resident memory of `pid` in KiB (VmRSS); -1 if unreadable.
long ResidentKib(pid_t pid);
// Threads of `pid`; -1 if unreadable.
int ThreadCount(pid_t pid);
// The threads of `pid` by name (/proc/PID/task/TID/comm): how many carry
// `name`, and how many carry another; both -1 if unreadable. One snapshot.
struct ThreadSplit {
  int named = -1;
  int others = -1;
};
ThreadSplit ThreadsNamed(pid_t pid, const std::string& name);
// CPU time `pid` has used, user and system, in seconds.
double CpuSeconds(pid_t pid);

// Waits until `pid` holds exactly `want` descriptors; the last count seen.
int WaitForDescriptors(pid_t pid, int want, Timeout timeout);

// Whether the tests were built with a sanitizer, which makes memory figures
// meaningless (quarantines and shadow memory grow by design).
bool BuiltWithSanitizer();

// The contents of a station file of `chunks` 1024-byte chunks in which every
// chunk tells its station (`seed`) and its index, so that a datagram shows
// exactly where in which song it came from.
std::string StationFile(int chunks, int seed);

// The seconds to run a bounded soak: `fallback`, or VELMORA_SOAK_SECONDS.
int SoakSeconds(int fallback);

// A client that tunes to a station made by StationFile and checks, on a
// thread of its own, that every datagram is the chunk after the one before
// (wrapping at the end of the song): nothing lost, duplicated or reordered.
class SteadyListener {
 public:
  struct Health {
    long datagrams = 0;
    long faults = 0;           // datagrams that were not the next chunk
    double longest_gap_s = 0;  // longest wait between two datagrams
    std::string first_fault;   // what the first fault was
  };

  // Connects, says HELLO and tunes to `station` (a file of `chunks` chunks
  // made with `seed`); check ok() afterwards.
  SteadyListener(uint16_t tcpPort, uint16_t station, int chunks, int seed);
  ~SteadyListener();
  SteadyListener(const SteadyListener&) = delete;
  SteadyListener& operator=(const SteadyListener&) = delete;

  bool ok() const { return ok_; }
  // The listener's AddrID, as the listing shows it.
  std::string addr() const { return "127.0.0.1:" + std::to_string(udp_port_); }
  // The address of this end of the control connection: the session id until
  // HELLO, also when a load balancer's header names it.
  const std::string& control_address() const { return control_.address(); }
  // Whether the server closed the control connection within `timeout`.
  bool ControlClosed(Timeout timeout = kDefaultTimeout) { return control_.ReadUntilClosed(timeout).has_value(); }
  Health health();
  // Resets the longest gap, so that a phase can be judged on its own.
  void ResetGap();

 private:
  void Check();

  const int chunks_;
  const int seed_;
  ControlClient control_;
  uint16_t udp_port_ = 0;
  bool ok_ = false;
  std::unique_ptr<UdpReceiver> udp_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  Health health_;
  std::thread thread_;
};

// The station lines of the listing ("p" on standard input): for each of
// `stations` stations, its number and song name and then its listeners'
// addresses sorted, so that two listings compare equal regardless of order.
std::vector<std::string> SortedListing(ServerProcess& server, int stations);

}  // namespace velmora::testing

#endif  // VELMORA_TESTS_SUPPORT_HARDENING_H_
