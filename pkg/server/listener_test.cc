#include "pkg/server/listener.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "pkg/server/channet.h"

namespace velmora::server {
namespace {

using asio::ip::tcp;
using std::chrono::milliseconds;

// Spawns a task that records the first thing handed to `errorChannel` in
// `got`, then stops `io`.
void StopOnFirstError(asio::io_context& io, ErrorChannel& errorChannel, std::optional<base::MaybeError>& got) {
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::optional<base::MaybeError> v = co_await errorChannel.Receive();
        got = v.value_or(base::MaybeError{});
        io.stop();
      },
      asio::detached);
}

// Runs the listener on `port` and returns what it hands to errorChannel
// within `wait`, if anything.
std::optional<base::MaybeError> ListenerResult(int64_t port, milliseconds wait) {
  auto registry = NewChanNet();
  asio::io_context io;
  ErrorChannel errorChannel;
  std::optional<base::MaybeError> got;
  asio::co_spawn(io, runControlServer(port, errorChannel, *registry, {}, io.get_executor()), asio::detached);
  StopOnFirstError(io, errorChannel, got);
  io.run_for(wait);
  return got;
}

TEST(ControlListenerTest, ReportsPortsItCannotListenOn) {
  asio::io_context io;
  tcp::acceptor holder(io, {asio::ip::address_v4::any(), 0});
  const int64_t busy = holder.local_endpoint().port();
  struct Case {
    int64_t port;
    std::string error;
  };
  const std::vector<Case> cases = {
      {busy, "error starting tcp server: listen tcp4 :" + std::to_string(busy) + ": bind: address already in use"},
      {65536, "error starting tcp server: listen tcp4 :65536: address 65536: invalid port"},
      {70000, "error starting tcp server: listen tcp4 :70000: address 70000: invalid port"},
      {-1, "error starting tcp server: listen tcp4 :-1: address -1: invalid port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    std::optional<base::MaybeError> got = ListenerResult(c.port, milliseconds(5000));
    ASSERT_TRUE(got.has_value()) << "nothing reported";
    ASSERT_TRUE(got->has_value()) << "reported no error";
    EXPECT_EQ((*got)->text, c.error);
  }
}

// A listener that ends by an exception (here: cancelled, so that its next
// co_await throws) must stop the server with a message rather than leave it
// running with nobody accepting.
TEST(ControlListenerTest, AnUnexpectedEndStopsTheServerWithAMessage) {
  auto registry = NewChanNet();
  asio::io_context io;
  ErrorChannel errorChannel;
  asio::cancellation_signal cancel;
  asio::co_spawn(io, runControlServer(0, errorChannel, *registry, {}, io.get_executor()),
                 asio::bind_cancellation_slot(cancel.slot(), ControlServerEnd(errorChannel, io.get_executor())));
  std::optional<base::MaybeError> got;
  StopOnFirstError(io, errorChannel, got);
  io.run_for(milliseconds(100));  // listening by now
  cancel.emit(asio::cancellation_type::terminal);
  io.run_for(milliseconds(10000));
  ASSERT_TRUE(got.has_value()) << "the listener ended without a word to errorChannel";
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->text.rfind("error running tcp server: ", 0), 0u) << (*got)->text;
}

TEST(ControlListenerTest, PortZeroListens) { EXPECT_FALSE(ListenerResult(0, milliseconds(300)).has_value()); }

int IntOption(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &len), 0);
  return value;
}

TEST(ControlListenerTest, ConfiguresAcceptedConnections) {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  message::ControlSocket conn(io);
  acceptor.accept(conn);
  ConfigureControlConnection(conn);
  const int fd = conn.native_handle();
  EXPECT_NE(IntOption(fd, IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_NE(IntOption(fd, SOL_SOCKET, SO_KEEPALIVE), 0);
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 15);
}

// Sends standard output into a pipe for the life of the object.
class CapturedStdout {
 public:
  CapturedStdout() {
    EXPECT_EQ(::pipe2(fds_, O_NONBLOCK), 0);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fds_[1], STDOUT_FILENO);
  }
  ~CapturedStdout() {
    Restore();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  void Restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  // Everything printed so far and not yet taken.
  std::string Take() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// With every file descriptor in use, accept fails for as long as the
// connection waits in the backlog. The listener must then back off rather
// than spin, and take the connection once descriptors are free again.
TEST(ControlListenerTest, BacksOffWhileAcceptFails) {
  uint16_t port;
  {
    asio::io_context io;
    tcp::acceptor probe(io, {asio::ip::address_v4::any(), 0});
    port = probe.local_endpoint().port();
  }
  auto registry = NewChanNet();
  asio::io_context io;
  ErrorChannel errorChannel;
  asio::co_spawn(io, runControlServer(port, errorChannel, *registry, {}, io.get_executor()), asio::detached);
  io.run_for(milliseconds(50));  // now listening
  tcp::socket client(io);
  client.open(tcp::v4());

  CapturedStdout out;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // A new descriptor takes the lowest free number; a limit of that number
  // makes every new one fail.
  const int lowest_free = ::dup(STDIN_FILENO);
  ::close(lowest_free);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  client.connect({asio::ip::address_v4::loopback(), port});
  io.run_for(milliseconds(1500));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  std::string failing = out.Take();
  io.run_for(milliseconds(1500));  // the pause is at most 1 s
  std::string after = out.Take();
  out.Restore();

  // Pauses of 5, 10, 20, ... ms allow about 9 attempts in 1.5 s; retrying at
  // once would make thousands.
  const size_t failures = CountOf(
      failing, "error accepting connection: accept tcp 0.0.0.0:" + std::to_string(port) + ": too many open files\n");
  EXPECT_GE(failures, 3u) << failing;
  EXPECT_LE(failures, 20u) << failing;
  EXPECT_EQ(CountOf(failing, "\n"), failures) << failing;
  EXPECT_EQ(CountOf(after, "new client connected; expecting HELLO\n"), 1u) << after;
}

}  // namespace
}  // namespace velmora::server
