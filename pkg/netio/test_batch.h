// Test support: a DatagramBatch opened on a test's event loop and installed
// as the calling thread's, for code that sends through ForThisThread(). For
// tests only (it reports through GoogleTest).
//
// Thread-safety: one loop, run on the thread that made it.
#ifndef VELMORA_PKG_NETIO_TEST_BATCH_H_
#define VELMORA_PKG_NETIO_TEST_BATCH_H_

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <memory>
#include <optional>

#include "pkg/netio/datagram_batch.h"

namespace velmora::netio {

class TestBatch {
 public:
  // Must be destroyed before `io`.
  explicit TestBatch(asio::io_context& io, DatagramBatch::Mode mode = DatagramBatch::Mode::kIoUring) {
    auto opened = DatagramBatch::Open(io.get_executor(), mode);
    EXPECT_TRUE(opened.ok()) << opened.error().text;
    batch_ = std::move(opened.value());
    scope_.emplace(*batch_);
  }

  DatagramBatch& operator*() { return *batch_; }
  DatagramBatch* operator->() { return batch_.get(); }

 private:
  std::unique_ptr<DatagramBatch> batch_;
  std::optional<DatagramBatch::ThreadScope> scope_;
};

}  // namespace velmora::netio

#endif  // VELMORA_PKG_NETIO_TEST_BATCH_H_
