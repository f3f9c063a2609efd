#pragma once
// Room for transfers in flight, as browsers keep it: at most so many to one host and so many in all. A
// transfer that finds no room waits in line, in the order of arrival, and takes the first slot that opens
// for its host; one taken out of line never starts.
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace fenu::host {

template <class Job>
class TransferSlots {
 public:
  TransferSlots(std::size_t per_host, std::size_t in_all) : per_host_(per_host), in_all_(in_all) {}

  // True when `job` may start now (its slot is taken); else it waits in line.
  bool enter(Job job, std::string host) {
    std::lock_guard lock(m_);
    // No one waiting fits (a slot that opens goes to the line first), so one that fits jumps no queue.
    if (fits(host)) {
      take(host);
      return true;
    }
    line_.push_back({std::move(job), std::move(host)});
    return false;
  }

  // A transfer to `host` has ended. Gives the free slots to the first in line that fit; each job returned
  // holds its slot and is to be started.
  std::vector<Job> leave(const std::string& host) {
    std::lock_guard lock(m_);
    if (auto it = running_.find(host); it != running_.end() && --it->second == 0) running_.erase(it);
    --in_flight_;
    std::vector<Job> ready;
    for (auto it = line_.begin(); it != line_.end() && in_flight_ < in_all_;) {
      if (!fits(it->host)) {
        ++it;
        continue;
      }
      take(it->host);
      ready.push_back(std::move(it->job));
      it = line_.erase(it);
    }
    return ready;
  }

  // Takes `job` out of line: false when it is not waiting (it has started, or never waited).
  bool withdraw(const Job& job) {
    std::lock_guard lock(m_);
    for (auto it = line_.begin(); it != line_.end(); ++it)
      if (it->job == job) {
        line_.erase(it);
        return true;
      }
    return false;
  }

  std::vector<Job> withdraw_all() {
    std::lock_guard lock(m_);
    std::vector<Job> all;
    for (auto& w : line_) all.push_back(std::move(w.job));
    line_.clear();
    return all;
  }

 private:
  struct Waiting {
    Job job;
    std::string host;
  };

  bool fits(const std::string& host) const {
    if (in_flight_ >= in_all_) return false;
    const auto it = running_.find(host);
    return it == running_.end() || it->second < per_host_;
  }
  void take(const std::string& host) {
    ++running_[host];
    ++in_flight_;
  }

  const std::size_t per_host_, in_all_;
  std::mutex m_;
  std::map<std::string, std::size_t> running_;  // transfers in flight by host
  std::size_t in_flight_ = 0;
  std::deque<Waiting> line_;
};

}  // namespace fenu::host
