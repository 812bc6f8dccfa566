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

#include "tools/common/options.h"
#include "tools/velmora_loadgen/loadgen.h"
#include "tools/velmora_loadgen/proc_stats.h"
#include "tools/velmora_loadgen/summary.h"

namespace velmora::loadgen {
namespace {

// The defaults stated here are the initializers in Options; change both together.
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

// Walks argv once. Any word not starting with "--" is positional, so a single-dash word other than
// -h counts as one. Every "--" word takes a value via OptionValue. Bad input never returns:
// kCommandLine.Exit ends the process.
Options Parse(int argc, char** argv, std::string* json) {
  Options o;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Tested before the "--" check, because -h would otherwise be taken as a positional argument.
    if (a == "--help" || a == "-h") kCommandLine.Exit("");
    if (a.rfind("--", 0) != 0) {
      positional.push_back(a);
      continue;
    }
    const std::optional<std::string> given = velmora::tools::OptionValue(a, argc, argv, i);
    // An empty optional means the option's value is missing, e.g. "--clients" as the last word.
    if (!given) kCommandLine.Exit(a + " needs a value");
    const std::string& value = *given;
    // The int casts drop any fraction Number returns, so "--clients 2.9" runs 2 listeners.
    if (a == "--clients")
      o.clients = static_cast<int>(kCommandLine.Number(a, value, 1));
    else if (a == "--join")
      o.join = static_cast<int>(kCommandLine.Number(a, value, 0));
    else if (a == "--stations")
      o.stations = static_cast<int>(kCommandLine.Number(a, value, 1));
    else if (a == "--duration")
      o.duration = kCommandLine.Number(a, value, 0);
    else if (a == "--connect-rate")
      o.connectRate = kCommandLine.Number(a, value, 0);
    else if (a == "--settle")
      o.settle = kCommandLine.Number(a, value, 0);
    else if (a == "--server-pid")
      o.serverPid = static_cast<int>(kCommandLine.Number(a, value, 1));
    else if (a == "--server-dir")
      o.serverDir = value;
    else if (a == "--json")
      *json = value;
    else
      kCommandLine.Exit("unknown option " + a);
  }
  // Exactly two positional words are needed; a third, such as a value given to an unknown flag, is
  // rejected here.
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
  // The soft limit is raised to the hard one before the check, so the comparison uses the most
  // this process can have.
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  const int clients = o.clients + o.join;
  // The product is in long long so that twice a large int cannot overflow. Example: 1000 clients
  // and 24 joiners need 2·1024+32 = 2080; with a limit of 1024, the message says (1024−32)/2 = 496
  // clients fit.
  const long long need = 2LL * clients + kSpare;
  if (static_cast<long long>(lim.rlim_cur) < need) {
    std::fprintf(stderr,
                 "velmora_loadgen: %d clients need %lld descriptors (two each, plus %d), but this process may "
                 "open at most %llu; at most %lld clients fit\n",
                 clients, need, kSpare, static_cast<unsigned long long>(lim.rlim_cur),
                 (static_cast<long long>(lim.rlim_cur) - kSpare) / 2);
    return false;
  }
  // The server's limit only produces a warning: the run still goes on, and 16 spare descriptors
  // are allowed there rather than kSpare.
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

// Writes `text` to `path`, replacing what it held.
bool WriteFile(const std::string& path, const std::string& text) {
  // Opening with std::ofstream truncates the file; the stream's state after writing reports both
  // open and write failures.
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out);
}

}  // namespace
}  // namespace velmora::loadgen

int main(int argc, char** argv) {
  using namespace velmora::loadgen;
  // With SIGPIPE ignored, a send on a socket the server has closed returns an error instead of
  // killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::string json;
  Options o = Parse(argc, argv, &json);
  // Exit 2: the listeners cannot fit in this process's descriptors, and nothing has connected yet.
  if (!MakeRoom(o)) return 2;
  // Progress is shown only on a terminal, so redirected standard error gets no progress text.
  o.progress = isatty(STDERR_FILENO) != 0;
  Figures f = Run(o);
  // Zero stations means Run could not start; its notes give the reason, and no figures are
  // printed.
  if (f.stations == 0) {
    for (const auto& n : f.notes) std::fprintf(stderr, "velmora_loadgen: %s\n", n.c_str());
    if (f.notes.empty()) std::fprintf(stderr, "velmora_loadgen: no listener got in\n");
    return 2;
  }
  // The text goes out before the JSON is written, so a failed JSON write still leaves the figures
  // on standard output while exiting 2.
  const std::string text = FiguresText(f);
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (!json.empty() && !WriteFile(json, FiguresJson(f))) {
    std::fprintf(stderr, "velmora_loadgen: cannot write %s\n", json.c_str());
    return 2;
  }
  // 1 means the run completed but found a fault, as Figures::Clean judges it.
  return f.Clean() ? 0 : 1;
}
