/*
 * Starts a server binary as a child with posix_spawn and gives a test line-by-line access to its
 * standard output, along with helpers for free TCP ports, loopback connections and scratch
 * directories. The constructor wires up the pipes, the signal state and a merged environment, then
 * hands the read end of the output pipe to a reader thread running DrainOutput. That thread and
 * the test thread share lines_, partial_, printed_, ended_ and paused_ under mu_, and cv_ wakes
 * whichever side is waiting. NextLine, WaitForLine and ReadToEnd consume from that shared queue,
 * while WaitExit reaps the child once and caches its status for Running and Kill.
 */
#include "tests/support/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

extern char** environ;

namespace velmora::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Takes the error number as an argument because callers such as posix_spawn return it rather than
// setting errno.
[[noreturn]] void ThrowErrno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

// Both ends of a new pipe, closed on exec.
std::pair<UniqueFd, UniqueFd> MakePipe() {
  int fds[2];
  // O_CLOEXEC keeps these ends out of any exec'd image; the dup2 onto descriptor 0 or 1 in the
  // child yields a copy without the flag, so the server still gets the end it needs.
  if (::pipe2(fds, O_CLOEXEC) != 0) ThrowErrno(errno, "pipe2");
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The child's file actions, released on every path.
class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&fa_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

// Owns spawn attributes in the same way, so an exception between init and spawn still destroys
// them.
class SpawnAttr {
 public:
  SpawnAttr() { ::posix_spawnattr_init(&attr_); }
  ~SpawnAttr() { ::posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// Follows the shell's convention: a normal exit gives its code and a signal gives 128 plus its
// number, so SIGKILL (9) yields 137; any other status, such as a stop, gives -1.
int DecodeStatus(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

}  // namespace

namespace {
// Builds options from the positional form; every other field keeps its default, including a stdin
// pipe and the default binary.
ServerOptions WithArgs(std::vector<std::string> args, std::string workdir) {
  ServerOptions options;
  options.args = std::move(args);
  options.workdir = std::move(workdir);
  return options;
}
}  // namespace

ServerProcess::ServerProcess(std::vector<std::string> args, std::string workdir)
    : ServerProcess(WithArgs(std::move(args), std::move(workdir))) {}

ServerProcess::ServerProcess(ServerOptions options) {
  // A write to the stdin pipe of a server that has ended must fail with
  // EPIPE, not kill the test.
  static std::once_flag ignore_sigpipe;
  // call_once makes this process-wide disposition change happen once, however many servers are
  // started and from whichever thread.
  std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });

  FileActions actions;
  // Holds the child's read end only until the constructor returns; once our copy is closed, the
  // server sees end of input as soon as stdin_ is closed.
  UniqueFd child_stdin;
  switch (options.stdin_mode) {
    case StdinMode::kPipe: {
      auto [read_end, write_end] = MakePipe();
      child_stdin = std::move(read_end);
      stdin_ = std::move(write_end);
      ::posix_spawn_file_actions_adddup2(actions.get(), child_stdin.get(), STDIN_FILENO);
      break;
    }
    case StdinMode::kDevNull:
      ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
      break;
    case StdinMode::kFile:
      ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, options.stdin_file.c_str(), O_RDONLY, 0);
      break;
  }
  auto [out_read, out_write] = MakePipe();
  // The capacity is set before the spawn, so the server's first writes already meet it; zero or a
  // negative value leaves the system default.
  if (options.output_pipe_size > 0 && ::fcntl(out_write.get(), F_SETPIPE_SZ, options.output_pipe_size) < 0) {
    ThrowErrno(errno, "F_SETPIPE_SZ");
  }
  ::posix_spawn_file_actions_adddup2(actions.get(), out_write.get(), STDOUT_FILENO);
  // Added after the stdin open because file actions run in order, so stdin_file is opened relative
  // to the test's directory and only then does the child move into workdir.
  if (!options.workdir.empty()) ::posix_spawn_file_actions_addchdir_np(actions.get(), options.workdir.c_str());

  // The server starts as from a shell: default SIGPIPE (this process ignores
  // it), nothing blocked.
  SpawnAttr attr;
  sigset_t sigs;
  sigemptyset(&sigs);
  ::posix_spawnattr_setsigmask(attr.get(), &sigs);
  // The same set, now holding SIGPIPE, is reused for the defaults: an ignored disposition survives
  // exec, so without this the server would inherit this process's SIG_IGN.
  sigaddset(&sigs, SIGPIPE);
  ::posix_spawnattr_setsigdefault(attr.get(), &sigs);
  ::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // argv and envp point into strings that outlive the posix_spawn call, and the new image receives
  // its own copies.
  std::vector<char*> argv;
  argv.push_back(options.binary.data());
  for (std::string& a : options.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The test's entries come first, then every inherited entry whose name none of them sets; for
  // options.env {"LANG=C"} and an environment of "LANG=en_US.UTF-8" and "TZ=UTC", the result is
  // "LANG=C", "TZ=UTC".
  std::vector<std::string> env = options.env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // An entry without "=" keeps its whole text as the name; matching on the name plus "=" stops
    // "LANG=C" from replacing an inherited LANGUAGE.
    const std::string_view name = entry.substr(0, entry.find('='));
    const bool replaced = std::any_of(options.env.begin(), options.env.end(), [&](const std::string& mine) {
      return mine.compare(0, name.size() + 1, std::string(name) + "=") == 0;
    });
    if (!replaced) env.emplace_back(entry);
  }
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int err = ::posix_spawn(&pid_, options.binary.c_str(), actions.get(), attr.get(), argv.data(), envp.data());
  // On failure no reader thread exists yet, and the pipe ends are closed by their owners as the
  // exception propagates.
  if (err != 0) ThrowErrno(err, "posix_spawn " + options.binary);

  // Only the child keeps its ends; with ours closed, the output pipe ends
  // exactly when the server (and anything it shares the pipe with) is gone.
  reader_ = std::thread([this, fd = std::move(out_read)] { DrainOutput(fd.get()); });
}

