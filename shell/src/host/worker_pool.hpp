#pragma once
// The blocking worker pool: a few threads that take work from one queue. Work may block (file and process
// calls); it never runs on the event-loop thread.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace fenu::host {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads);
  // Waits for the queued work to finish, then ends the threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void post(std::function<void()> work);

 private:
  void loop();
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace fenu::host
