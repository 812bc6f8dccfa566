#include "tools/velmora_floor/drainer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkg/base/error_text.h"

namespace velmora::floors {
namespace {

using base::UniqueFd;

// The control socket's tag in the epoll set; receivers are tagged with their
// index.
constexpr uint32_t kControlTag = UINT32_MAX;
// How long the receivers must stay quiet before a count is final. Loopback
// delivers within the send call, so this only guards against a reader that
// has not yet been scheduled.
constexpr int kQuietMs = 50;
constexpr char kReport = 'r';

bool WriteAll(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, void* data, size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::string SystemText(const char* what, int err) { return std::string(what) + ": " + base::ErrorText(err); }

// The child's side. Runs until the control socket closes; never returns.
class Child {
 public:
  Child(int control, int receivers) : control_(control), receivers_(receivers) {}

  [[noreturn]] void Run(int cpu) {
    // A parent killed mid-run must not leave its drainer spinning.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int err = cpu >= 0 ? Pin(cpu) : 0;
    if (err == 0) err = Open();
    if (!WriteAll(control_, &err, sizeof err) || err != 0) ::_exit(1);
    std::vector<uint16_t> ports(sockets_.size());
    for (size_t i = 0; i < sockets_.size(); ++i) ports[i] = ports_[i];
    if (!WriteAll(control_, ports.data(), ports.size() * sizeof(uint16_t))) ::_exit(1);
    Loop();
  }

 private:
  static int Pin(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return ::sched_setaffinity(0, sizeof set, &set) == 0 ? 0 : errno;
  }

  // Opens the receivers and the epoll set; 0 or the errno that stopped it.
  int Open() {
    epoll_ = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_.valid()) return errno;
    if (!Watch(control_, kControlTag)) return errno;
    sockets_.reserve(static_cast<size_t>(receivers_));
    ports_.reserve(static_cast<size_t>(receivers_));
    for (int i = 0; i < receivers_; ++i) {
      UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      if (!fd.valid()) return errno;
      // The load generator asks for the same room, so a reader that falls
      // behind for a moment loses nothing here either.
      const int rcvbuf = 1 << 20;
      ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
      // The load generator has the kernel stamp each arrival, so its
      // lateness leaves out its own delays. The kernel then stamps every
      // datagram on the machine as loopback takes it in, inside the send
      // call; the floor's sends must pay for that as the server's do.
      const int on = 1;
      ::setsockopt(fd.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof addr;
      if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
          ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) < 0) {
        return errno;
      }
      if (!Watch(fd.get(), static_cast<uint32_t>(i))) return errno;
      ports_.push_back(ntohs(addr.sin_port));
      sockets_.push_back(std::move(fd));
    }
    return 0;
  }

  bool Watch(int fd, uint32_t tag) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = tag;
    return ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) == 0;
  }

  [[noreturn]] void Loop() {
    for (;;) {
      bool control = false;
      Wait(-1, &control);
      if (control) Serve();
    }
  }

  // One epoll round: drains every ready receiver; says whether the control
  // socket is readable and returns how many receivers were ready.
  int Wait(int timeoutMs, bool* control) {
    const int n = ::epoll_wait(epoll_.get(), events_, kEvents, timeoutMs);
    if (n < 0 && errno != EINTR) ::_exit(1);
    int ready = 0;
    for (int i = 0; i < n; ++i) {
      if (events_[i].data.u32 == kControlTag) {
        *control = true;
        continue;
      }
      ++ready;
      const int fd = sockets_[events_[i].data.u32].get();
      while (::recv(fd, buf_, sizeof buf_, MSG_DONTWAIT) >= 0) ++received_;
    }
    return ready;
  }

  void Serve() {
    char request = 0;
    const ssize_t n = ::recv(control_, &request, 1, 0);
    if (n < 0 && errno == EINTR) return;
    if (n <= 0 || request != kReport) ::_exit(0);  // the parent is done
    bool control = false;
    while (Wait(kQuietMs, &control) > 0) {
    }
    if (!WriteAll(control_, &received_, sizeof received_)) ::_exit(1);
  }

  static constexpr int kEvents = 512;
  const int control_;
  const int receivers_;
  UniqueFd epoll_;
  std::vector<UniqueFd> sockets_;
  std::vector<uint16_t> ports_;
  epoll_event events_[kEvents];
  uint64_t received_ = 0;
  char buf_[2048];
};

}  // namespace

base::Result<std::unique_ptr<Drainer>> Drainer::Start(int receivers, int cpu) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0)
    return base::Error{SystemText("socketpair", errno)};
  UniqueFd mine(pair[0]), theirs(pair[1]);
  const pid_t pid = ::fork();
  if (pid < 0) return base::Error{SystemText("fork", errno)};
  if (pid == 0) {
    mine.reset();
    // Heap-allocated: its event and read buffers are too big for some stacks.
    auto child = std::make_unique<Child>(theirs.get(), receivers);
    child->Run(cpu);
  }
  theirs.reset();
  auto fail = [&](const std::string& why) -> base::Error {
    mine.reset();
    ::waitpid(pid, nullptr, 0);
    return base::Error{why};
  };
  int err = 0;
  if (!ReadAll(mine.get(), &err, sizeof err)) return fail("the receiving process ended at start");
  if (err != 0) return fail(SystemText("opening the receivers", err));
  std::vector<uint16_t> ports(static_cast<size_t>(receivers));
  if (!ReadAll(mine.get(), ports.data(), ports.size() * sizeof(uint16_t))) {
    return fail("the receiving process ended at start");
  }
  return std::make_unique<Drainer>(Key(), pid, std::move(mine), std::move(ports));
}

Drainer::~Drainer() {
  control_.reset();
  ::waitpid(pid_, nullptr, 0);
}

base::Result<uint64_t> Drainer::Received() {
  uint64_t count = 0;
  if (!WriteAll(control_.get(), &kReport, 1) || !ReadAll(control_.get(), &count, sizeof count)) {
    return base::Error{"the receiving process has gone"};
  }
  return count;
}

}  // namespace velmora::floors
