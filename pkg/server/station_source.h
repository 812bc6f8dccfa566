// StationSource: where a station's bytes come from, read so that the event
// loop never waits and a source with nothing to give holds no thread.
//
// A regular file (or a directory or a block device: anything whose read
// ends by itself) is read on the shared BlockingPool. Anything else, a FIFO
// or pipe fed by a live source, a character device, may have nothing to read
// for as long as its writer likes: it is read in non-blocking mode and
// waited for on the event loop, so a thousand paused sources cost a thousand
// descriptors in the loop's epoll set and not a thread each, and the
// regular files never queue behind them for the pool's threads.
//
// Thread-safety: used by one task (the station's reader), on the executor it
// was made with.
#ifndef VELMORA_PKG_SERVER_STATION_SOURCE_H_
#define VELMORA_PKG_SERVER_STATION_SOURCE_H_

#include <sys/types.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <optional>
#include <span>

#include "pkg/base/unique_fd.h"

namespace velmora::server {

class StationSource {
 public:
  // Takes `file`, open for reading, and decides how it is read.
  StationSource(base::UniqueFd file, const asio::any_io_executor& executor);
  StationSource(const StationSource&) = delete;
  StationSource& operator=(const StationSource&) = delete;

  // Whether reads wait on the event loop rather than on a pool thread.
  bool waitsOnLoop() const { return stream_.has_value(); }

  // Reads up to `buf.size()` bytes, waiting for them however long it takes:
  // the count read, 0 at end of file, -1 when the read fails.
  asio::awaitable<ssize_t> Read(std::span<uint8_t> buf);

  // Moves back to the start of the file. A failure (a FIFO cannot seek) is
  // ignored: reading goes on from wherever the source stands.
  void Rewind();

 private:
  base::UniqueFd file_;                                   // a source read on the pool
  std::optional<asio::posix::stream_descriptor> stream_;  // a source waited for on the loop
};

}  // namespace velmora::server

#endif  // VELMORA_PKG_SERVER_STATION_SOURCE_H_
