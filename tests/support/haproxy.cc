/*
 * Finds installed programs and writes the configuration text and command line for a haproxy TCP
 * proxy in front of the given backends. HaproxyConfig's text is meant to be saved to a file whose
 * path HaproxyOptions turns into ServerOptions for starting haproxy.
 */
#include "tests/support/haproxy.h"

#include <unistd.h>

namespace velmora::testing {

std::string FindProgram(const std::string& name) {
  // The first executable match in this fixed order wins; an empty string means none was found,
  // which the Prometheus test takes as a reason to skip.
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin", "/usr/local/sbin", "/usr/local/bin"}) {
    const std::string path = std::string(dir) + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

std::string HaproxyConfig(const std::string& bindAddress, uint16_t bindPort,
                          const std::vector<HaproxyBackend>& backends, int maxconn) {
  // An IPv6 address takes IPv4 clients too, as their mapped addresses.
  const std::string v4v6 = bindAddress.find(':') == std::string::npos ? "" : " v4v6";
  // The health check sends 00 00 09, the bytes HelloBytes(9) builds, and passes a server whose
  // reply has at least 3 bytes starting with 00, as WelcomeBytes does.
  std::string cfg =
      "global\n"
      "    maxconn " +
      std::to_string(maxconn) +
      "\n"
      "defaults\n"
      "    mode tcp\n"
      "    timeout connect 2s\n"
      "    timeout client 1h\n"
      "    timeout server 1h\n"
      "    option srvtcpka\n"
      "    option clitcpka\n"
      "    clitcpka-idle 1s\n"
      "    clitcpka-intvl 1s\n"
      "    clitcpka-cnt 2\n"
      "frontend velmora\n"
      "    bind " +
      bindAddress + ":" + std::to_string(bindPort) + " tcp-ut 3s" + v4v6 +
      "\n"
      "    default_backend velmora_servers\n"
      "backend velmora_servers\n"
      "    balance leastconn\n"
      "    option redispatch 1\n"
      "    retries 2\n"
      "    option tcp-check\n"
      "    tcp-check send-binary 000009\n"
      "    tcp-check expect min-recv 3 rbinary ^00\n"
      "    timeout check 2s\n"
      "    default-server check inter 300ms fall 2 rise 1\n";
  for (size_t i = 0; i < backends.size(); ++i) {
    const HaproxyBackend& b = backends[i];
    // Servers are named s1, s2 and so on in the order given; each gets a PROXY header, version 2
    // when `v2` is set, and an optional source address.
    cfg += "    server s" + std::to_string(i + 1) + " " + b.address + ":" + std::to_string(b.port) +
           (b.v2 ? " send-proxy-v2" : " send-proxy") + (b.source.empty() ? "" : " source " + b.source) + "\n";
  }
  return cfg;
}

ServerOptions HaproxyOptions(const std::string& haproxy, const std::string& configPath,
                             const std::vector<std::string>& prefix) {
  ServerOptions options;
  std::vector<std::string> argv = prefix;
  // A non-empty `prefix` runs in front of haproxy, so its first word becomes the binary; -db keeps
  // haproxy in the foreground.
  argv.insert(argv.end(), {haproxy, "-f", configPath, "-db"});
  options.binary = argv.front();
  options.args.assign(argv.begin() + 1, argv.end());
  options.stdin_mode = StdinMode::kDevNull;
  return options;
}

}  // namespace velmora::testing
