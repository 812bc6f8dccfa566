/*
 * Creates and deletes network namespaces by running the ip program, and makes sockets inside them.
 * RunCommand is the one path for every external command: it gathers the output, waits for the exit
 * and turns any failure into error text. A namespace's name carries this process's id, which lets
 * the first construction in each process sweep namespaces whose process has gone. Ip, Exec and
 * ExecPrefix all address the namespace by that name, and Socket enters it from a short-lived
 * thread.
 */
#include "tests/support/netns.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "tests/support/haproxy.h"

namespace velmora::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kNetnsDir[] = "/var/run/netns/";
constexpr char kPrefix[] = "velmora-";

std::string Joined(const std::vector<std::string>& argv) {
  std::string s;
  // Space-separated, for error texts.
  for (const std::string& a : argv) s += (s.empty() ? "" : " ") + a;
  return s;
}

// Removes namespaces "velmora-PID-..." whose PID no longer runs: left behind
// by a test run that was killed before it could clean up.
void RemoveStaleNamespaces() {
  DIR* dir = ::opendir(kNetnsDir);
  if (dir == nullptr) return;
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name.rfind(kPrefix, 0) != 0) continue;
    // The digits after the prefix: "velmora-4321-server" gives 4321.
    const long pid = std::strtol(name.c_str() + sizeof kPrefix - 1, nullptr, 10);
    // Signal 0 only tests whether the process exists. Only ESRCH counts as gone, so a process that
    // cannot be signalled is kept.
    if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) stale.push_back(name);
  }
  ::closedir(dir);
  // Deleting after the scan leaves the directory unchanged while readdir walks it.
  for (const std::string& name : stale) RunCommand({IpProgram(), "netns", "del", name});
}

}  // namespace

bool RunCommand(const std::vector<std::string>& argv, std::string* error) {
  ServerOptions options;
  options.binary = argv.front();
  options.args.assign(argv.begin() + 1, argv.end());
  options.stdin_mode = StdinMode::kDevNull;
  std::optional<std::string> output;
  std::optional<int> status;
  try {
    ServerProcess process(std::move(options));
    output = process.ReadToEnd();
    status = process.WaitExit();
  } catch (const std::exception& e) {
    if (error) *error = Joined(argv) + ": " + e.what();
    return false;
  }
  // An empty status means the command did not end, and is reported as such.
  if (status == 0) return true;
  if (error) {
    *error = Joined(argv) + ": " + (status ? "exit status " + std::to_string(*status) : "did not end");
    if (output && !output->empty()) *error += ": " + *output;
  }
  return false;
}

std::string IpProgram() { return FindProgram("ip"); }

NetNamespace::NetNamespace(const std::string& role) : name_(kPrefix + std::to_string(::getpid()) + "-" + role) {
  if (IpProgram().empty()) {
    error_ = "the ip program is not installed";
    return;
  }
  static std::once_flag swept;
  // The sweep runs once per process, at the first namespace made.
  std::call_once(swept, RemoveStaleNamespaces);
  if (::access((kNetnsDir + name_).c_str(), F_OK) == 0) {
    RunCommand({IpProgram(), "netns", "del", name_});  // one of ours that outlived its test
  }
  if (!RunCommand({IpProgram(), "netns", "add", name_}, &error_)) return;
  // Set before the loopback step, so the destructor deletes the namespace even if that step fails.
  created_ = true;
  ok_ = Ip({"link", "set", "lo", "up"});
}

NetNamespace::~NetNamespace() {
  if (created_) RunCommand({IpProgram(), "netns", "del", name_});
}

bool NetNamespace::Ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {IpProgram(), "-n", name_};
  argv.insert(argv.end(), args.begin(), args.end());
  // Cleared first, so that it is empty after success.
  error_.clear();
  return RunCommand(argv, &error_);
}

bool NetNamespace::Exec(const std::vector<std::string>& argv) {
  std::vector<std::string> full = ExecPrefix();
  full.insert(full.end(), argv.begin(), argv.end());
  error_.clear();
  return RunCommand(full, &error_);
}

std::vector<std::string> NetNamespace::ExecPrefix() const { return {IpProgram(), "netns", "exec", name_}; }

UniqueFd NetNamespace::Socket(int type) const {
  // A socket belongs for good to the namespace it was made in, so a thread
  // of our own enters the namespace, makes it and ends.
  UniqueFd socket;
  // The thread is joined before returning, so its reference to socket stays valid. The calling
  // thread's namespace never changes.
  std::thread([&] {
    UniqueFd ns(::open((kNetnsDir + name_).c_str(), O_RDONLY | O_CLOEXEC));
    // Any failure leaves socket invalid.
    if (!ns.valid() || ::setns(ns.get(), CLONE_NEWNET) != 0) return;
    socket = UniqueFd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  }).join();
  return socket;
}

UniqueFd NetNamespace::Connect(const std::string& address, uint16_t port, Timeout timeout) const {
  const auto deadline = Clock::now() + timeout;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // Only dotted IPv4 text is accepted; anything else returns an invalid descriptor at once.
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) return UniqueFd();
  for (;;) {
    // A fresh socket for every attempt. Retries come every 50 ms until the deadline.
    UniqueFd fd = Socket(SOCK_STREAM);
    if (!fd.valid()) return fd;
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (Clock::now() >= deadline) return UniqueFd();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool Link(NetNamespace& a, const std::string& aDev, const std::string& aCidr, NetNamespace& b, const std::string& bDev,
          const std::string& bCidr, std::string* error) {
  // Steps run in order and stop at the first failure. The pair is made from a with its peer placed
  // in b, so b only sets the address and brings it up.
  const bool linked = a.Ip({"link", "add", aDev, "type", "veth", "peer", "name", bDev, "netns", b.name()}) &&
                      a.Ip({"addr", "add", aCidr, "dev", aDev}) && a.Ip({"link", "set", aDev, "up"}) &&
                      b.Ip({"addr", "add", bCidr, "dev", bDev}) && b.Ip({"link", "set", bDev, "up"});
  // Each Ip clears its namespace's error and sets it on failure. So if a has an error, a's step
  // failed; otherwise it was b's.
  if (!linked && error) *error = !a.error().empty() ? a.error() : b.error();
  return linked;
}

}  // namespace velmora::testing
