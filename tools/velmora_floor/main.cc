// velmora_floor: the least a tick's fan-out can cost on this machine, for
// the server's figures to be judged against. See floor.h for the floors and
// runner.h for how they are driven and measured.
//
//   velmora_floor --listeners N [--seconds S | --datagrams D] [options]
//
// Prints one line per floor on standard output (and everything as JSON with
// --json FILE). Exit status: 0 when every floor asked for ran or is not
// available here, 1 when one stopped early, 2 when it could not run.
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tools/common/json_text.h"
#include "tools/common/options.h"
#include "tools/velmora_floor/drainer.h"
#include "tools/velmora_floor/floor.h"
#include "tools/velmora_floor/runner.h"

namespace velmora::floors {
namespace {

// Printed through kCommandLine below; the letters a to e and every default named here are the ones
// FloorList and Options use, so a change to one must be made in the other too.
constexpr const char* kUsage =
    "usage: velmora_floor [options]\n"
    "\n"
    "Sends one 1024-byte datagram per listener every tick, from one thread, to\n"
    "receivers that another process drains through epoll, and reports the\n"
    "sender's CPU time per datagram and how long each tick's fan-out takes.\n"
    "\n"
    "  --listeners N       listeners, one receiving socket each (default 1000)\n"
    "  --seconds S         measure for S seconds of ticks (default 10)\n"
    "  --datagrams D       or for as many ticks as D datagrams need\n"
    "  --floors LIST       comma-separated, of: plain (or a), uring (or b),\n"
    "                      sendmmsg (or c), uring-sendmsg (or d),\n"
    "                      uring-sendto (or e); default all five in that order\n"
    "  --ring N            io_uring entries, and so sends per submission\n"
    "                      (default 1024)\n"
    "  --fixed-files       register the sockets with the ring\n"
    "  --send-sockets K    sendmmsg, uring-sendmsg, uring-sendto: spread the\n"
    "                      listeners over K unconnected sockets, as one per\n"
    "                      station would (default 1)\n"
    "  --untuned-ring      set the ring up without the single-issuer and\n"
    "                      deferred-task-work flags\n"
    "  --tick-ms MS        time between ticks (default 62)\n"
    "  --warmup-ticks W    unmeasured ticks before each floor (default 8)\n"
    "  --send-cpu C        run the sender on CPU C\n"
    "  --drain-cpu C       run the receiving process on CPU C\n"
    "  --json FILE         also write the figures to FILE as JSON\n"
    "  --help              show this text\n";

// Settings from the command line, filled by Parse; floors stays empty until Parse puts every kind
// there, and a negative sendCpu leaves the sender wherever the scheduler puts it.
struct Options {
  int listeners = 1000;
  double seconds = 10;
  // Zero means the run is sized by seconds instead; main uses datagrams whenever it is above zero.
  int64_t datagrams = 0;
  std::vector<std::string> floors;
  FloorOptions floor;
  double tickMs = 62;
  int64_t warmupTicks = 8;
  int sendCpu = -1, drainCpu = -1;
  std::string json;
};

// One line on standard output, in one write.
void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Say(const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  // vsnprintf returns the length the whole text would need, not what fitted, so n is clamped
  // below: a 2000-character line is cut to 1022 characters, the newline overwrites the terminator
  // at index 1022 and 1023 bytes are written; a negative return becomes 0, leaving a bare newline.
  int n = std::vsnprintf(line, sizeof line - 1, format, args);
  va_end(args);
  n = std::min<int>(std::max(n, 0), static_cast<int>(sizeof line) - 2);
  line[n++] = '\n';
  if (::write(STDOUT_FILENO, line, static_cast<size_t>(n)) < 0) return;
}

constexpr velmora::tools::UsageText kCommandLine{"velmora_floor", kUsage};

// Splits a --floors value at commas and maps each letter to its kind. The loop also runs when from
// equals the length, so an empty value or a trailing comma yields an empty name that no kind
// matches; a kind named twice is kept twice and runs twice, so "a,plain" gives plain, plain.
std::vector<std::string> FloorList(const std::string& text) {
  std::vector<std::string> out;
  size_t from = 0;
  while (from <= text.size()) {
    // find gives npos when no comma is left; clamping it to the length takes the rest of the text
    // as the last name.
    const size_t comma = std::min(text.find(',', from), text.size());
    std::string name = text.substr(from, comma - from);
    if (name == "a") name = "plain";
    if (name == "b") name = "uring";
    if (name == "c") name = "sendmmsg";
    if (name == "d") name = "uring-sendmsg";
    if (name == "e") name = "uring-sendto";
    bool known = false;
    for (const auto& k : FloorKinds()) known = known || k == name;
    if (!known) kCommandLine.Exit("no floor called '" + name + "'");
    out.push_back(name);
    from = comma + 1;
  }
  return out;
}

// Options that take no value are matched before OptionValue is asked for one; every other option
// is looked up only once its value is in hand, and one not listed falls through to the
// unknown-option exit.
Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") kCommandLine.Exit("");
    if (a == "--fixed-files") {
      o.floor.fixedFiles = true;
      continue;
    }
    if (a == "--untuned-ring") {
      o.floor.tunedSetup = false;
      continue;
    }
    const std::optional<std::string> given = velmora::tools::OptionValue(a, argc, argv, i);
    if (!given) kCommandLine.Exit(a + " needs a value");
    const std::string& value = *given;
    if (a == "--listeners")
      o.listeners = static_cast<int>(kCommandLine.Number(a, value, 1));
    else if (a == "--seconds")
      o.seconds = kCommandLine.Number(a, value, 0);
    else if (a == "--datagrams")
      o.datagrams = static_cast<int64_t>(kCommandLine.Number(a, value, 1));
    else if (a == "--floors")
      o.floors = FloorList(value);
    else if (a == "--ring")
      o.floor.ringEntries = static_cast<unsigned>(kCommandLine.Number(a, value, 1));
    else if (a == "--send-sockets")
      o.floor.sendSockets = static_cast<unsigned>(kCommandLine.Number(a, value, 1));
    else if (a == "--tick-ms")
      o.tickMs = kCommandLine.Number(a, value, 0.001);
    else if (a == "--warmup-ticks")
      o.warmupTicks = static_cast<int64_t>(kCommandLine.Number(a, value, 0));
    else if (a == "--send-cpu")
      o.sendCpu = static_cast<int>(kCommandLine.Number(a, value, 0));
    else if (a == "--drain-cpu")
      o.drainCpu = static_cast<int>(kCommandLine.Number(a, value, 0));
    else if (a == "--json")
      o.json = value;
    else
      kCommandLine.Exit("unknown option " + a);
  }
  // No --floors given: every kind, in FloorKinds order.
  if (o.floors.empty()) o.floors = FloorKinds();
  // 32768 is io_uring's own ceiling on submission queue entries; a larger --ring is refused here,
  // before any socket is opened.
  if (o.floor.ringEntries > 32768) kCommandLine.Exit("--ring allows at most 32768 entries");
  return o;
}

