// ReportEnd: the completion handler for every task the server spawns
// (asio::co_spawn's last argument). A task that ends by an exception would
// otherwise end without a word, as asio::detached drops the exception: a
// station gone silent, or a server that accepts no one, with nothing in any
// log. ReportEnd says so on standard error ("velmora: unexpected failure in
// TASK: WHAT") and, when given one, passes the text on to a follow-up that
// decides what else the failure means. A task that returns says nothing.
//
// Thread-safety: called once, on the spawned task's executor.
#ifndef VELMORA_PKG_SERVER_TASK_END_H_
#define VELMORA_PKG_SERVER_TASK_END_H_

#include <exception>
#include <functional>
#include <string>

namespace velmora::server {

class ReportEnd {
 public:
  // `task` names the task in the report; it must outlive the task (a
  // literal, in practice).
  explicit ReportEnd(const char* task) : task_(task) {}
  // The same, then `then(what)` with the exception's text.
  ReportEnd(const char* task, std::function<void(const std::string& what)> then)
      : task_(task), then_(std::move(then)) {}

  void operator()(std::exception_ptr failure) const;

 private:
  const char* task_;
  std::function<void(const std::string&)> then_;
};

}  // namespace velmora::server

#endif  // VELMORA_PKG_SERVER_TASK_END_H_
