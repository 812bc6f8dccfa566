/*
 * Sends raw bytes to a local port and gathers the whole reply until the server closes or time runs
 * out. It then splits the reply into head, body and status. Header searches the head line by line.
 * HttpRequest builds a minimal request and passes it to HttpExchange.
 */
#include "tests/support/http_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace velmora::testing {
namespace {

using Clock = std::chrono::steady_clock;

bool SameText(std::string_view a, std::string_view b) {
  // Compares lowercased bytes, so header names match in any case. Strings of different lengths
  // never match.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

void Parse(std::string raw, HttpReply* reply) {
  const size_t end = raw.find("\r\n\r\n");
  // Without a blank line, the whole reply becomes the head and the body stays empty.
  reply->head = raw.substr(0, end);
  if (end != std::string::npos) reply->body = raw.substr(end + 4);
  if (reply->head.rfind("HTTP/1.", 0) == 0 && reply->head.size() >= 12) {
    // The three characters at offset 9 are the status, so "HTTP/1.1 404 Not Found" gives 404. A
    // shorter head leaves 0.
    reply->status = std::atoi(reply->head.substr(9, 3).c_str());
  }
}

}  // namespace

std::string HttpReply::Header(std::string_view name) const {
  std::string_view rest = head;
  while (!rest.empty()) {
    const size_t eol = rest.find("\r\n");
    const std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
    const size_t colon = line.find(':');
    // The status line has no colon and is skipped. The first matching line wins.
    if (colon == std::string_view::npos || !SameText(line.substr(0, colon), name)) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    // Leading spaces are dropped; trailing ones are kept.
    return std::string(value);
  }
  return "";
}

HttpReply HttpExchange(uint16_t port, std::string_view request, Timeout timeout) {
  const auto deadline = Clock::now() + timeout;
  HttpReply reply;
  UniqueFd fd = ConnectTcp(port, timeout);
  if (!fd.valid()) return reply;
  reply.connected = true;
  // A server that stops reading must not hold the send up past the time.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  // The timeout split into seconds and microseconds: 2500 ms gives 2 s and 500000 µs.
  const timeval limit{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  // A single send with no retry of a short write. MSG_NOSIGNAL turns a closed peer into an error
  // instead of SIGPIPE.
  if (!request.empty()) ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
  std::string raw;
  char buf[16384];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd.get(), POLLIN, 0};
    // A timed-out or failed poll loops back, and the loop ends once no time is left.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n > 0) {
      raw.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    reply.closed = true;  // end of stream, or a reset
    break;
  }
  Parse(std::move(raw), &reply);
  return reply;
}

HttpReply HttpRequest(uint16_t port, std::string_view method, std::string_view path, Timeout timeout) {
  std::string request(method);
  request.append(" ").append(path).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  return HttpExchange(port, request, timeout);
}

}  // namespace velmora::testing
