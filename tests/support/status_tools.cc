/*
 * Drives the external tools used by the status page tests. Prometheus and Chromium run under
 * ServerProcess through a /bin/sh wrapper that redirects their standard error. Prometheus's query
 * API is read with HttpGet and a regex, and promtool runs through popen on a scratch file.
 * ListeningTcpPorts joins a process's socket descriptors in /proc with its TCP table to find the
 * ports it listens on.
 */
#include "tests/support/status_tools.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "tests/support/http_client.h"

namespace velmora::testing {
namespace {

// `s` as a single-quoted shell word.
std::string ShellQuote(const std::string& s) {
  // For example, it's becomes 'it'\''s': the quoted word closes, an escaped quote follows, and a
  // new quoted word opens.
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Options that run `argv` with its standard error sent to `errPath`:
// both tools talk a lot there, and the test's own log should stay readable.
ServerOptions QuietOptions(const std::vector<std::string>& argv, const std::string& errPath) {
  ServerOptions options;
  options.binary = "/bin/sh";
  // The shell sees "sh" as $0 and argv as "$@", so the tool's arguments are never reparsed; exec
  // replaces the shell, so the ServerProcess pid and its signals reach the tool itself.
  options.args = {"-c", "exec \"$@\" 2>" + ShellQuote(errPath), "sh"};
  options.args.insert(options.args.end(), argv.begin(), argv.end());
  // No stdin pipe is created, so the tool reads end of input at once.
  options.stdin_mode = StdinMode::kDevNull;
  return options;
}

std::string PercentEncode(const std::string& s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    // Letters, digits and -_.~ pass through; every other byte, including each byte of a multibyte
    // character, becomes %XY, so a space gives %20 and "{" gives %7B.
    if (std::isalnum(b) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

}  // namespace

std::string PrometheusConfig(uint16_t targetPort) {
  return "global:\n"
         "  scrape_interval: 1s\n"
         "  scrape_timeout: 1s\n"
         "  evaluation_interval: 1s\n"
         "scrape_configs:\n"
         "  - job_name: velmora\n"
         "    static_configs:\n"
         "      - targets: ['127.0.0.1:" +
         std::to_string(targetPort) + "']\n";
}

ServerOptions PrometheusOptions(const std::string& prometheus, const std::string& configPath,
                                const std::string& dataDir, uint16_t port, const std::string& logPath) {
  return QuietOptions({prometheus, "--config.file=" + configPath, "--storage.tsdb.path=" + dataDir,
                       "--web.listen-address=127.0.0.1:" + std::to_string(port)},
                      logPath);
}

std::optional<std::map<std::string, double>> PromQuery(uint16_t port, const std::string& query) {
  const HttpReply reply = HttpGet(port, "/api/v1/query?query=" + PercentEncode(query), std::chrono::seconds(10));
  // Both the HTTP status and the API's own status must report success; a query that matches
  // nothing gives an empty map, not nullopt.
  if (reply.status != 200 || reply.body.find("\"status\":\"success\"") == std::string::npos) return std::nullopt;
  // {"metric":{LABELS},"value":[TIME,"VALUE"]}, once per series.
  static const std::regex kSeries(R"re(\{"metric":\{([^}]*)\},"value":\[[^,\]]+,"([^"]*)"\]\})re");
  std::map<std::string, double> out;
  for (auto it = std::sregex_iterator(reply.body.begin(), reply.body.end(), kSeries); it != std::sregex_iterator();
       ++it) {
    // Group 1 is the label text between the braces, empty for a series without labels, and group 2
    // is the value string, which strtod also turns from "NaN" or "+Inf"; series with identical
    // label text overwrite each other.
    out[(*it)[1].str()] = std::strtod((*it)[2].str().c_str(), nullptr);
  }
  return out;
}

PromtoolVerdict PromtoolCheckMetrics(const std::string& promtool, const std::string& text,
                                     const std::string& scratchDir) {
  static std::atomic<int> serial{0};
  // The counter gives each call in this process its own file, so concurrent checks do not
  // overwrite each other's input.
  const std::string path = scratchDir + "/exposition-" + std::to_string(serial++) + ".txt";
  // The temporary stream is flushed and closed at the end of this statement, before promtool reads
  // the file.
  std::ofstream(path) << text;
  // 2>&1 sends both of promtool's output streams into the text read below.
  const std::string command = ShellQuote(promtool) + " check metrics < " + ShellQuote(path) + " 2>&1";
  PromtoolVerdict verdict;
  FILE* out = ::popen(command.c_str(), "r");
  // If the command cannot be started, the verdict stays failed with nothing said.
  if (out == nullptr) return verdict;
  char buf[512];
  while (std::fgets(buf, sizeof buf, out) != nullptr) verdict.said += buf;
  // pclose returns the wait status, which is 0 only for an exit code of 0.
  verdict.passed = ::pclose(out) == 0;
  return verdict;
}

std::optional<std::string> RunChromium(const std::string& chromium, const std::vector<std::string>& extra,
                                       const std::string& url, const std::string& scratchDir, Timeout timeout) {
  static std::atomic<int> serial{0};
  // A numbered profile per call keeps concurrent browsers from sharing one.
  const std::string profile = scratchDir + "/chromium-profile-" + std::to_string(serial++);
  ::mkdir(profile.c_str(), 0700);
  std::vector<std::string> argv = {chromium,
                                   "--headless",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + profile};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  ServerProcess browser(QuietOptions(argv, "/dev/null"));
  // If output does not end in time, the function returns nullopt, and the browser's destructor
  // kills and reaps it.
  std::optional<std::string> out = browser.ReadToEnd(timeout);
  const std::optional<int> status = browser.WaitExit(std::chrono::seconds(10));
  // A missing status compares unequal to 0, so a browser still running 10 s after its output ended
  // also counts as a failure.
  if (!out || status != 0) return std::nullopt;
  return out;
}

std::vector<uint16_t> ListeningTcpPorts(pid_t pid) {
  // The inodes of the process's sockets.
  std::set<std::string> inodes;
  const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* dir = ::opendir(fdDir.c_str())) {
    while (dirent* e = ::readdir(dir)) {
      char target[128];
      // readlink writes no terminator, so only n bytes are used; "." and ".." are not links and
      // are skipped by the n check.
      const ssize_t n = ::readlink((fdDir + "/" + e->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      const std::string link(target, static_cast<size_t>(n));
      // "socket:[4711]" has 13 characters, so substr(8, 4) leaves the inode "4711".
      if (link.rfind("socket:[", 0) == 0) inodes.insert(link.substr(8, link.size() - 9));
    }
    ::closedir(dir);
  }
  // Lines of /proc/net/tcp: sl local_address rem_address st ... inode, the
  // state 0A being LISTEN and the port the hex after the local address's ":".
  std::vector<uint16_t> ports;
  // This table lists the IPv4 sockets of the process's network namespace; the inode check keeps
  // only this process's own sockets.
  std::ifstream tcp("/proc/" + std::to_string(pid) + "/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the header
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (state != "0A" || inodes.count(inode) == 0) continue;
    // A local address of 0100007F:1F90 gives port 0x1F90, which is 8080.
    ports.push_back(static_cast<uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16)));
  }
  // Returned in ascending order; a process that has gone yields an empty list.
  std::sort(ports.begin(), ports.end());
  return ports;
}

}  // namespace velmora::testing
