/*
 * Turns what the listeners and the window's tally recorded into one Figures value, and renders it
 * as aligned text lines ending in a verdict and as a JSON object. AddListener sums each verifier's
 * counts into the figures. Complete copies the tally and derives the pace, the spreads and the
 * server's costs from it and from counts already set in the figures. Text and JSON both take their
 * verdict from Clean, and small helpers format arrivals and spreads with three decimals.
 */
#include "tools/velmora_loadgen/summary.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <sstream>
#include <utility>

#include "tools/common/json_text.h"

namespace velmora::loadgen {
namespace {

// Appends printf-style text to `out`, however long.
__attribute__((format(printf, 2, 3))) void Appendf(std::string* out, const char* format, ...) {
  // The argument list is walked twice, once to measure and once to write, so a copy is taken
  // before the first vsnprintf consumes it.
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  // A null buffer of size zero makes vsnprintf return the length the text would need, without
  // writing anything.
  const int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (n > 0) {
    const size_t at = out->size();
    // One byte more leaves room for the terminator vsnprintf writes, and the next resize drops it
    // again. When n is zero or negative (an empty text or an encoding error), nothing is appended.
    out->resize(at + static_cast<size_t>(n) + 1);
    std::vsnprintf(out->data() + at, static_cast<size_t>(n) + 1, format, again);
    out->resize(at + static_cast<size_t>(n));
  }
  va_end(again);
}

// One half of ArrivalText: `done` of `all` reached the step named `what`,
// the last after `seconds`.
std::string Step(int done, int all, double seconds, const char* reply, const char* what) {
  char buf[160];
  // When all reached the step, only the time is told, naming the reply that marks it. Otherwise
  // the count comes first, and when nobody reached it the time is left out.
  if (done == all) {
    std::snprintf(buf, sizeof buf, "%.3f s to the last %s", seconds, reply);
  } else if (done == 0) {
    std::snprintf(buf, sizeof buf, "none of %d %s", all, what);
  } else {
    std::snprintf(buf, sizeof buf, "%d of %d %s, the last after %.3f s", done, all, what, seconds);
  }
  return buf;
}

std::string ArrivalJson(const Arrival& a) {
  std::string out;
  Appendf(&out,
          "{\"clients\": %d, \"welcomed\": %d, \"tuned\": %d, \"last_welcome_seconds\": %.3f, "
          "\"last_tune_seconds\": %.3f}",
          a.clients, a.welcomed, a.tuned, a.lastWelcomeSeconds, a.lastTuneSeconds);
  return out;
}

std::string SpreadJson(const Spread& s) {
  std::string out;
  Appendf(&out, "{\"samples\": %llu, \"p50_ms\": %.3f, \"p99_ms\": %.3f, \"max_ms\": %.3f}",
          static_cast<unsigned long long>(s.samples), s.p50, s.p99, s.max);
  return out;
}

}  // namespace

bool Figures::Clean() const {
  // Reordered datagrams and kernel drops do not count against a run. A run that expected no
  // datagrams is never clean, so an empty window cannot pass.
  return welcomed == clients && tuned == clients && silent == 0 &&
         connectFailures + closedByServer + invalidCommands == 0 && expected > 0 && received == expected &&
         holes == 0 && duplicates == 0 && foreign == 0 && missingAnnounces == 0 && extraAnnounces == 0;
}

Spread SpreadOf(std::vector<uint32_t> us) {
  Spread s;
  s.samples = us.size();
  if (us.empty()) return s;
  auto at = [&](double q) {
    // The index is q times the count, rounded down and kept below the count: for 100 samples the
    // median is the 51st smallest and the 99th percentile the 100th.
    size_t k = std::min(us.size() - 1, static_cast<size_t>(q * static_cast<double>(us.size())));
    // nth_element puts the k-th smallest at k whatever order the previous call left, so the two
    // percentiles can be taken one after the other. Because us is taken by value, the caller's
    // order is untouched.
    std::nth_element(us.begin(), us.begin() + static_cast<std::ptrdiff_t>(k), us.end());
    return us[k] / 1000.0;
  };
  s.p50 = at(0.50);
  s.p99 = at(0.99);
  s.max = *std::max_element(us.begin(), us.end()) / 1000.0;
  return s;
}

void AddListener(const StreamVerifier& verifier, bool silent, Figures* f) {
  if (silent) ++f->silent;
  const StreamCounts& c = verifier.counts();
  f->bytesVerified += c.bytesVerified;
  f->holes += c.holes;
  f->missingBytes += c.missingBytes;
  f->late += c.late;
  f->duplicates += c.duplicates;
  f->foreign += c.foreign;
  f->wraps += c.wraps;
  // Announcement faults are taken per listener, so one listener's extra announcements cannot
  // offset another's missing ones.
  f->missingAnnounces += verifier.MissingAnnounces();
  f->extraAnnounces += verifier.ExtraAnnounces();
}

void Complete(TallyTotals totals, size_t streams, std::vector<uint32_t> interArrivalUs, Figures* f) {
  f->chunks = totals.chunks;
  f->expected = totals.expected;
  f->received = totals.received;
  // Chunks are spread over every stream and the window: 10 chunks, 2 streams and 5 s give one
  // chunk per station-second. With no window or no stream, the pace stays zero.
  if (f->windowSeconds > 0 && streams > 0) {
    f->chunksPerStationSecond = static_cast<double>(f->chunks) / static_cast<double>(streams) / f->windowSeconds;
  }
  f->lateness = SpreadOf(std::move(totals.latenessUs));
  f->interArrival = SpreadOf(std::move(interArrivalUs));
  if (f->serverSampled) {
    // CPU seconds become microseconds, which are divided by the datagrams received and by tuned
    // listeners times the window; the memory growth is divided by the clients. For example, 0.019
    // s over 19 datagrams is 1000 us each.
    const double us = f->serverCpuSeconds * 1e6;
    if (f->received > 0) f->cpuUsPerDatagram = us / static_cast<double>(f->received);
    if (f->tuned > 0) f->cpuUsPerListenerSecond = us / (f->tuned * f->windowSeconds);
    if (f->clients > 0) {
      f->rssBytesPerClient = static_cast<double>(f->loadedRssBytes - f->idleRssBytes) / f->clients;
    }
  }
}

std::string ArrivalText(const Arrival& a) {
  // The two halves join with a comma when everyone reached both steps and with a semicolon
  // otherwise, so a partial group reads as two separate counts.
  const bool whole = a.welcomed == a.clients && a.tuned == a.clients;
  return Step(a.welcomed, a.clients, a.lastWelcomeSeconds, "WELCOME", "welcomed") + (whole ? ", " : "; ") +
         Step(a.tuned, a.clients, a.lastTuneSeconds, "ANNOUNCE", "tuned");
}

std::string FiguresText(const Figures& f) {
  std::string out;
  Appendf(&out, "clients          %d connected, %d welcomed, %d tuned of %d (stations: %d)\n", f.connected, f.welcomed,
          f.tuned, f.clients, f.stations);
  Appendf(&out, "connect time     %s\n", ArrivalText(f.first).c_str());
  // The join line appears only when a join group had clients.
  if (f.join.clients > 0) {
    Appendf(&out, "join             %d at once while %d streamed: %s\n", f.join.clients, f.first.tuned,
            ArrivalText(f.join).c_str());
  }
  Appendf(&out, "failures         %d connects failed, %d closed by the server, %d INVALID_COMMAND, %d silent\n",
          f.connectFailures, f.closedByServer, f.invalidCommands, f.silent);
  // A run that expected nothing shows 0 % rather than dividing by zero.
  const double pct = f.expected ? 100.0 * static_cast<double>(f.received) / static_cast<double>(f.expected) : 0;
  Appendf(&out, "datagrams        %llu expected, %llu received (%.3f%%) in %.1f s\n",
          static_cast<unsigned long long>(f.expected), static_cast<unsigned long long>(f.received), pct,
          f.windowSeconds);
  // The allowance is the rate that one 62 ms tick permits: 1000 / 62, or about 16.13 chunks a
  // second.
  Appendf(&out, "pace             %.2f chunks per second per station (one tick every 62 ms allows %.2f)\n",
          f.chunksPerStationSecond, 1000.0 / 62);
  Appendf(&out, "verified         %llu bytes; %llu gaps (%llu bytes), %llu reordered, %llu duplicates, %llu foreign\n",
          static_cast<unsigned long long>(f.bytesVerified), static_cast<unsigned long long>(f.holes),
          static_cast<unsigned long long>(f.missingBytes), static_cast<unsigned long long>(f.late),
          static_cast<unsigned long long>(f.duplicates), static_cast<unsigned long long>(f.foreign));
  Appendf(&out, "kernel drops     %lld for full UDP receive buffers, %lld for a full input backlog (whole machine)\n",
          static_cast<long long>(f.rcvbufDrops), static_cast<long long>(f.backlogDrops));
  Appendf(&out, "announcements    %llu wraps, %llu missing, %llu extra\n", static_cast<unsigned long long>(f.wraps),
          static_cast<unsigned long long>(f.missingAnnounces), static_cast<unsigned long long>(f.extraAnnounces));
  Appendf(&out, "lateness         p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", f.lateness.p50, f.lateness.p99,
          f.lateness.max);
  Appendf(&out, "inter-arrival    p50 %.3f ms, p99 %.3f ms\n", f.interArrival.p50, f.interArrival.p99);
  if (f.serverSampled) {
    Appendf(&out, "server cpu       %.3f s: %.3f us per datagram, %.1f us per listener-second\n", f.serverCpuSeconds,
            f.cpuUsPerDatagram, f.cpuUsPerListenerSecond);
    Appendf(&out, "server memory    %.1f MiB idle, %.1f MiB loaded: %.0f bytes per client\n",
            static_cast<double>(f.idleRssBytes) / 1048576.0, static_cast<double>(f.loadedRssBytes) / 1048576.0,
            f.rssBytesPerClient);
  }
  // Notes go out whole, however long, since Appendf sizes the text first.
  for (const auto& n : f.notes) Appendf(&out, "note             %s\n", n.c_str());
  Appendf(&out, "result           %s\n", f.Clean() ? "every datagram delivered and verified" : "FAULTS FOUND");
  return out;
}

std::string FiguresJson(const Figures& f) {
  using velmora::tools::JsonQuote;
  // Numbers that are not formatted above print as a stream prints them by
  // default (six significant digits).
  std::ostringstream out;
  // Arrivals and spreads come in as text already formatted with three decimals. Every other number
  // takes the stream's default formatting, so 25.0 prints as 25.
  out << "{\n"
      << "  \"clients\": " << f.clients << ",\n  \"stations\": " << f.stations << ",\n  \"connected\": " << f.connected
      << ",\n  \"welcomed\": " << f.welcomed << ",\n  \"tuned\": " << f.tuned
      << ",\n  \"connect_failures\": " << f.connectFailures << ",\n  \"closed_by_server\": " << f.closedByServer
      << ",\n  \"invalid_commands\": " << f.invalidCommands << ",\n  \"silent\": " << f.silent
      << ",\n  \"first\": " << ArrivalJson(f.first) << ",\n  \"join\": " << ArrivalJson(f.join)
      << ",\n  \"window_seconds\": " << f.windowSeconds << ",\n  \"datagrams_expected\": " << f.expected
      << ",\n  \"datagrams_received\": " << f.received << ",\n  \"chunks\": " << f.chunks
      << ",\n  \"chunks_per_station_second\": " << f.chunksPerStationSecond
      << ",\n  \"bytes_verified\": " << f.bytesVerified << ",\n  \"gaps\": " << f.holes
      << ",\n  \"missing_bytes\": " << f.missingBytes << ",\n  \"reordered\": " << f.late
      << ",\n  \"duplicates\": " << f.duplicates << ",\n  \"foreign\": " << f.foreign << ",\n  \"wraps\": " << f.wraps
      << ",\n  \"rcvbuf_drops\": " << f.rcvbufDrops << ",\n  \"backlog_drops\": " << f.backlogDrops
      << ",\n  \"missing_announces\": " << f.missingAnnounces << ",\n  \"extra_announces\": " << f.extraAnnounces
      << ",\n  \"lateness\": " << SpreadJson(f.lateness) << ",\n  \"inter_arrival\": " << SpreadJson(f.interArrival)
      << ",\n  \"server_sampled\": " << (f.serverSampled ? "true" : "false")
      << ",\n  \"server_cpu_seconds\": " << f.serverCpuSeconds << ",\n  \"cpu_us_per_datagram\": " << f.cpuUsPerDatagram
      << ",\n  \"cpu_us_per_listener_second\": " << f.cpuUsPerListenerSecond
      << ",\n  \"idle_rss_bytes\": " << f.idleRssBytes << ",\n  \"loaded_rss_bytes\": " << f.loadedRssBytes
      << ",\n  \"rss_bytes_per_client\": " << f.rssBytesPerClient
      << ",\n  \"clean\": " << (f.Clean() ? "true" : "false") << ",\n  \"notes\": [";
  // Notes are escaped by JsonQuote and joined with commas, with none before the first.
  for (size_t i = 0; i < f.notes.size(); ++i) out << (i ? ", " : "") << JsonQuote(f.notes[i]);
  out << "]\n}\n";
  return out.str();
}

}  // namespace velmora::loadgen
