#pragma once
// Data channels: a service streams bytes back to the page (a response body, for example) through a channel
// that the page pulls from. Each pull ("plugin:__channel|fetch" with {"id": N}) answers the bytes queued so
// far as one raw chunk, or waits until some arrive; at the end of the stream it answers null, and a
// failed stream answers its error. Writers may use a channel from any thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/app.hpp"

namespace fenu::host {

// The built-in call through which the page pulls channel data; the access decision never refuses it.
inline constexpr std::string_view CHANNEL_FETCH_KEY = "plugin:__channel|fetch";

class ChannelTable;

class Channel {
 public:
  std::uint64_t id() const { return id_; }
  // Queues bytes for the page. Ignored after close or fail.
  void send(RawBody chunk);
  // Ends the stream: once the queued bytes are read, the page's next pull answers null.
  void close();
  // Ends the stream with an error: the page's next pull is rejected with it.
  void fail(std::string error);
  // True once the page has stopped reading (the channel was dropped from the table).
  bool abandoned() const;
  // Waits until fewer than `limit` bytes wait for the page, the channel is gone, or `timeout` passed; true
  // when there is room. Lets a writer keep pace with the page instead of queueing a whole stream.
  bool wait_for_room(std::size_t limit, std::chrono::milliseconds timeout);
  // The same without waiting: calls `ready` once, when fewer than `limit` bytes wait for the page or the
  // channel is gone (at once, on the caller's thread, when that is so now; else on the thread that made
  // the room). Never called with the table's lock held.
  void when_room(std::size_t limit, std::function<void()> ready);
  // Drops the channel: pulls waiting now answer the end, later ones are refused.
  void discard();

 private:
  friend class ChannelTable;
  Channel(ChannelTable* table, std::uint64_t id) : table_(table), id_(id) {}
  ChannelTable* table_;
  std::uint64_t id_;
};

class ChannelTable {
 public:
  // Largest chunk one pull answers.
  static constexpr std::size_t MAX_CHUNK = 4 * 1024 * 1024;

  std::shared_ptr<Channel> open();
  // Answers the page's pull for the channel `id`: at once when data, the end or an error is there,
  // otherwise when the writer next sends, closes or fails.
  void pull(std::uint64_t id, Responder responder);
  // Drops the channel; later pulls are rejected and the writer sees it abandoned.
  void drop(std::uint64_t id);
  bool contains(std::uint64_t id) const;

 private:
  friend class Channel;
  struct State {
    std::deque<RawBody> queued;
    std::size_t queued_bytes = 0;
    bool closed = false;
    std::optional<std::string> error;
    std::deque<Responder> waiting;
    std::vector<std::pair<std::size_t, std::function<void()>>> room_waiters;  // (limit, ready)
  };
  void write(std::uint64_t id, RawBody chunk);
  void finish(std::uint64_t id, std::optional<std::string> error);
  // With the lock held: answers what can be answered now; gives the answers to send after unlocking.
  void settle(std::uint64_t id, State& state, std::vector<std::function<void()>>& out);

  bool wait_for_room(std::uint64_t id, std::size_t limit, std::chrono::milliseconds timeout);
  void when_room(std::uint64_t id, std::size_t limit, std::function<void()> ready);
  // With the lock held: the room waiters that may go now (all of them when `all`).
  static void take_room_waiters(State& s, bool all, std::vector<std::function<void()>>& out);

  mutable std::mutex mutex_;
  std::condition_variable room_;  // signalled when queued bytes leave for the page or a channel goes
  std::map<std::uint64_t, State> channels_;
};

}  // namespace fenu::host
