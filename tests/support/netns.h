// Network namespaces for end-to-end tests that need separate machines, each
// with addresses of its own: on loopback every address is 127.0.0.1, which
// hides whose address a stream really goes to.
//
// NetNamespace creates a namespace with `ip netns add` and deletes it (and
// every interface in it) on destruction; Link joins two namespaces with a
// veth pair. Both need root (CAP_SYS_ADMIN and CAP_NET_ADMIN). Tests must
// only assign addresses from the documentation ranges (192.0.2.0/24,
// 198.51.100.0/24, 203.0.113.0/24), and only inside their own namespaces, so
// that no real network is ever addressed; the namespaces are not connected to
// the machine's own network at all.
//
// Thread-safety: a NetNamespace is used by one test thread; Socket and
// Connect may be called from any thread.
#ifndef VELMORA_TESTS_SUPPORT_NETNS_H_
#define VELMORA_TESTS_SUPPORT_NETNS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/server_process.h"

namespace velmora::testing {

// Runs `argv` (a full program path first) to its end; true when it exits
// with status 0. On failure `error`, if given, tells the command and what it
// printed.
bool RunCommand(const std::vector<std::string>& argv, std::string* error = nullptr);

class NetNamespace {
 public:
  // Creates a namespace called "velmora-PID-`role`" with its loopback up,
  // first removing a namespace of that name left by a test run whose
  // process has gone. Check ok().
  explicit NetNamespace(const std::string& role);
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  bool ok() const { return ok_; }
  // Why creating it, or the last Ip or Exec, failed; empty after success.
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }

  // Runs "ip -n NAME `args`...". False (see error()) on failure.
  bool Ip(const std::vector<std::string>& args);
  // Runs `argv` inside the namespace (ip netns exec). False on failure.
  bool Exec(const std::vector<std::string>& argv);
  // What goes before a program to run it inside: ip netns exec NAME.
  std::vector<std::string> ExecPrefix() const;

  // A new socket in this namespace (AF_INET, `type`); invalid on failure.
  UniqueFd Socket(int type) const;
  // A TCP connection from this namespace to `address`:`port`, retrying
  // until `timeout` passes; invalid then.
  UniqueFd Connect(const std::string& address, uint16_t port, Timeout timeout = kDefaultTimeout) const;

 private:
  std::string name_;
  std::string error_;
  bool created_ = false;  // to be deleted
  bool ok_ = false;       // created and its loopback up
};

// The full path of the ip program, or "" when it is not installed.
std::string IpProgram();

// Joins `a` and `b` with a veth pair: interface `aDev` in `a` with address
// `aCidr` (such as "192.0.2.1/24") and `bDev` in `b` with `bCidr`, both up.
// False, with `error` telling why, on failure.
bool Link(NetNamespace& a, const std::string& aDev, const std::string& aCidr, NetNamespace& b, const std::string& bDev,
          const std::string& bCidr, std::string* error);

}  // namespace velmora::testing

#endif  // VELMORA_TESTS_SUPPORT_NETNS_H_
