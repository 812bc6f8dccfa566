// RemoteCompletion: how work done on a thread outside the event loop (the
// log writer, the blocking pool) finishes an asynchronous operation that a
// task on the loop awaits.
//
// It holds the task's completion handler and keeps the handler's executor
// counted as busy while the work is out, so that the io_context's run() does
// not return meanwhile. Complete() queues the handler on that executor: the
// task always resumes on its own executor, never on the worker's thread.
//
// Thread-safety: made on the loop, then owned by one worker thread, which
// calls Complete() once. The io_context must outlive the operation.
#ifndef VELMORA_PKG_CHANNEL_REMOTE_COMPLETION_H_
#define VELMORA_PKG_CHANNEL_REMOTE_COMPLETION_H_

#include <memory>
#include <utility>

#include "pkg/channel/tracked_handler.h"

namespace velmora::channel {

class RemoteCompletion {
 public:
  virtual ~RemoteCompletion() = default;

  // Queues the waiting task's continuation on its executor. Call at most
  // once; whatever the task lent the work (a buffer, a line) may be gone as
  // soon as this returns.
  virtual void Complete() = 0;
};

template <typename Handler>
class RemoteCompletionFor final : public RemoteCompletion {
 public:
  explicit RemoteCompletionFor(Handler handler) : handler_(std::move(handler)) {}

  void Complete() override { handler_.Post(); }

 private:
  TrackedHandler<Handler> handler_;
};

template <typename Handler>
std::unique_ptr<RemoteCompletion> MakeRemoteCompletion(Handler handler) {
  return std::make_unique<RemoteCompletionFor<Handler>>(std::move(handler));
}

}  // namespace velmora::channel

#endif  // VELMORA_PKG_CHANNEL_REMOTE_COMPLETION_H_
