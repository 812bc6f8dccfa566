// Helpers for end-to-end tests that run the real server binary.
//
// ServerProcess starts velmora_server as a child process in a chosen working
// directory, with its standard output on a pipe that a background thread
// drains at once (so the server never blocks on a full pipe, however long a
// test leaves its log unread) and splits into lines. A test can pause that
// thread to leave the pipe unread, as a stalled terminal or program would. Standard input is a pipe
// the test writes to and closes, or /dev/null, or a file. Standard error is
// the test's own, so sanitizer reports from the server land in the test log.
// The destructor kills a server that is still running.
//
// TempDir is a fresh directory for a test's files, removed with everything in
// it on destruction.
//
// Thread-safety: a ServerProcess or TempDir is used by one test thread at a
// time. FreeTcpPort and ConnectTcp may be called from any thread.
#ifndef VELMORA_TESTS_SUPPORT_SERVER_PROCESS_H_
#define VELMORA_TESTS_SUPPORT_SERVER_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/base/unique_fd.h"

namespace velmora::testing {

using base::UniqueFd;
using Timeout = std::chrono::milliseconds;

// Generous enough for a busy 2-core machine under ThreadSanitizer.
inline constexpr Timeout kDefaultTimeout = std::chrono::seconds(20);

enum class StdinMode {
  kPipe,     // a pipe: WriteStdin, CloseStdin
  kDevNull,  // /dev/null: at end of input from the start
  kFile,     // the file ServerOptions::stdin_file
};

struct ServerOptions {
  std::vector<std::string> args;  // the arguments after the program name
  std::string workdir;            // the server's working directory; empty: the test's
  StdinMode stdin_mode = StdinMode::kPipe;
  std::string stdin_file;  // for kFile; relative to the test's directory
  std::string binary = VELMORA_SERVER_BINARY;
  // The capacity of the standard output pipe in bytes (at least a page);
  // 0: the system's default.
  int output_pipe_size = 0;
  // "NAME=VALUE" entries added to the test's own environment (replacing
  // entries of the same name).
  std::vector<std::string> env;
};

class ServerProcess {
 public:
  // Starts the server. Throws std::system_error when it cannot be started.
  explicit ServerProcess(ServerOptions options);
  ServerProcess(std::vector<std::string> args, std::string workdir = {});
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  // Kills the server (SIGKILL) if it is still running, and reaps it.
  ~ServerProcess();

  pid_t pid() const { return pid_; }

  // Writes `text` to the server's standard input (kPipe only). False once the
  // server has stopped reading or CloseStdin was called.
  bool WriteStdin(std::string_view text);
  // Closes the server's standard input: it reads end of input.
  void CloseStdin();

  // The next line of standard output, without its "\n", waiting at most
  // `timeout`; nullopt on timeout, or when output has ended. A last line
  // without "\n" is returned once output ends.
  std::optional<std::string> NextLine(Timeout timeout = kDefaultTimeout);
  // Reads lines until one satisfies `match` and returns it; the lines before
  // it are consumed too. nullopt on timeout or at the end of output.
  std::optional<std::string> WaitForLine(const std::function<bool(const std::string&)>& match,
                                         Timeout timeout = kDefaultTimeout);
  // The same, for the first line that contains `text`.
  std::optional<std::string> WaitForLine(std::string_view text, Timeout timeout = kDefaultTimeout);
  // Waits until standard output ends and returns all of it not yet consumed,
  // byte for byte; nullopt when it has not ended within `timeout`.
  std::optional<std::string> ReadToEnd(Timeout timeout = kDefaultTimeout);
  // Every complete line the server has printed so far, consumed or not; for
  // failure messages.
  std::string Transcript();

  // Stops reading standard output after the read under way, if any: the
  // pipe then fills up and the server's writes to it block.
  void PauseOutput();
  // Reads standard output again.
  void ResumeOutput();

  // Waits for the server to end: its exit status, 128 + the signal number
  // when a signal ended it, or nullopt when it still runs after `timeout`.
  std::optional<int> WaitExit(Timeout timeout = kDefaultTimeout);
  // Whether the server is still running (reaps it if not).
  bool Running();
  // Sends `sig` to the server, if it still runs.
  void Kill(int sig);

 private:
  void DrainOutput(int fd);

  pid_t pid_ = -1;
  std::optional<int> status_;  // set once reaped
  UniqueFd stdin_;             // our end of the stdin pipe, if any

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;     // complete lines not yet consumed
  std::string partial_;               // bytes after the last "\n"
  std::vector<std::string> printed_;  // every complete line
  bool ended_ = false;                // standard output reached its end
  bool paused_ = false;               // PauseOutput is in force
  std::thread reader_;
};

// A TCP port that was free a moment ago, from below the ephemeral range.
uint16_t FreeTcpPort();

// Connects to 127.0.0.1:`port`, retrying until a server accepts or `timeout`
// passes; an invalid fd on timeout.
UniqueFd ConnectTcp(uint16_t port, Timeout timeout = kDefaultTimeout);

class TempDir {
 public:
  TempDir();  // a fresh directory under $TMPDIR, or /tmp
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();  // removes it and everything in it

  const std::string& path() const { return path_; }
  // path() + "/" + rel.
  std::string Path(std::string_view rel) const;
  // Creates file `rel` holding `contents`, and any missing parent
  // directories; returns its full path.
  std::string WriteFile(std::string_view rel, std::string_view contents = {});
  // Creates directory `rel` and any missing parents; returns its full path.
  std::string MakeDir(std::string_view rel);
  // Creates a symbolic link `rel` pointing at `target` (taken as is, so it
  // may be relative or missing); returns its full path.
  std::string Symlink(std::string_view target, std::string_view rel);

 private:
  std::string path_;
};

}  // namespace velmora::testing

#endif  // VELMORA_TESTS_SUPPORT_SERVER_PROCESS_H_