// Raises the descriptor limit as far as allowed; false (having said why)
// when the sockets cannot fit. The sender and the receiving process each
// hold one socket per listener, besides a few of their own.
bool MakeRoom(int listeners) {
  // Room for the descriptors each process holds besides one socket per listener: 1000 listeners
  // need 1032.
  constexpr int kSpare = 32;
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  // Raises the soft limit to the hard one, the most a process may take without privilege; neither
  // call's result is checked.
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  if (static_cast<long long>(lim.rlim_cur) < static_cast<long long>(listeners) + kSpare) {
    std::fprintf(stderr, "velmora_floor: %d listeners need %d descriptors per process, but the limit is %llu\n",
                 listeners, listeners + kSpare, static_cast<unsigned long long>(lim.rlim_cur));
    return false;
  }
  return true;
}

// Binds the calling thread to the one CPU given; on failure the reason goes to standard error and
// main exits with status 2.
bool Pin(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (sched_setaffinity(0, sizeof set, &set) == 0) return true;
  std::perror("velmora_floor: sched_setaffinity");
  return false;
}

// An unavailable floor gets one line, an available one two, or three when it stopped early; the
// later lines pad an empty first field to nine columns so they line up under the kind.
void Print(const FloorFigures& f, double tickMs) {
  if (!f.available) {
    Say("%-9s unavailable: %s", f.kind.c_str(), f.error.c_str());
    return;
  }
  Say("%-9s %.3f us CPU per datagram (%.1f us per listener-second); fan-out mean %.2f ms, max %.2f ms, "
      "%lld of %lld ticks over %.0f ms",
      f.kind.c_str(), f.cpuUsPerDatagram, f.cpuUsPerListenerSecond, f.fanoutMeanMs, f.fanoutMaxMs,
      static_cast<long long>(f.overruns), static_cast<long long>(f.ticks), tickMs);
  Say("%-9s %llu sent, %llu would block, %llu failed; %llu of %llu received, warm-up included%s%s", "",
      static_cast<unsigned long long>(f.counts.sent), static_cast<unsigned long long>(f.counts.wouldBlock),
      static_cast<unsigned long long>(f.counts.failed), static_cast<unsigned long long>(f.received),
      static_cast<unsigned long long>(f.sentAll), f.setup.empty() ? "" : "; ", f.setup.c_str());
  // An error on an available floor means it stopped partway; the figures above cover only the
  // measured ticks it finished.
  if (!f.error.empty()) Say("%-9s STOPPED: %s", "", f.error.c_str());
}

