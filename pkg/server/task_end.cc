/*
 * Turns a spawned task's exception into its text, reports that text with the task's name, then
 * hands it to the optional follow-up.
 */
#include "pkg/server/task_end.h"

#include "pkg/server/output.h"

namespace velmora::server {

void ReportEnd::operator()(std::exception_ptr failure) const {
  if (!failure) return;
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  ReportUnexpected(task_, what);
  if (then_) then_(what);
}

}  // namespace velmora::server
