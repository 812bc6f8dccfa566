// TrackedHandler: the completion handler of an operation that another party
// finishes (a sender handing over a value, a worker thread done with a read
// or a write). While the operation is pending, the handler's executor counts
// it as outstanding work, so that its io_context's run() does not return;
// finishing it queues the handler on that executor, so the waiting task
// always resumes on its own executor and never inside whoever finished it.
//
// Thread-safety: made by the waiting task; Post or PostCall is called once,
// from any thread.
#ifndef VELMORA_PKG_CHANNEL_TRACKED_HANDLER_H_
#define VELMORA_PKG_CHANNEL_TRACKED_HANDLER_H_

#include <asio/associated_executor.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <optional>
#include <type_traits>
#include <utility>

namespace velmora::channel {

template <typename Handler>
class TrackedHandler {
 public:
  explicit TrackedHandler(Handler handler)
      : handler_(std::move(handler)),
        work_(asio::prefer(asio::get_associated_executor(handler_), asio::execution::outstanding_work.tracked)) {}

  // Queues handler(args...) on the handler's executor.
  template <typename... Args>
  void Post(Args... args) {
    PostCall([... a = std::move(args)](Handler h) mutable { std::move(h)(std::move(a)...); });
  }

  // Queues call(handler) on the handler's executor, for a result that is
  // only worked out once the task is about to resume.
  template <typename Call>
  void PostCall(Call call) {
    auto executor = asio::get_associated_executor(handler_);
    asio::post(executor, [h = std::move(handler_), c = std::move(call)]() mutable { std::move(c)(std::move(h)); });
    work_.reset();  // only now: the queued call keeps the loop busy
  }

 private:
  using WorkExecutor = std::decay_t<decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                                                          asio::execution::outstanding_work.tracked))>;

  Handler handler_;
  std::optional<WorkExecutor> work_;
};

}  // namespace velmora::channel

#endif  // VELMORA_PKG_CHANNEL_TRACKED_HANDLER_H_
