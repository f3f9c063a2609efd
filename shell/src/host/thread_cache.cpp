/*
 * Runs jobs on detached threads that are reused. A thread that runs out of jobs waits up to 30
 * seconds for another one and then ends.
 */
#include "host/thread_cache.hpp"

#include <chrono>
#include <thread>

namespace fenu::host {
namespace {

constexpr std::chrono::seconds kIdleLife{30};

}  // namespace

ThreadCache& ThreadCache::shared() {
  // The instance is never destroyed, so detached threads can still reach it while the process
  // exits.
  static ThreadCache* cache = new ThreadCache();
  return *cache;
}

void ThreadCache::run(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  jobs_.push_back(std::move(job));
  // A new thread starts only when the waiting threads are fewer than the queued jobs.
  if (idle_ >= jobs_.size()) {
    ready_.notify_one();
    return;
  }
  lock.unlock();
  std::thread([this] { loop(); }).detach();
}

void ThreadCache::loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    while (jobs_.empty()) {
      ++idle_;
      const bool woken = ready_.wait_for(lock, kIdleLife, [&] { return !jobs_.empty(); });
      --idle_;
      if (!woken) return;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    // The job is released before the lock is taken again, so its captures are destroyed outside
    // the lock.
    job = nullptr;
    lock.lock();
  }
}

}  // namespace fenu::host
