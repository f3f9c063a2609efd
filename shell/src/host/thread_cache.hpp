#pragma once
// Threads kept for reuse, for work that may wait a long time (a transfer, a body handed over at the page's
// pace) and so cannot queue behind other work: each job takes an idle thread, or a new one when none is
// idle. A thread left idle for a while ends. Starting a thread costs more than a small request itself.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace fenu::host {

class ThreadCache {
 public:
  // The process's one cache; it is never torn down, so idle threads may outlive everything else.
  static ThreadCache& shared();

  void run(std::function<void()> job);

 private:
  ThreadCache() = default;
  void loop();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::size_t idle_ = 0;
};

}  // namespace fenu::host