// ResumeOutput comes first because a reader waiting on paused_ would never reach end of output,
// and the join below would never return; closing stdin lets a server that exits on end of input
// stop before the kill.
ServerProcess::~ServerProcess() {
  ResumeOutput();
  stdin_.reset();
  if (Running()) {
    Kill(SIGKILL);
    // SIGKILL cannot be caught, so this wait only reaps; Running has already reaped a server that
    // had exited.
    WaitExit(std::chrono::hours(1));
  }
  // The reader returns once every holder of the output pipe's write end has closed it.
  reader_.join();
}

void ServerProcess::DrainOutput(int fd) {
  // Reads up to 64 KiB at a time; bytes after the last newline carry over in partial_ to the next
  // read.
  char buf[65536];
  for (;;) {
    {
      std::unique_lock lock(mu_);
      // The pause is checked before each read, so a PauseOutput during a blocked read takes effect
      // only once that read returns.
      cv_.wait(lock, [&] { return !paused_; });
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lock(mu_);
    // Zero means every write end is closed; a read error is handled the same way, so waiters are
    // woken instead of left waiting.
    if (n <= 0) {
      ended_ = true;
      cv_.notify_all();
      return;
    }
    partial_.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    // For partial_ "ab\ncd\n", "ab" and "cd" are queued and start ends at 6, leaving partial_
    // empty; for "ab\ncd", only "ab" is queued and "cd" waits for the next read.
    for (size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines_.push_back(partial_.substr(start, nl - start));
      // printed_ keeps its own copy because lines_ loses lines as they are consumed.
      printed_.push_back(lines_.back());
    }
    partial_.erase(0, start);
    cv_.notify_all();
  }
}

bool ServerProcess::WriteStdin(std::string_view text) {
  // Loops because write may accept only part of text; with no pipe (kDevNull, kFile or after
  // CloseStdin), it returns false without writing.
  while (stdin_.valid() && !text.empty()) {
    ssize_t n = ::write(stdin_.get(), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  // With a valid pipe, an empty text returns true without a write.
  return stdin_.valid();
}

void ServerProcess::CloseStdin() { stdin_.reset(); }

void ServerProcess::PauseOutput() {
  std::lock_guard lock(mu_);
  paused_ = true;
}

void ServerProcess::ResumeOutput() {
  std::lock_guard lock(mu_);
  paused_ = false;
  cv_.notify_all();
}

std::optional<std::string> ServerProcess::NextLine(Timeout timeout) {
  std::unique_lock lock(mu_);
  // Queued lines are taken even with a zero timeout, because wait_for checks the predicate before
  // waiting.
  cv_.wait_for(lock, timeout, [&] { return !lines_.empty() || ended_; });
  if (!lines_.empty()) {
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }
  // exchange empties partial_, so the unterminated last line is handed out once and later calls
  // return nullopt.
  if (ended_ && !partial_.empty()) return std::exchange(partial_, {});
  return std::nullopt;
}

std::optional<std::string> ServerProcess::WaitForLine(const std::function<bool(const std::string&)>& match,
                                                      Timeout timeout) {
  // One deadline covers all lines, so skipped lines count against timeout instead of each getting
  // a fresh one.
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<Timeout>(deadline - Clock::now());
    // Clamped at zero once the deadline has passed, so lines already queued are still checked
    // without waiting.
    std::optional<std::string> line = NextLine(std::max(left, Timeout(0)));
    if (!line || match(*line)) return line;
  }
}

std::optional<std::string> ServerProcess::WaitForLine(std::string_view text, Timeout timeout) {
  return WaitForLine([text](const std::string& line) { return line.find(text) != std::string::npos; }, timeout);
}

// Restores the newline each queued line lost, so the result matches the bytes written, minus lines
// already taken by NextLine or WaitForLine.
std::optional<std::string> ServerProcess::ReadToEnd(Timeout timeout) {
  std::unique_lock lock(mu_);
  // On timeout nothing is consumed, and a later call can still read everything.
  if (!cv_.wait_for(lock, timeout, [&] { return ended_; })) return std::nullopt;
  std::string out;
  for (const std::string& line : lines_) out += line + "\n";
  lines_.clear();
  out += std::exchange(partial_, {});
  return out;
}

std::string ServerProcess::Transcript() {
  std::lock_guard lock(mu_);
  std::string out;
  for (const std::string& line : printed_) out += line + "\n";
  // Includes the unterminated tail without consuming it.
  return out + partial_;
}

std::optional<int> ServerProcess::WaitExit(Timeout timeout) {
  const auto deadline = Clock::now() + timeout;
  // Once status_ is set it is returned from then on, so a reaped pid, which the system may reuse,
  // is never waited on or signalled again.
  while (!status_) {
    int wstatus = 0;
    // With WNOHANG, waitpid returns 0 while the child runs; polling every 5 ms honours the
    // deadline without a blocking wait.
    pid_t r = ::waitpid(pid_, &wstatus, WNOHANG);
    if (r == pid_) {
      status_ = DecodeStatus(wstatus);
    } else if (r < 0 && errno != EINTR) {
      status_ = -1;  // not our child any more: nothing to wait for
    } else if (Clock::now() >= deadline) {
      return std::nullopt;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return status_;
}

// A zero timeout makes one waitpid check, and nullopt means the server still runs.
bool ServerProcess::Running() { return !WaitExit(Timeout(0)); }

void ServerProcess::Kill(int sig) {
  if (Running()) ::kill(pid_, sig);
}

namespace {

// The first port of the kernel's ephemeral range; ports below it are never
// handed out implicitly, so no test's outgoing connection can take one.
uint16_t EphemeralRangeStart() {
  // Stays 0 when the file is missing or unparsable, which makes FreeTcpPort fall back to a
  // kernel-chosen port.
  unsigned low = 0;
  unsigned high = 0;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%u %u", &low, &high) != 2) low = 0;
    std::fclose(f);
  }
  // Clamped so that an out-of-range value cannot wrap when narrowed to 16 bits.
  return static_cast<uint16_t>(std::min(low, 65535u));
}

// A TCP socket bound to `port` on every address, or an invalid fd when the
// port is taken.
UniqueFd BoundTcp(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) ThrowErrno(errno, "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  // Any bind failure gives the invalid fd, and the caller moves on to another candidate.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
  return fd;
}

}  // namespace

// A port the kernel picked for port 0 lies in the ephemeral range, where the
// thousands of client connections other tests open at the same time can take
// it before the server binds it. So ports come from below that range, from a
// start that differs per process, so that test processes running side by
// side walk different stretches.
uint16_t FreeTcpPort() {
  constexpr uint32_t kLowest = 10000;
  const uint32_t top = EphemeralRangeStart();
  // Requires at least 1000 ports between 10000 and the range start; with a range starting at
  // 32768, candidates run from 10000 to 32767.
  if (top > kLowest + 1000) {
    // Seeded from the pid and the clock so separate processes start at different points; the
    // atomic lets threads share the walk without drawing the same counter value.
    static std::atomic<uint32_t> next{static_cast<uint32_t>(::getpid()) * 7919u +
                                      static_cast<uint32_t>(Clock::now().time_since_epoch().count())};
    for (int tries = 0; tries < 2000; ++tries) {
      // With top 32768, the counter value 50000 gives 10000 + 50000 % 22768 = 14464.
      const auto port = static_cast<uint16_t>(kLowest + next.fetch_add(1) % (top - kLowest));
      // The probe socket closes on return, so the port is only known to have been free at that
      // moment.
      if (BoundTcp(port).valid()) return port;
    }
  }
  // Reached when the range is unknown or too low, or when all 2000 probes failed; port 0 lets the
  // kernel choose, and getsockname reports its choice.
  UniqueFd fd = BoundTcp(0);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (!fd.valid() || ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ThrowErrno(errno, "bind to a free port");
  }
  return ntohs(addr.sin_port);
}

UniqueFd ConnectTcp(uint16_t port, Timeout timeout) {
  const auto deadline = Clock::now() + timeout;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (;;) {
    // A new socket each try, because the state of a socket after a failed connect is unspecified.
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) ThrowErrno(errno, "socket");
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    // Checked after the attempt, so even a zero timeout tries once.
    if (Clock::now() >= deadline) return UniqueFd();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TempDir::TempDir() {
  // An empty TMPDIR counts as unset.
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/velmora-test-XXXXXX";
  // mkdtemp replaces the XXXXXX in place and creates the directory with mode 0700.
  if (::mkdtemp(tmpl.data()) == nullptr) ThrowErrno(errno, "mkdtemp " + tmpl);
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps a removal failure from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

// No normalisation: rel is appended exactly as given.
std::string TempDir::Path(std::string_view rel) const { return path_ + "/" + std::string(rel); }

std::string TempDir::WriteFile(std::string_view rel, std::string_view contents) {
  std::string path = Path(rel);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // O_TRUNC lets a second call with the same name replace the contents; 0644 is still reduced by
  // the umask.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) ThrowErrno(errno, "create " + path);
  // Loops because write may store only part of the buffer.
  while (!contents.empty()) {
    ssize_t n = ::write(fd.get(), contents.data(), contents.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ThrowErrno(errno, "write " + path);
    contents.remove_prefix(static_cast<size_t>(n));
  }
  return path;
}

std::string TempDir::MakeDir(std::string_view rel) {
  std::string path = Path(rel);
  std::filesystem::create_directories(path);
  return path;
}

std::string TempDir::Symlink(std::string_view target, std::string_view rel) {
  std::string path = Path(rel);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::filesystem::create_symlink(std::string(target), path);
  return path;
}

}  // namespace velmora::testing
