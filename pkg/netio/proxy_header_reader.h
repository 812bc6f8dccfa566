// ReadProxyHeader: reads the PROXY protocol header (see proxy_header.h) at
// the start of a connection from a trusted load balancer.
//
// It reads in whatever pieces the network delivers until the bytes hold a
// whole header, and may read past it: the client's first command often
// shares the header's segment. Those bytes belong to the client and are
// handed back, to be fed to the connection's CommandReader.
//
// Thread-safety: one read at a time on the socket, from the task that owns
// the connection's reads.
#ifndef VELMORA_PKG_NETIO_PROXY_HEADER_READER_H_
#define VELMORA_PKG_NETIO_PROXY_HEADER_READER_H_

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/netio/proxy_header.h"
#include "pkg/netio/timed_read.h"

namespace velmora::netio {

struct ProxyHeaderRead {
  ProxyHeader header;
  std::vector<uint8_t> rest;  // read beyond the header: the client's bytes
};

// Reads the header from `socket`, a connection accepted from `peer`; every
// read must deliver by `deadline`. Errors: the parser's, a client that `peer`
// may not name (see CheckHeaderSource), or a failed read's worded as
// CommandReader words them ("EOF", "read tcp LOCAL->PEER: i/o timeout", ...).
asio::awaitable<base::Result<ProxyHeaderRead>> ReadProxyHeader(ControlSocket& socket,
                                                               const asio::ip::tcp::endpoint& peer,
                                                               std::chrono::steady_clock::time_point deadline);

}  // namespace velmora::netio

#endif  // VELMORA_PKG_NETIO_PROXY_HEADER_READER_H_
