// velmora_loadgen: many listeners against one running server, from one
// process and one event loop; see loadgen.h for what it measures.
//
//   velmora_loadgen [options] HOST PORT
//
// Prints the figures on standard output (and as JSON with --json FILE).
// Exit status: 0 when every datagram was delivered and verified, 1 when the
// run found a fault, 2 when it could not run at all.
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tools/common/json_text.h"
#include "tools/common/options.h"
#include "tools/velmora_loadgen/loadgen.h"
#include "tools/velmora_loadgen/proc_stats.h"
#include "tools/velmora_loadgen/summary.h"

namespace velmora::loadgen {
namespace {

constexpr const char* kUsage =
    "usage: velmora_loadgen [options] HOST PORT\n"
    "\n"
    "Connects many listeners to the velmora server at HOST:PORT, tunes them\n"
    "round-robin over its stations, checks every byte they receive against the\n"
    "station files and reports delivery, lateness and the server's cost.\n"
    "\n"
    "  --clients N         listeners to run (default 1)\n"
    "  --join M            once the N stream, and as the measured window opens,\n"
    "                      connect M more at once and report how long they took\n"
    "                      to be welcomed and tuned (default 0)\n"
    "  --stations S        spread them over stations 0..S-1 (default: all)\n"
    "  --duration SECONDS  length of the measured window (default 10)\n"
    "  --connect-rate R    new connections per second (default: all at once)\n"
    "  --settle SECONDS    pause between connecting and measuring (default 2)\n"
    "  --server-pid PID    sample the server's CPU time and memory from /proc\n"
    "  --server-dir DIR    where the announced song names are found\n"
    "                      (default: the server's working directory, or .)\n"
    "  --json FILE         also write the figures to FILE as JSON\n"
    "  --help              show this text\n";

constexpr velmora::tools::UsageText kCommandLine{"velmora_loadgen", kUsage};

Options Parse(int argc, char** argv, std::string* json) {
  Options o;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") kCommandLine.Exit("");
    if (a.rfind("--", 0) != 0) {
      positional.push_back(a);
      continue;
    }
    const std::optional<std::string> given = velmora::tools::OptionValue(a, argc, argv, i);
    if (!given) kCommandLine.Exit(a + " needs a value");
    const std::string& value = *given;
    if (a == "--clients") o.clients = static_cast<int>(kCommandLine.Number(a, value, 1));
    else if (a == "--join") o.join = static_cast<int>(kCommandLine.Number(a, value, 0));
    else if (a == "--stations") o.stations = static_cast<int>(kCommandLine.Number(a, value, 1));
    else if (a == "--duration") o.duration = kCommandLine.Number(a, value, 0);
    else if (a == "--connect-rate") o.connectRate = kCommandLine.Number(a, value, 0);
    else if (a == "--settle") o.settle = kCommandLine.Number(a, value, 0);
    else if (a == "--server-pid") o.serverPid = static_cast<int>(kCommandLine.Number(a, value, 1));
    else if (a == "--server-dir") o.serverDir = value;
    else if (a == "--json") *json = value;
    else kCommandLine.Exit("unknown option " + a);
  }
  if (positional.size() != 2) kCommandLine.Exit("expected HOST and PORT");
  o.host = positional[0];
  o.port = positional[1];
  return o;
}

// Raises the descriptor limit as far as allowed; false (having said why)
// when the clients cannot fit. Each client holds a TCP and a UDP socket.
bool MakeRoom(const Options& o) {
  constexpr int kSpare = 32;  // standard streams, epoll, resolver, files
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  const int clients = o.clients + o.join;
  const long long need = 2LL * clients + kSpare;
  if (static_cast<long long>(lim.rlim_cur) < need) {
    std::fprintf(stderr,
                 "velmora_loadgen: %d clients need %lld descriptors (two each, plus %d), but this process may "
                 "open at most %llu; at most %lld clients fit\n",
                 clients, need, kSpare, static_cast<unsigned long long>(lim.rlim_cur),
                 (static_cast<long long>(lim.rlim_cur) - kSpare) / 2);
    return false;
  }
  if (o.serverPid > 0) {
    auto serverLimit = ProcessFdLimit(o.serverPid);
    if (serverLimit && *serverLimit < 2LL * clients + 16) {
      std::fprintf(stderr,
                   "velmora_loadgen: warning: the server may open %lld descriptors and needs two per client; "
                   "%d clients will not all fit\n",
                   static_cast<long long>(*serverLimit), clients);
    }
  }
  return true;
}

void Print(const Figures& f) {
  std::printf("clients          %d connected, %d welcomed, %d tuned of %d (stations: %d)\n", f.connected, f.welcomed,
              f.tuned, f.clients, f.stations);
  std::printf("connect time     %s\n", ArrivalText(f.first).c_str());
  if (f.join.clients > 0) {
    std::printf("join             %d at once while %d streamed: %s\n", f.join.clients, f.first.tuned,
                ArrivalText(f.join).c_str());
  }
  std::printf("failures         %d connects failed, %d closed by the server, %d INVALID_COMMAND, %d silent\n",
              f.connectFailures, f.closedByServer, f.invalidCommands, f.silent);
  const double pct = f.expected ? 100.0 * static_cast<double>(f.received) / static_cast<double>(f.expected) : 0;
  std::printf("datagrams        %llu expected, %llu received (%.3f%%) in %.1f s\n",
              static_cast<unsigned long long>(f.expected), static_cast<unsigned long long>(f.received), pct,
              f.windowSeconds);
  std::printf("pace             %.2f chunks per second per station (one tick every 62 ms allows %.2f)\n",
              f.chunksPerStationSecond, 1000.0 / 62);
  std::printf("verified         %llu bytes; %llu gaps (%llu bytes), %llu reordered, %llu duplicates, %llu foreign\n",
              static_cast<unsigned long long>(f.bytesVerified), static_cast<unsigned long long>(f.holes),
              static_cast<unsigned long long>(f.missingBytes), static_cast<unsigned long long>(f.late),
              static_cast<unsigned long long>(f.duplicates), static_cast<unsigned long long>(f.foreign));
  std::printf("kernel drops     %lld for full UDP receive buffers, %lld for a full input backlog (whole machine)\n",
              static_cast<long long>(f.rcvbufDrops), static_cast<long long>(f.backlogDrops));
  std::printf("announcements    %llu wraps, %llu missing, %llu extra\n", static_cast<unsigned long long>(f.wraps),
              static_cast<unsigned long long>(f.missingAnnounces), static_cast<unsigned long long>(f.extraAnnounces));
  std::printf("lateness         p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", f.lateness.p50, f.lateness.p99,
              f.lateness.max);
  std::printf("inter-arrival    p50 %.3f ms, p99 %.3f ms\n", f.interArrival.p50, f.interArrival.p99);
  if (f.serverSampled) {
    std::printf("server cpu       %.3f s: %.3f us per datagram, %.1f us per listener-second\n", f.serverCpuSeconds,
                f.cpuUsPerDatagram, f.cpuUsPerListenerSecond);
    std::printf("server memory    %.1f MiB idle, %.1f MiB loaded: %.0f bytes per client\n",
                static_cast<double>(f.idleRssBytes) / 1048576.0, static_cast<double>(f.loadedRssBytes) / 1048576.0,
                f.rssBytesPerClient);
  }
  for (const auto& n : f.notes) std::printf("note             %s\n", n.c_str());
  std::printf("result           %s\n", f.Clean() ? "every datagram delivered and verified" : "FAULTS FOUND");
}

using velmora::tools::JsonQuote;

bool WriteJson(const Figures& f, const std::string& path) {
  std::ofstream out(path);
  auto arrival = [](const Arrival& a) {
    char buf[200];
    std::snprintf(buf, sizeof buf,
                  "{\"clients\": %d, \"welcomed\": %d, \"tuned\": %d, \"last_welcome_seconds\": %.3f, "
                  "\"last_tune_seconds\": %.3f}",
                  a.clients, a.welcomed, a.tuned, a.lastWelcomeSeconds, a.lastTuneSeconds);
    return std::string(buf);
  };
  auto spread = [](const Spread& s) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "{\"samples\": %llu, \"p50_ms\": %.3f, \"p99_ms\": %.3f, \"max_ms\": %.3f}",
                  static_cast<unsigned long long>(s.samples), s.p50, s.p99, s.max);
    return std::string(buf);
  };
  out << "{\n"
      << "  \"clients\": " << f.clients << ",\n  \"stations\": " << f.stations << ",\n  \"connected\": " << f.connected
      << ",\n  \"welcomed\": " << f.welcomed << ",\n  \"tuned\": " << f.tuned
      << ",\n  \"connect_failures\": " << f.connectFailures << ",\n  \"closed_by_server\": " << f.closedByServer
      << ",\n  \"invalid_commands\": " << f.invalidCommands << ",\n  \"silent\": " << f.silent
      << ",\n  \"first\": " << arrival(f.first) << ",\n  \"join\": " << arrival(f.join)
      << ",\n  \"window_seconds\": " << f.windowSeconds
      << ",\n  \"datagrams_expected\": " << f.expected << ",\n  \"datagrams_received\": " << f.received
      << ",\n  \"chunks\": " << f.chunks << ",\n  \"chunks_per_station_second\": " << f.chunksPerStationSecond
      << ",\n  \"bytes_verified\": " << f.bytesVerified << ",\n  \"gaps\": " << f.holes
      << ",\n  \"missing_bytes\": " << f.missingBytes << ",\n  \"reordered\": " << f.late
      << ",\n  \"duplicates\": " << f.duplicates << ",\n  \"foreign\": " << f.foreign << ",\n  \"wraps\": " << f.wraps
      << ",\n  \"rcvbuf_drops\": " << f.rcvbufDrops << ",\n  \"backlog_drops\": " << f.backlogDrops << ",\n  \"missing_announces\": " << f.missingAnnounces << ",\n  \"extra_announces\": " << f.extraAnnounces
      << ",\n  \"lateness\": " << spread(f.lateness) << ",\n  \"inter_arrival\": " << spread(f.interArrival)
      << ",\n  \"server_sampled\": " << (f.serverSampled ? "true" : "false")
      << ",\n  \"server_cpu_seconds\": " << f.serverCpuSeconds << ",\n  \"cpu_us_per_datagram\": " << f.cpuUsPerDatagram
      << ",\n  \"cpu_us_per_listener_second\": " << f.cpuUsPerListenerSecond
      << ",\n  \"idle_rss_bytes\": " << f.idleRssBytes << ",\n  \"loaded_rss_bytes\": " << f.loadedRssBytes
      << ",\n  \"rss_bytes_per_client\": " << f.rssBytesPerClient << ",\n  \"clean\": " << (f.Clean() ? "true" : "false")
      << ",\n  \"notes\": [";
  for (size_t i = 0; i < f.notes.size(); ++i) out << (i ? ", " : "") << JsonQuote(f.notes[i]);
  out << "]\n}\n";
  return static_cast<bool>(out);
}

}  // namespace
}  // namespace velmora::loadgen

int main(int argc, char** argv) {
  using namespace velmora::loadgen;
  std::signal(SIGPIPE, SIG_IGN);
  std::string json;
  Options o = Parse(argc, argv, &json);
  if (!MakeRoom(o)) return 2;
  o.progress = isatty(STDERR_FILENO) != 0;
  Figures f = Run(o);
  if (f.stations == 0) {
    for (const auto& n : f.notes) std::fprintf(stderr, "velmora_loadgen: %s\n", n.c_str());
    if (f.notes.empty()) std::fprintf(stderr, "velmora_loadgen: no listener got in\n");
    return 2;
  }
  Print(f);
  if (!json.empty() && !WriteJson(f, json)) {
    std::fprintf(stderr, "velmora_loadgen: cannot write %s\n", json.c_str());
    return 2;
  }
  return f.Clean() ? 0 : 1;
}
