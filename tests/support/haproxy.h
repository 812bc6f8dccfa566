// Running the real HAProxy (Debian's haproxy package, installed by
// scripts/install-deps) in front of velmora servers, for end-to-end tests.
//
// HaproxyConfig writes a configuration in the shape of deploy/haproxy.cfg
// (TCP mode, leastconn, a PROXY protocol header on every connection to a
// backend, health checks that say HELLO and expect WELCOME, redispatch,
// client keep-alive) with quicker timings, so that a test sees a stopped
// backend taken out within a second or so, and a vanished client dropped
// within about 3 s.
//
// Thread-safety: pure functions.
#ifndef VELMORA_TESTS_SUPPORT_HAPROXY_H_
#define VELMORA_TESTS_SUPPORT_HAPROXY_H_

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/server_process.h"

namespace velmora::testing {

// The full path of program `name` from the usual system directories, or ""
// when it is not installed.
std::string FindProgram(const std::string& name);

struct HaproxyBackend {
  std::string address;  // dotted IPv4
  uint16_t port = 0;
  bool v2 = true;      // send-proxy-v2, or send-proxy (version 1)
  std::string source;  // the address HAProxy connects from; "": the system's choice
};

// The configuration text: one frontend bound to `bindAddress`:`bindPort`
// ("*" for all IPv4 addresses, "::" for all IPv6 and IPv4 ones), the backends named s1, s2, ... in order, at most
// `maxconn` clients at once. HAProxy needs two descriptors per client and
// refuses to start when it cannot raise its limit that far.
std::string HaproxyConfig(const std::string& bindAddress, uint16_t bindPort,
                          const std::vector<HaproxyBackend>& backends, int maxconn = 1000);

// Options that run `haproxy` in the foreground on the configuration file
// `configPath`, its standard input at its end. `prefix` goes before the
// program, such as {"/usr/sbin/ip", "netns", "exec", "NAME"} to run it in a
// network namespace.
ServerOptions HaproxyOptions(const std::string& haproxy, const std::string& configPath,
                             const std::vector<std::string>& prefix = {});

}  // namespace velmora::testing

#endif  // VELMORA_TESTS_SUPPORT_HAPROXY_H_
