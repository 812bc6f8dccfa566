// The console is a thread, not a coroutine: standard input may be a regular
// file, which epoll cannot watch, and a blocking read is the one way that
// works for files, pipes and terminals alike.
#include "pkg/server/console.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <cerrno>
#include <future>
#include <string>
#include <string_view>
#include <thread>

#include "pkg/base/unique_fd.h"
#include "pkg/server/console_line.h"
#include "pkg/server/output.h"
#include "pkg/server/task_end.h"

namespace velmora::server {
namespace {

// Writes the listing to `fileName`, created or truncated. Every failure is
// silent: the operator sees whether the file is there.
void WriteListing(const std::string& fileName, std::string_view text) {
  // A name holding a NUL byte names no file; open(2) would see a shorter one.
  if (fileName.find('\0') != std::string::npos) return;
  // Opened without waiting: a FIFO with no reader would otherwise hold the
  // console in open(2) until one came, and no later line, "q" included,
  // would be read. Such a FIFO is one more target that cannot be written.
  base::UniqueFd fd(::open(fileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666));
  if (!fd.valid()) return;
  // Once open, the listing is written as to any file: whole, waiting for
  // room as it must.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return;
  while (!text.empty()) {
    ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Hands "no error" to the bootstrap and waits until it has been taken, as
// every hand-off on a channel does.
void HandQuit(const ErrorChannel& errorChannel, const asio::any_io_executor& executor) {
  std::promise<void> taken;
  asio::co_spawn(
      executor,
      [&]() -> asio::awaitable<void> {
        co_await errorChannel.Send(std::nullopt);
        taken.set_value();
      },
      // Should the hand-off fail, the console still goes on.
      ReportEnd("console", [&taken](const std::string&) { taken.set_value(); }));
  taken.get_future().wait();
}

void Act(const ConsoleCommand& cmd, const ErrorChannel& errorChannel, ChanNet& registry,
         const asio::any_io_executor& executor) {
  switch (cmd.kind) {
    case ConsoleCommand::Kind::kPrint:
      Print(registry.PrintInfo() + "\n");
      break;
    case ConsoleCommand::Kind::kWrite:
      WriteListing(cmd.fileName, registry.PrintInfo() + "\n");
      break;
    case ConsoleCommand::Kind::kQuit:
      HandQuit(errorChannel, executor);
      break;
    case ConsoleCommand::Kind::kIgnore:
      break;
  }
}

}  // namespace

void RunConsole(int inputFd, ErrorChannel errorChannel, ChanNet& registry, asio::any_io_executor executor) {
  std::string buffered;
  size_t start = 0;  // bytes of `buffered` already consumed
  bool atEnd = false;
  for (;;) {
    LineSplit split = SplitConsoleLine(std::string_view(buffered).substr(start), atEnd);
    switch (split.kind) {
      case LineSplit::Kind::kLine:
        Act(ParseConsoleLine(split.line), errorChannel, registry, executor);
        start += split.consumed;
        continue;
      case LineSplit::Kind::kTooLong:
      case LineSplit::Kind::kEnd:
        return;
      case LineSplit::Kind::kNeedMore:
        break;
    }
    buffered.erase(0, start);
    start = 0;
    char chunk[65536];
    ssize_t n = ::read(inputFd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;  // a read error ends the console like end of input
    if (n == 0) atEnd = true;
    buffered.append(chunk, static_cast<size_t>(n));
  }
}

void handleStdin(ErrorChannel errorChannel, ChanNet& registry, asio::any_io_executor executor) {
  std::thread([errorChannel = std::move(errorChannel), &registry, executor = std::move(executor)] {
    // "p FIFO" whose reader has gone must fail silently, not kill the
    // server, whatever the process does with SIGPIPE elsewhere.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    RunConsole(STDIN_FILENO, errorChannel, registry, executor);
  }).detach();
  // Detached on purpose: the thread may sit in a blocking read of standard
  // input for as long as the process lives, and nothing can interrupt that
  // read. The bootstrap ends the process with _exit, which takes the thread
  // with it; joining it instead would keep the server from stopping after
  // "q" until the operator closed standard input.
}

}  // namespace velmora::server
