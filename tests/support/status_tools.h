// The real tools the status page's end-to-end tests use: Prometheus (and
// its promtool) and headless Chromium, both from Debian's packages
// (scripts/install-deps installs them). FindProgram (haproxy.h) tells
// whether each is there; the tests skip, saying why, where one is not.
//
// Thread-safety: pure functions, safe from any thread.
#ifndef VELMORA_TESTS_SUPPORT_STATUS_TOOLS_H_
#define VELMORA_TESTS_SUPPORT_STATUS_TOOLS_H_

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/server_process.h"

namespace velmora::testing {

// A Prometheus configuration that scrapes 127.0.0.1:`targetPort` every
// second as the job "velmora".
std::string PrometheusConfig(uint16_t targetPort);

// Options that run `prometheus` on the configuration file `configPath`,
// keeping its data in `dataDir`, serving its API on 127.0.0.1:`port`, its
// log in `logPath`.
ServerOptions PrometheusOptions(const std::string& prometheus, const std::string& configPath,
                                const std::string& dataDir, uint16_t port, const std::string& logPath);

// Evaluates `query` now through Prometheus's HTTP API on `port`: for each
// series of the instant vector, its labels as Prometheus writes them
// ("\"station\":\"0\"", several joined by ","), and its value. nullopt when
// the query fails.
std::optional<std::map<std::string, double>> PromQuery(uint16_t port, const std::string& query);

// What `promtool check metrics` says of `text` (empty when it has nothing to
// say), and whether it passed.
struct PromtoolVerdict {
  bool passed = false;
  std::string said;
};
PromtoolVerdict PromtoolCheckMetrics(const std::string& promtool, const std::string& text,
                                     const std::string& scratchDir);

// Runs headless Chromium on `url` with the flags this machine needs (its
// network is closed, so nothing may try to reach out), in a fresh profile
// under `scratchDir`, with `extra` flags such as "--dump-dom" or
// "--screenshot=PATH". Returns its standard output; nullopt when it did not
// finish within `timeout` or failed.
std::optional<std::string> RunChromium(const std::string& chromium, const std::vector<std::string>& extra,
                                       const std::string& url, const std::string& scratchDir, Timeout timeout);

// The TCP ports process `pid` listens on (any address), from its socket
// descriptors and /proc/net/tcp.
std::vector<uint16_t> ListeningTcpPorts(pid_t pid);

}  // namespace velmora::testing

#endif  // VELMORA_TESTS_SUPPORT_STATUS_TOOLS_H_
