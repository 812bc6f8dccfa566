// velmora_server <tcpport> <file0> [file 1] [file 2] ...
//
// Plays every file the patterns match as a station and serves clients on the
// TCP port until the operator types "q". Exit status: 0 after "q", 1 after
// any error; SIGINT and SIGTERM end it by that signal.
//
// VELMORA_TRUSTED_PROXIES, when set and not empty, lists the load balancers
// (IPv4 addresses and CIDR blocks, comma-separated) whose connections begin
// with a PROXY protocol header naming the real client.
//
// VELMORA_STATUS_ADDR, when set and not empty, is the IPv4 address and port
// ("127.0.0.1:8016") of the status page and Prometheus metrics.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/netio/trusted_proxies.h"
#include "pkg/server/metrics.h"
#include "pkg/server/output.h"
#include "pkg/server/server.h"
#include "pkg/server/stop_signals.h"
#include "pkg/status/status_address.h"
#include "pkg/status/status_http.h"

namespace {

// Every station holds its file open and every client a socket or two; the
// default soft limit (often 1024) would cap the server far below what the
// hard limit allows. Failure only leaves the limit where it was.
void RaiseFileLimit() {
  rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// A decimal integer: an optional "+" or "-", then digits only (leading zeros
// allowed), within the signed 64-bit range. Whether it is a usable port is
// for the listener to find out.
std::optional<int64_t> parsePort(std::string_view s) {
  const bool plus = !s.empty() && s[0] == '+';
  std::string_view digits = s.substr(plus || (!s.empty() && s[0] == '-') ? 1 : 0);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  if (plus) s.remove_prefix(1);  // from_chars takes "-" but not "+"
  int64_t port = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return port;
}

// The status page VELMORA_STATUS_ADDR asks for, serving already, or null
// when none is asked for; or the line that says why it cannot be had. A
// page the operator asked for must not be silently missing.
velmora::base::Result<std::unique_ptr<velmora::status::StatusServer>> StartStatusPage() {
  using velmora::base::Error;
  const char* text = std::getenv("VELMORA_STATUS_ADDR");
  velmora::base::Result<std::optional<velmora::status::StatusAddress>> where =
      velmora::status::ParseStatusAddress(text ? text : "");
  if (!where) return Error{"invalid VELMORA_STATUS_ADDR: " + where.error().text};
  if (!where.value()) return std::unique_ptr<velmora::status::StatusServer>();
  velmora::base::Result<velmora::base::UniqueFd> listening = velmora::status::ListenStatus(**where);
  if (!listening) return Error{"error starting status server: " + listening.error().text};
  auto server = velmora::status::StatusServer::Start(std::move(listening.value()),
                                                     [] { return velmora::server::Metrics().Snapshot(); });
  if (!server) return Error{"error starting status server: " + server.error().text};
  return std::move(server.value());
}

}  // namespace

int main(int argc, char** argv) {
  // First, before any thread starts: every thread must inherit the blocked
  // stop signals. A thread that left them unblocked could be handed one, and
  // its default action would end the process before the log is written out.
  velmora::server::HandleStopSignals();
  RaiseFileLimit();
  // A client that vanishes mid-write must cost a failed write on its socket,
  // not the server. (A vanished reader of standard output ends the process:
  // Print sees EPIPE and exits.)
  ::signal(SIGPIPE, SIG_IGN);

  using velmora::server::Print;
  if (argc < 3) {
    Print("usage: velmora_server <tcpport> <file0> [file 1] [file 2] ...\n");
    return 1;
  }
  std::optional<int64_t> port = parsePort(argv[1]);
  if (!port) {
    Print("please provide a valid tcpport\n");
    return 1;
  }
  // Checked before anything is opened: a server that would silently trust
  // the wrong balancers, or none, must not start.
  const char* trustedText = std::getenv("VELMORA_TRUSTED_PROXIES");
  velmora::base::Result<velmora::netio::TrustedProxies> trusted =
      velmora::netio::TrustedProxies::Parse(trustedText ? trustedText : "");
  if (!trusted) {
    Print("invalid VELMORA_TRUSTED_PROXIES: " + trusted.error().text + "\n");
    return 1;
  }
  if (!trusted->empty()) {
    // Once, on standard error (standard output carries only the log), so an
    // operator sees whom the server takes a client's address from.
    const std::string line = "velmora: trusted load balancers: " + trusted->ToString() + "\n";
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
  }
  // Bound before anything else is opened, like the list above is checked.
  velmora::base::Result<std::unique_ptr<velmora::status::StatusServer>> statusPage = StartStatusPage();
  if (!statusPage) {
    Print(statusPage.error().text + "\n");
    return 1;
  }
  int status = velmora::server::RunServer(*port, std::vector<std::string>(argv + 2, argv + argc), trusted.value(),
                                          statusPage.value() != nullptr);
  // RunServer leaves the running server's state alive for the process to
  // take down: no destructors, no exit handlers (see RunServer).
  ::_exit(status);
}
