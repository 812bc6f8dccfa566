// A test client that speaks the control protocol the way real clients do:
// raw bytes over a TCP connection to the server, and a UDP socket on which
// the station's datagrams arrive.
//
// ControlClient sends exactly the bytes it is given, each call in one write,
// and reads replies as exact byte counts, so tests state the wire exchange
// byte for byte. UdpReceiver records each datagram with the time it arrived.
//
// Thread-safety: each object is used by one test thread.
#ifndef VELMORA_TESTS_SUPPORT_CLIENT_H_
#define VELMORA_TESTS_SUPPORT_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/server_process.h"

namespace velmora::testing {

using Bytes = std::vector<uint8_t>;

// Wire forms, built by hand rather than by the server's own encoders so that
// a fault there cannot hide itself.
Bytes HelloBytes(uint16_t udpPort);
Bytes SetStationBytes(uint16_t station);
Bytes WelcomeBytes(uint16_t stationCount);
Bytes AnnounceBytes(std::string_view songName);
Bytes InvalidCommandBytes(std::string_view reason);
Bytes Concat(const Bytes& a, const Bytes& b);
std::string Hex(const Bytes& bytes);  // "00 13 88", for failure messages

class ControlClient {
 public:
  // Connects to 127.0.0.1:`port`, retrying while the server starts up.
  explicit ControlClient(uint16_t port, Timeout timeout = kDefaultTimeout);
  // Takes over `connected`, a TCP socket connected elsewhere (an invalid
  // one leaves the client unconnected).
  explicit ControlClient(UniqueFd connected);

  bool connected() const { return fd_.valid(); }
  // This end's address as the server sees it, "127.0.0.1:PORT": the id of the
  // session until HELLO.
  const std::string& address() const { return address_; }

  // Sends `bytes` in one write; false on failure.
  bool Send(const Bytes& bytes);

  // Exactly `n` bytes, or nullopt when the stream ends or `timeout` passes
  // first (the bytes read so far are then lost).
  std::optional<Bytes> Read(size_t n, Timeout timeout = kDefaultTimeout);

  // Waits for the server to close the connection and returns what arrived
  // before the end; nullopt when it is still open after `timeout`.
  std::optional<Bytes> ReadUntilClosed(Timeout timeout = kDefaultTimeout);

  // Closes this end; the server reads end of stream.
  void Close() { fd_.reset(); }

 private:
  UniqueFd fd_;
  std::string address_;
};

struct Datagram {
  Bytes bytes;
  std::chrono::steady_clock::time_point arrived;
};

class UdpReceiver {
 public:
  // Bound to `address` (dotted IPv4) at `port`; port 0: one of the system's
  // choice.
  explicit UdpReceiver(const std::string& address = "127.0.0.1", uint16_t port = 0);
  // The same with `socket`, a UDP socket not yet bound (made in another
  // network namespace, say).
  UdpReceiver(UniqueFd socket, const std::string& address, uint16_t port = 0);

  uint16_t port() const { return port_; }

  // The next datagram, or nullopt when none arrives within `timeout`.
  std::optional<Datagram> Receive(Timeout timeout = kDefaultTimeout);

  // Discards every datagram already queued.
  void Drain();

 private:
  UniqueFd fd_;
  uint16_t port_ = 0;
};

}  // namespace velmora::testing

#endif  // VELMORA_TESTS_SUPPORT_CLIENT_H_
