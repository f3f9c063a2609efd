/*
 * Channel forwards each call to its ChannelTable by id, and the table keeps every channel's state
 * under one mutex: queued chunks and their byte count, the end or error, waiting pulls and room
 * waiters. Each write, finish or pull runs settle with the lock held; settle gathers replies and
 * room callbacks into a list that the caller runs after unlocking, so no responder or callback
 * runs under the lock. A channel leaves the table once its end reaches a waiting pull or when it
 * is dropped, and that also releases every room waiter.
 */
#include "host/channel.hpp"

#include <random>

namespace fenu::host {

void Channel::send(RawBody chunk) { table_->write(id_, std::move(chunk)); }
void Channel::close() { table_->finish(id_, std::nullopt); }
void Channel::fail(std::string error) { table_->finish(id_, std::move(error)); }
// Also true once a pull has received the end, because settle erases the channel then.
bool Channel::abandoned() const { return !table_->contains(id_); }
bool Channel::wait_for_room(std::size_t limit, std::chrono::milliseconds timeout) {
  return table_->wait_for_room(id_, limit, timeout);
}
void Channel::when_room(std::size_t limit, std::function<void()> ready) {
  table_->when_room(id_, limit, std::move(ready));
}
void Channel::discard() { table_->drop(id_); }

void ChannelTable::when_room(std::uint64_t id, std::size_t limit, std::function<void()> ready) {
  {
    std::lock_guard lock(mutex_);
    auto it = channels_.find(id);
    // Example: with limit 1000 and 1500 bytes queued, `ready` is stored until a pull brings the
    // queue below 1000; a missing channel runs it at once.
    if (it != channels_.end() && it->second.queued_bytes >= limit) {
      it->second.room_waiters.emplace_back(limit, std::move(ready));
      return;
    }
  }
  ready();
}

void ChannelTable::take_room_waiters(State& s, bool all, std::vector<std::function<void()>>& out) {
  auto& w = s.room_waiters;
  for (auto it = w.begin(); it != w.end();) {
    // A waiter goes only when the queue is strictly below its own limit, so waiters with different
    // limits are released separately.
    if (all || s.queued_bytes < it->first) {
      out.push_back(std::move(it->second));
      it = w.erase(it);
    } else {
      ++it;
    }
  }
}

bool ChannelTable::wait_for_room(std::uint64_t id, std::size_t limit, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  const auto room = [&] {
    auto it = channels_.find(id);
    return it == channels_.end() || it->second.queued_bytes < limit;
  };
  room_.wait_for(lock, timeout, room);
  // The channel is checked again because wait_for may have timed out; unlike when_room, a vanished
  // channel gives false here.
  auto it = channels_.find(id);
  return it != channels_.end() && it->second.queued_bytes < limit;
}

std::shared_ptr<Channel> ChannelTable::open() {
  // Ids are random so that one page cannot guess another call's channel; they stay below 2^53 so the
  // page's numbers hold them exactly.
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(mutex_);
  std::uint64_t id;
  // Zero and ids already in use are drawn again.
  do id = gen() & ((std::uint64_t{1} << 53) - 1);
  while (id == 0 || channels_.contains(id));
  channels_.emplace(id, State{});
  return std::shared_ptr<Channel>(new Channel(this, id));
}

void ChannelTable::settle(std::uint64_t id, State& s, std::vector<std::function<void()>>& out) {
  while (!s.waiting.empty()) {
    if (!s.queued.empty()) {
      RawBody chunk = std::move(s.queued.front());
      s.queued.pop_front();
      // Gather what is queued behind it, up to the chunk limit, so a busy stream needs few pulls.
      while (!s.queued.empty() && chunk.size() + s.queued.front().size() <= MAX_CHUNK) {
        chunk.insert(chunk.end(), s.queued.front().begin(), s.queued.front().end());
        s.queued.pop_front();
      }
      // The count drops before waiters are woken, so wait_for_room and take_room_waiters see the
      // new room.
      s.queued_bytes -= chunk.size();
      room_.notify_all();
      take_room_waiters(s, false, out);
      out.push_back([r = std::move(s.waiting.front()), c = std::move(chunk)]() mutable { r.resolve_bytes(std::move(c)); });
      s.waiting.pop_front();
    } else if (s.error || s.closed) {
      // The end: every waiting pull gets it, and the channel goes.
      for (auto& r : s.waiting) {
        if (s.error) out.push_back([r, e = *s.error]() mutable { r.reject(e); });
        else out.push_back([r]() mutable { r.resolve(nullptr); });
      }
      s.waiting.clear();
      take_room_waiters(s, true, out);
      // Later pulls on this id get "unknown channel"; `s` refers to the erased entry, so the loop
      // must return here.
      channels_.erase(id);
      room_.notify_all();
      return;
    } else {
      return;
    }
  }
}

void ChannelTable::pull(std::uint64_t id, Responder responder) {
  std::vector<std::function<void()>> out;
  {
    std::lock_guard lock(mutex_);
    auto it = channels_.find(id);
    if (it == channels_.end()) {
      out.push_back([r = std::move(responder), id]() mutable { r.reject("unknown channel " + std::to_string(id)); });
    } else {
      it->second.waiting.push_back(std::move(responder));
      settle(id, it->second, out);
    }
  }
  for (auto& f : out) f();
}

void ChannelTable::write(std::uint64_t id, RawBody chunk) {
  // An empty chunk is dropped, so it never reaches a pull as an empty answer.
  if (chunk.empty()) return;
  std::vector<std::function<void()>> out;
  {
    std::lock_guard lock(mutex_);
    auto it = channels_.find(id);
    // Writes after close, fail or drop are ignored.
    if (it == channels_.end() || it->second.closed || it->second.error) return;
    it->second.queued_bytes += chunk.size();
    it->second.queued.push_back(std::move(chunk));
    settle(id, it->second, out);
  }
  for (auto& f : out) f();
}

void ChannelTable::finish(std::uint64_t id, std::optional<std::string> error) {
  std::vector<std::function<void()>> out;
  {
    std::lock_guard lock(mutex_);
    auto it = channels_.find(id);
    // Only the first close or fail counts.
    if (it == channels_.end() || it->second.closed || it->second.error) return;
    if (error) it->second.error = std::move(error);
    else it->second.closed = true;
    settle(id, it->second, out);
  }
  for (auto& f : out) f();
}

void ChannelTable::drop(std::uint64_t id) {
  std::vector<Responder> waiting;
  std::vector<std::function<void()>> ready;
  {
    std::lock_guard lock(mutex_);
    auto it = channels_.find(id);
    if (it == channels_.end()) return;
    // Queued bytes are thrown away; pulls waiting now are answered null, the same as a normal end.
    waiting.assign(std::make_move_iterator(it->second.waiting.begin()), std::make_move_iterator(it->second.waiting.end()));
    take_room_waiters(it->second, true, ready);
    channels_.erase(it);
    room_.notify_all();
  }
  for (auto& r : waiting) r.resolve(nullptr);
  for (auto& f : ready) f();
}

bool ChannelTable::contains(std::uint64_t id) const {
  std::lock_guard lock(mutex_);
  return channels_.contains(id);
}

}  // namespace fenu::host
