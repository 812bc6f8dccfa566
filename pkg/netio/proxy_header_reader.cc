/*
 * Reads from a socket into a fixed buffer until ParseProxyHeader reaches a verdict. It then checks
 * any named source with CheckHeaderSource and returns the header along with bytes read past it.
 * Every read shares one deadline and one endpoint text used to word its errors.
 */
#include "pkg/netio/proxy_header_reader.h"

#include <array>
#include <optional>
#include <string>

#include "pkg/netio/timed_read.h"

namespace velmora::netio {

asio::awaitable<base::Result<ProxyHeaderRead>> ReadProxyHeader(ControlSocket& socket,
                                                               const asio::ip::tcp::endpoint& peer,
                                                               std::chrono::steady_clock::time_point deadline) {
  const std::string endpoints = ReadEndpoints(socket, peer);
  std::array<uint8_t, kMaxProxyHeaderSize> buf;
  size_t n = 0;
  for (;;) {
    // The parser decides before the buffer fills, since no header it accepts
    // is longer than the buffer; this only guards against reading nothing.
    if (n == buf.size()) co_return base::Error{"header longer than " + std::to_string(buf.size()) + " bytes"};
    base::Result<size_t> got =
        co_await ReadSomeBefore(socket, asio::buffer(buf.data() + n, buf.size() - n), deadline, endpoints);
    if (!got) co_return got.error();
    n += got.value();
    // The whole buffer is reparsed after each read, since the parser expects every byte from the
    // start of the connection.
    base::Result<std::optional<ProxyHeader>> parsed = ParseProxyHeader({buf.data(), n});
    if (!parsed) co_return parsed.error();
    if (parsed.value()) {
      const std::optional<asio::ip::tcp::endpoint>& source = parsed.value()->source;
      if (source) {
        // to_v4 holds because the parser only returns IPv4 endpoints.
        base::MaybeError refused = CheckHeaderSource(source->address().to_v4(), peer.address());
        if (refused) co_return *refused;
      }
      const size_t size = parsed.value()->size;
      // Bytes from size up to n belong to the client and are copied out, since buf ends with this
      // call.
      ProxyHeaderRead read{*parsed.value(), std::vector<uint8_t>(buf.begin() + size, buf.begin() + n)};
      co_return read;
    }
  }
}

}  // namespace velmora::netio
