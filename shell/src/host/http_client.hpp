#pragma once
// The shell's HTTP client: requests over libcurl with one shared cookie jar, bodies streamed in chunks, and
// the jar persisted as a JSON array of cookie records (host/cookie_jar.hpp), kept within its bounds. One
// thread drives every transfer (libcurl's multi interface); a request is put on its way from the caller's
// thread when there is room for it, and a body that nobody reads pauses its transfer once a bounded buffer
// is full.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/cookie_jar.hpp"

namespace fenu::host {

struct FetchRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
  bool has_body = false;
  std::optional<long> connect_timeout_ms;
  std::optional<long> timeout_ms;
  enum class Redirect { follow, error, manual } redirect = Redirect::follow;
  long max_redirections = 20;
  std::string owner;  // who made it (a window's label), for cancel_owned_by
};

// Where the rest of a body goes once its reader hands it on (a data channel to the page, for one). Used from
// the client's thread; `when_room` may call back from any thread, and at once.
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual void send(std::vector<std::uint8_t> chunk) = 0;
  // Whether it takes more now; false once it is gone.
  virtual bool has_room() = 0;
  // True once nobody reads it any more.
  virtual bool gone() = 0;
  // Calls `ready` once, when it has room again or is gone.
  virtual void when_room(std::function<void()> ready) = 0;
  virtual void close() = 0;                   // the body's end, after everything sent
  virtual void fail(std::string error) = 0;   // the body failed
  virtual void discard() = 0;                 // the body was cancelled: nobody is left to tell
};

struct FetchResponse {
  long status = 0;
  std::string status_text;
  std::string url;  // the final address after redirects
  std::vector<std::pair<std::string, std::string>> headers;
};

class HttpClient {
 public:
  explicit HttpClient(std::filesystem::path jar_path);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Creates the jar's folder, opens (or creates) the jar file and loads it, within the jar's bounds; a text
  // that is not a jar (kept aside first, host/cookie_jar.hpp: set_aside_damaged_jar), or a symbolic link in
  // the file's place, gives an empty jar, and a bad record is left out. The error is the OS's text when the
  // folder cannot be made or the file cannot be read or kept aside.
  std::expected<void, std::string> load_jar();
  // Replaces the jar's file with the whole jar (host/cookie_jar.hpp: write_jar_file).
  std::expected<void, std::string> save_jar();
  // The jar in the file's form, least recently used first. Cookies beyond the jar's bounds go first.
  std::string jar_json();
  // Called after a response has stored cookies (on the request's thread).
  void set_cookie_listener(std::function<void()> listener);

  // The error of a request or body that was cancelled.
  static constexpr std::string_view CANCELLED = "request cancelled";
  // Transfers in flight, whatever their hosts; later ones wait in line, in the order they were sent. A
  // transfer holds its slot until its body has been taken from the connection. A request's time-out counts
  // from its send (or start), its time in line included; one whose time ran out in line is never sent.
  static constexpr std::size_t MAX_IN_FLIGHT = 32;
  // Body bytes held for a reader before the transfer pauses.
  static constexpr std::size_t BODY_BUFFER = 1024 * 1024;

  std::uint64_t create(FetchRequest request);
  // The same under an id the caller chose (1 to MAX_REQUEST_ID, not in use), so that it can name the request
  // in further calls before this one is answered.
  static constexpr std::uint64_t MAX_REQUEST_ID = (std::uint64_t{1} << 53) - 1;
  std::expected<void, std::string> create(FetchRequest request, std::uint64_t rid);
  using HeadCallback = std::function<void(std::expected<FetchResponse, std::string>)>;
  // Starts the request; `done` gets its response head (the final one, after redirects) or its error, once,
  // on the client's thread (or on the caller's, for a request that is unknown, was cancelled before it
  // started, or could not start). Errors: the transfer's error text, "request cancelled", "unexpected
  // redirect", and one that says the client's thread could not be made.
  void send_async(std::uint64_t rid, HeadCallback done);
  // Starts the request before anyone asks for its head, so that a send_async soon after finds it under way
  // (or done). Nothing for a request that is unknown, cancelled or already started.
  void start(std::uint64_t rid);
  // The same, waiting for the head.
  std::expected<FetchResponse, std::string> send(std::uint64_t rid);
  // The next chunk of the body; an empty chunk marks its end. Errors as for send.
  std::expected<std::vector<std::uint8_t>, std::string> read_body(std::uint64_t rid);
  using ChunkCallback = std::function<void(std::expected<std::vector<std::uint8_t>, std::string>)>;
  // The same without waiting: `done` gets that answer once, at once on the caller's thread when it is
  // there, else on the client's thread when it comes. One reader at a time.
  void read_body_async(std::uint64_t rid, ChunkCallback done);
  // Hands the rest of the body to `sink` as it comes, at the sink's pace; the request is forgotten once the
  // sink has had its end. For a request whose body nobody is reading.
  void stream_body(std::uint64_t rid, std::shared_ptr<BodySink> sink);
  // True when every byte of the body has been read: the next read_body answers its end.
  bool body_complete(std::uint64_t rid);
  void cancel(std::uint64_t rid);       // the request, before or while it runs
  void cancel_body(std::uint64_t rid);  // stops the body and forgets the request
  // Cancels every request of that owner, and stops and forgets their bodies.
  void cancel_owned_by(std::string_view owner);
  // Requests created and not yet forgotten (read to their end, failed or cancelled).
  std::size_t pending() const;
  bool known(std::uint64_t rid) const;

  struct Transfer;
  struct Engine;

 private:
  std::shared_ptr<Transfer> find(std::uint64_t rid);
  void forget(std::uint64_t rid);
  // Stops the transfer after raising `flag` (the request's or the body's cancellation) and answers its
  // reader; false when the request is unknown.
  bool stop_with(std::uint64_t rid, bool Transfer::*flag);
  // Starts the transfer when there is room for it, else puts it in line.
  void launch(std::shared_ptr<Transfer> t);
  // Asks the client's thread to look at the transfer again (a reader made room, it was stopped).
  void poke(const std::shared_ptr<Transfer>& t);
  // The engine's cookies, least recently used first, once those beyond the bounds have been dropped.
  std::vector<std::string> bounded_jar();

  std::filesystem::path jar_path_;
  void* share_ = nullptr;  // CURLSH*
  std::mutex share_locks_[8];
  std::mutex jar_mutex_;
  CookieUse cookie_use_;
  std::mutex save_mutex_;  // one save at a time, so an older snapshot never lands after a newer one
  mutable std::mutex map_mutex_;
  std::map<std::uint64_t, std::shared_ptr<Transfer>> transfers_;
  std::uint64_t next_rid_ = 1;
  std::function<void()> cookie_listener_;
  std::unique_ptr<Engine> engine_;

  friend struct TransferRunner;
};

}  // namespace fenu::host
