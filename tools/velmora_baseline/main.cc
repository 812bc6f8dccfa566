// velmora_baseline: the machine's cost floor for what the server does per
// listener and tick. It opens N connected UDP sockets (each with a receiver
// on loopback, as the server's listeners have) and sends D datagrams of 1024
// bytes round-robin over them in a plain loop, one per socket per round, the
// way one tick fans out. Only the sending is timed (the CPU time of this
// thread, which on loopback includes delivery to the receiving socket);
// draining the receivers between rounds is not.
//
//   velmora_baseline --sockets N --datagrams D [--json FILE]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "pkg/server/unique_fd.h"

namespace {

using velmora::server::UniqueFd;

int64_t ThreadCpuNs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "velmora_baseline: %s\n", what.c_str());
  std::exit(2);
}

struct Pair {
  UniqueFd sender, receiver;
};

// A receiver bound to a free loopback port and a sender connected to it.
Pair OpenPair() {
  Pair p{UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)),
         UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0))};
  if (!p.sender.valid() || !p.receiver.valid()) Fail(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(p.receiver.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
      ::getsockname(p.receiver.get(), reinterpret_cast<sockaddr*>(&addr), &len) < 0 ||
      ::connect(p.sender.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    Fail(std::string("bind/connect: ") + std::strerror(errno));
  }
  return p;
}

long Arg(int argc, char** argv, const char* name, long fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return std::strtol(argv[i + 1], nullptr, 10);
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      std::puts("usage: velmora_baseline --sockets N --datagrams D [--json FILE]");
      return 0;
    }
  }
  const long sockets = Arg(argc, argv, "--sockets", 1000);
  const long datagrams = Arg(argc, argv, "--datagrams", 100000);
  std::string json;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--json") == 0) json = argv[i + 1];
  }
  if (sockets < 1 || datagrams < 1) Fail("--sockets and --datagrams must be positive");

  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  if (static_cast<long long>(lim.rlim_cur) < 2LL * sockets + 16) {
    Fail(std::to_string(sockets) + " sockets need " + std::to_string(2 * sockets + 16) +
         " descriptors; the limit is " + std::to_string(lim.rlim_cur));
  }

  std::vector<Pair> pairs;
  pairs.reserve(static_cast<size_t>(sockets));
  for (long i = 0; i < sockets; ++i) pairs.push_back(OpenPair());

  std::vector<uint8_t> payload(1024, 0x5A);
  std::vector<uint8_t> sink(2048);
  int64_t cpuNs = 0;
  long sent = 0, failed = 0;
  while (sent + failed < datagrams) {
    const int64_t t0 = ThreadCpuNs();
    for (auto& p : pairs) {
      if (sent + failed == datagrams) break;
      if (::send(p.sender.get(), payload.data(), payload.size(), MSG_NOSIGNAL) < 0) {
        ++failed;
      } else {
        ++sent;
      }
    }
    cpuNs += ThreadCpuNs() - t0;
    for (auto& p : pairs) {
      while (::recv(p.receiver.get(), sink.data(), sink.size(), MSG_DONTWAIT) > 0) {
      }
    }
  }
  const double usPerDatagram = static_cast<double>(cpuNs) / 1000.0 / static_cast<double>(datagrams);
  std::printf("baseline         %ld sockets, %ld datagrams (%ld failed): %.3f s CPU, %.3f us per datagram\n", sockets,
              datagrams, failed, static_cast<double>(cpuNs) / 1e9, usPerDatagram);
  if (!json.empty()) {
    std::ofstream out(json);
    out << "{\"sockets\": " << sockets << ", \"datagrams\": " << datagrams << ", \"failed\": " << failed
        << ", \"cpu_seconds\": " << static_cast<double>(cpuNs) / 1e9 << ", \"cpu_us_per_datagram\": " << usPerDatagram
        << "}\n";
  }
  return failed == 0 ? 0 : 1;
}