using velmora::tools::JsonQuote;

// Writes the settings and every floor's figures as one JSON object, replacing any file already
// there; datagram_bytes is 1024 because main runs with RunOptions' default. Returns false when
// opening or any write left the stream failed.
bool WriteJson(const Options& o, int64_t ticks, const std::vector<FloorFigures>& figures) {
  std::ofstream out(o.json);
  out << "{\n  \"listeners\": " << o.listeners << ",\n  \"datagram_bytes\": 1024,\n  \"tick_ms\": " << o.tickMs
      << ",\n  \"ticks\": " << ticks << ",\n  \"warmup_ticks\": " << o.warmupTicks << ",\n  \"send_cpu\": " << o.sendCpu
      << ",\n  \"drain_cpu\": " << o.drainCpu << ",\n  \"floors\": {";
  // A comma goes before each floor but the first, so the object stays valid JSON.
  for (size_t i = 0; i < figures.size(); ++i) {
    const FloorFigures& f = figures[i];
    out << (i ? "," : "") << "\n    " << JsonQuote(f.kind) << ": {\"available\": " << (f.available ? "true" : "false")
        << ", \"error\": " << JsonQuote(f.error) << ", \"setup\": " << JsonQuote(f.setup) << ", \"ticks\": " << f.ticks
        << ", \"datagrams\": " << f.datagrams << ", \"sent\": " << f.counts.sent
        << ", \"would_block\": " << f.counts.wouldBlock << ", \"failed\": " << f.counts.failed
        << ", \"sent_with_warmup\": " << f.sentAll << ", \"received\": " << f.received
        << ", \"cpu_seconds\": " << f.cpuSeconds << ", \"cpu_us_per_datagram\": " << f.cpuUsPerDatagram
        << ", \"cpu_us_per_listener_second\": " << f.cpuUsPerListenerSecond
        << ", \"fanout_mean_ms\": " << f.fanoutMeanMs << ", \"fanout_max_ms\": " << f.fanoutMaxMs
        << ", \"overruns\": " << f.overruns << ", \"wall_seconds\": " << f.wallSeconds << "}";
  }
  out << "\n  }\n}\n";
  return static_cast<bool>(out);
}

}  // namespace
}  // namespace velmora::floors

// Parses, checks the descriptor limit, starts the receiving process, then runs each floor in turn
// against that one drainer. Status 2 covers whatever stops the run before or after the floors, 1 a
// floor that stopped early.
int main(int argc, char** argv) {
  using namespace velmora::floors;
  const Options o = Parse(argc, argv);
  if (!MakeRoom(o.listeners)) return 2;
  RunOptions run;
  // Milliseconds to nanoseconds, truncated: 62 ms is 62000000 ns.
  run.tick = std::chrono::nanoseconds(static_cast<int64_t>(o.tickMs * 1e6));
  run.warmupTicks = o.warmupTicks;
  // By datagrams, ticks round up: 2500 datagrams over 1000 listeners take 3 ticks, so 3000 are
  // sent. By time, 10 s at 62 ms gives 161.3, rounded to 161, and a run too short for one tick
  // still gets one.
  run.ticks = o.datagrams > 0 ? (o.datagrams + o.listeners - 1) / o.listeners
                              : std::max<int64_t>(1, std::llround(o.seconds * 1000 / o.tickMs));
  // Forked before the sender moves, so that a receiving process given no CPU
  // of its own is not left on the sender's.
  auto drainer = Drainer::Start(o.listeners, o.drainCpu);
  if (!drainer.ok()) {
    std::fprintf(stderr, "velmora_floor: %s\n", drainer.error().text.c_str());
    return 2;
  }
  if (o.sendCpu >= 0 && !Pin(o.sendCpu)) return 2;
  Say("floor of %d listeners: 1024-byte datagrams, a tick every %g ms, %lld ticks measured after %lld of warm-up",
      o.listeners, o.tickMs, static_cast<long long>(run.ticks), static_cast<long long>(run.warmupTicks));
  std::vector<FloorFigures> figures;
  bool stopped = false;
  for (const std::string& kind : o.floors) {
    figures.push_back(RunFloor(kind, *drainer.value(), o.floor, run));
    Print(figures.back(), o.tickMs);
    // An unavailable floor does not count as stopped, so a machine without io_uring still exits 0.
    stopped = stopped || (figures.back().available && !figures.back().error.empty());
  }
  // The JSON is written only after every floor has run, so a file that cannot be written turns a
  // finished run into status 2.
  if (!o.json.empty() && !WriteJson(o, run.ticks, figures)) {
    std::fprintf(stderr, "velmora_floor: cannot write %s\n", o.json.c_str());
    return 2;
  }
  return stopped ? 1 : 0;
}
