/*
 * Runs three tiny coroutines under ReportEnd, each on its own io_context, and checks what reaches
 * standard error and the follow-up: nothing for a return, the exception's text for a
 * std::runtime_error, and the fallback text for a thrown int.
 */
#include "pkg/server/task_end.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "pkg/base/unique_fd.h"

namespace velmora::server {
namespace {

// Standard error goes to a pipe while it lives; Take() returns what came.
class CapturedStderr {
 public:
  CapturedStderr() {
    int fds[2];
    // Non-blocking, so Take() stops once the pipe is empty even though descriptor 2 still holds
    // the write end open.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    read_ = base::UniqueFd(fds[0]);
    base::UniqueFd write(fds[1]);
    // The old standard error is duplicated before dup2 replaces it, so the destructor can put it
    // back.
    saved_ = base::UniqueFd(::dup(STDERR_FILENO));
    ::dup2(write.get(), STDERR_FILENO);
  }
  ~CapturedStderr() { ::dup2(saved_.get(), STDERR_FILENO); }
  std::string Take() {
    std::string out;
    char buf[4096];
    // An empty non-blocking pipe makes read return -1, which ends the loop just as end of file
    // would.
    for (ssize_t n; (n = ::read(read_.get(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  base::UniqueFd read_, saved_;
};

struct EndCase {
  const char* name;
  std::function<asio::awaitable<void>()> task;
  std::string report;                 // on standard error
  std::optional<std::string> passed;  // to the follow-up
};

asio::awaitable<void> Returns() { co_return; }
asio::awaitable<void> Throws() {
  co_await Returns();
  throw std::runtime_error("the disk is on fire");
}
asio::awaitable<void> ThrowsSomethingElse() {
  co_await Returns();
  throw 42;
}

TEST(ReportEndTest, AnUnexpectedEndIsReportedAndPassedOnAReturnIsNot) {
  const std::vector<EndCase> cases = {
      {"returns", Returns, "", std::nullopt},
      {"throws", Throws, "velmora: unexpected failure in station reader: the disk is on fire\n", "the disk is on fire"},
      {"throws a non-exception", ThrowsSomethingElse,
       "velmora: unexpected failure in station reader: unknown exception\n", "unknown exception"},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    std::optional<std::string> passed;
    std::string reported;
    {
      CapturedStderr err;
      // co_spawn only queues the task; both the task and ReportEnd run inside io.run(), so the
      // capture must stay in place until run returns.
      asio::co_spawn(io, c.task(), ReportEnd("station reader", [&](const std::string& what) { passed = what; }));
      io.run();
      reported = err.Take();
    }
    EXPECT_EQ(reported, c.report);
    EXPECT_EQ(passed, c.passed);
  }
}

}  // namespace
}  // namespace velmora::server
