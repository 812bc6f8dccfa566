#include "pkg/server/station_source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <system_error>
#include <utility>

#include "pkg/channel/blocking_pool.h"

namespace velmora::server {
namespace {

// Whether a read of `fd` ends by itself however long the storage takes:
// regular files, directories (whose reads fail at once) and block devices.
// Everything else reads only what a writer or a device hands it.
bool ReadEndsByItself(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return true;  // the read will fail likewise, at once
  return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISBLK(st.st_mode);
}

}  // namespace

StationSource::StationSource(base::UniqueFd file, const asio::any_io_executor& executor) {
  if (ReadEndsByItself(file.get())) {
    file_ = std::move(file);
    return;
  }
  stream_.emplace(executor, file.release());
  std::error_code ignored;
  // Set on this opening of the source only: the server opened it itself.
  stream_->non_blocking(true, ignored);
}

asio::awaitable<ssize_t> StationSource::Read(std::span<uint8_t> buf) {
  if (!stream_) {
    auto read = [fd = file_.get(), buf] {
      ssize_t got;
      do {
        got = ::read(fd, buf.data(), buf.size());
      } while (got < 0 && errno == EINTR);
      return got;
    };
    co_return co_await channel::BlockingPool::Shared().Run(read);
  }
  // Reads what is there, or waits on the loop until something is (or the
  // last writer has gone: end of file).
  auto [ec, got] = co_await stream_->async_read_some(asio::buffer(buf.data(), buf.size()),
                                                     asio::experimental::as_tuple(asio::use_awaitable));
  if (!ec) co_return static_cast<ssize_t>(got);
  if (ec == asio::error::eof) co_return 0;
  co_return -1;
}

void StationSource::Rewind() {
  const int fd = stream_ ? stream_->native_handle() : file_.get();
  (void)::lseek(fd, 0, SEEK_SET);
}

}  // namespace velmora::server
