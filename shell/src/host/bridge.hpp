#pragma once
// The page bridge, apart from the web view: one call arrives as an HTTP-like request on the bridge scheme
// (the command key in the path, a JSON or raw body, the request headers) and leaves as one response. The
// bridge checks the page's command-channel key and takes the access decision from the call's head, before
// any of its body is read; then it reads the arguments and hands the call to the application's command
// handler, a built-in service or the data channels.
//
// Wire format (see also shell/tests/e2e/README.md):
//   request:  POST ipc://localhost/<percent-encoded command key>
//             X-Ipc-Key: <the page command-channel key of this process>
//             Content-Type: application/json (body: the JSON arguments) or application/octet-stream (raw bytes)
//             any other headers the caller adds are handed to the call
//   answer:   200 with a JSON body: success; 400 with a JSON body (normally a string): failure;
//             200 with application/octet-stream: a chunk of channel data (raw bytes).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/app.hpp"
#include "host/channel.hpp"

namespace fenu::host {

inline constexpr std::string_view IPC_SCHEME = "ipc";
inline constexpr std::string_view IPC_BASE_URL = "ipc://localhost/";
inline constexpr std::string_view IPC_KEY_HEADER = "X-Ipc-Key";

// The most bytes of a call's JSON arguments. Real arguments stay far below it (the largest, an account's
// avatar reference or an icon's pixels written as a list of numbers, take kilobytes to a few MiB); a longer
// JSON body is refused unread. Raw bodies have no bound here: their commands check their sizes
// (`update_stage` takes 300 MiB).
inline constexpr std::size_t MAX_JSON_BODY = 16u << 20;

struct BridgeRequest {
  std::string method;     // "POST"; "OPTIONS" for a preflight
  std::string path;       // the URL path as sent, still percent-encoded: "/accounts_list"
  Headers headers;        // every request header
  RawBody body;           // not looked at by Bridge::admit
  std::string frame_url;  // the calling web view's current address
  std::string window_label;
  std::string webview_label;
};

struct BridgeReply {
  int status = 200;
  std::string content_type;
  std::vector<std::uint8_t> body;
  Headers headers;
};

// Called exactly once per request, from any thread.
using BridgeReplyFn = std::function<void(BridgeReply)>;

struct BridgeConfig {
  const AppContext* context = nullptr;
  std::string channel_key;   // the page command-channel key
  std::string shell_origin;  // "app://localhost"
  CommandHandler commands;
  // The services that answer "plugin:<name>|<op>" calls, by name.
  std::function<Service*(std::string_view name)> find_service;
  ChannelTable* channels = nullptr;
  AppHandle app;
};

// A call whose head passed every check (method, channel key, command key, origin, access).
// It waits for its body, of which a carrier reads at most body_limit() bytes. A call dropped before it ran
// is answered with an error, so every call settles.
class BridgeCall {
 public:
  BridgeCall(BridgeCall&&) noexcept;
  BridgeCall& operator=(BridgeCall&&) noexcept;
  ~BridgeCall();
  // MAX_JSON_BODY for JSON arguments; no bound (the largest size_t) for raw bytes.
  std::size_t body_limit() const;
  // Runs the call with its body: a body above the limit is refused, JSON arguments are parsed, and the
  // call goes to its command, service or channel.
  void run(RawBody body) &&;
  // Refuses the call for a body above body_limit(), which need not be read.
  void refuse_too_large() &&;

 private:
  friend class Bridge;  // makes it
  struct State;
  explicit BridgeCall(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

class Bridge {
 public:
  explicit Bridge(BridgeConfig config);
  // Decides a call from its head alone; `request.body` is not looked at. A call refused here (and a
  // preflight) is answered at once and nothing is returned: its body is never needed.
  std::optional<BridgeCall> admit(BridgeRequest request, BridgeReplyFn reply) const;
  // Both halves, for a call whose body is at hand.
  void handle(BridgeRequest request, BridgeReplyFn reply) const;
  const std::string& channel_key() const { return config_.channel_key; }

 private:
  BridgeConfig config_;
};

// The core API script given to every page: the global API object with `core.invoke`, the channel key
// written into it.
std::string core_api_script(std::string_view channel_key);

// Percent-decoding of a URL path segment; nothing when an escape is malformed.
std::optional<std::string> percent_decode(std::string_view text);

// The header's value (names compared without regard to ASCII case), or nothing.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

}  // namespace fenu::host
