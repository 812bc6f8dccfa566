// A small HTTP/1.1 client for tests of the status page. It writes exactly
// the bytes it is given, so that malformed requests go out as they are, and
// reads the reply until the server closes the connection: the status page
// closes every connection after its one response.
//
// Thread-safety: pure functions; safe from any thread.
#ifndef VELMORA_TESTS_SUPPORT_HTTP_CLIENT_H_
#define VELMORA_TESTS_SUPPORT_HTTP_CLIENT_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "tests/support/server_process.h"

namespace velmora::testing {

struct HttpReply {
  bool connected = false;
  bool closed = false;  // the server ended the connection within the time allowed
  int status = 0;       // from the status line; 0 when none came
  std::string head;     // the status line and the headers
  std::string body;

  // The value of header `name` (any case), or "" when absent.
  std::string Header(std::string_view name) const;
};

// Connects to 127.0.0.1:`port`, sends `request` in one write and reads until
// the server closes the connection or `timeout` passes.
HttpReply HttpExchange(uint16_t port, std::string_view request, Timeout timeout = kDefaultTimeout);

// "METHOD path HTTP/1.1" with a Host header and "Connection: close", so
// that any server ends the connection after its reply.
HttpReply HttpRequest(uint16_t port, std::string_view method, std::string_view path, Timeout timeout = kDefaultTimeout);

inline HttpReply HttpGet(uint16_t port, std::string_view path, Timeout timeout = kDefaultTimeout) {
  return HttpRequest(port, "GET", path, timeout);
}

}  // namespace velmora::testing

#endif  // VELMORA_TESTS_SUPPORT_HTTP_CLIENT_H_
