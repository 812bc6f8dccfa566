// ProcStats: what the load generator reads about the server process from
// /proc: the CPU time all its threads have used, and its resident memory.
//
// Thread-safety: plain functions.
#ifndef VELMORA_TOOLS_VELMORA_LOADGEN_PROC_STATS_H_
#define VELMORA_TOOLS_VELMORA_LOADGEN_PROC_STATS_H_

#include <cstdint>
#include <optional>
#include <string>

namespace velmora::loadgen {

// Nanoseconds of CPU used so far by every thread of `pid` (the scheduler's
// own count, much finer than the clock ticks of /proc/PID/stat).
std::optional<int64_t> ProcessCpuNs(int pid);

// Resident memory of `pid` in bytes.
std::optional<int64_t> ProcessRssBytes(int pid);

// The soft limit on open descriptors of `pid`.
std::optional<int64_t> ProcessFdLimit(int pid);

// The working directory of `pid`.
std::optional<std::string> ProcessCwd(int pid);

// Datagrams this machine's kernel has dropped so far because a UDP socket's
// receive buffer was full (every socket, not only ours).
std::optional<int64_t> UdpReceiveBufferErrors();

// Packets this machine's kernel has dropped so far because a CPU's input
// backlog was full; loopback traffic passes through it too.
std::optional<int64_t> BacklogDrops();

}  // namespace velmora::loadgen

#endif  // VELMORA_TOOLS_VELMORA_LOADGEN_PROC_STATS_H_
