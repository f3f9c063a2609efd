#pragma once
// A few threads with a queue, for the blocking work of commands and services. Whatever the page sends, the
// pool keeps at most its few threads; the rest of the work waits in order, and every queued job runs in
// turn. The work is split in lanes with threads of their own, so that jobs held by a slow child process
// never keep a quick job of another lane waiting.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace fenu::host {

enum class BlockingLane {
  general,    // quick blocking work: a notification, a test helper
  processes,  // work that starts and waits for child processes (hardware queries, reg)
};

class BlockingPool {
 public:
  BlockingPool(std::size_t threads, std::size_t queue_limit);

  // The process's pool of the lane; never torn down.
  static BlockingPool& shared(BlockingLane lane);

  // Queues the job. Throws (and the job is dropped unrun) when the queue is full, or when no thread of the
  // pool runs and none can be made: the caller then answers its call with the error.
  void post(std::function<void()> job);

 private:
  void loop();

  const std::size_t max_threads_;
  const std::size_t queue_limit_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
};

}  // namespace fenu::host
