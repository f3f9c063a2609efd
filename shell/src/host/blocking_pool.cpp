#include "host/blocking_pool.hpp"

#include <chrono>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace fenu::host {
namespace {

constexpr std::chrono::seconds kIdleLife{30};

}  // namespace

BlockingPool::BlockingPool(std::size_t threads, std::size_t queue_limit)
    : max_threads_(threads), queue_limit_(queue_limit) {}

BlockingPool& BlockingPool::shared(BlockingLane lane) {
  // Four of each: a few child processes at once, and room for quick work beside them.
  static BlockingPool* general = new BlockingPool(4, 4096);
  static BlockingPool* processes = new BlockingPool(4, 4096);
  return lane == BlockingLane::processes ? *processes : *general;
}

void BlockingPool::post(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  if (jobs_.size() >= queue_limit_) throw std::runtime_error("too many calls are waiting for their turn");
  jobs_.push_back(std::move(job));
  if (idle_ >= jobs_.size() || threads_ >= max_threads_) {
    ready_.notify_one();
    return;
  }
  ++threads_;
  try {
    std::thread([this] { loop(); }).detach();
  } catch (const std::system_error&) {
    --threads_;
    // The threads already there take the job in turn; with none, it cannot run.
    if (threads_ > 0) return;
    jobs_.pop_back();
    throw;
  }
}

void BlockingPool::loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    while (jobs_.empty()) {
      ++idle_;
      const bool woken = ready_.wait_for(lock, kIdleLife, [&] { return !jobs_.empty(); });
      --idle_;
      if (!woken) {
        --threads_;
        return;
      }
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      // A job answers its own call; a fault in one must not end the thread that others wait on.
    }
    job = nullptr;
    lock.lock();
  }
}

}  // namespace fenu::host
