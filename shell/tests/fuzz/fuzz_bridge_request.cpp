// The bridge's reading of one call: whatever the method, path, headers and body, exactly one answer comes
// back; a call reaches the command handler only with the right channel key from the shell's own origin,
// under the percent-decoded name, with the JSON body read as it stands (or raw bytes), and without the key
// among the headers it is handed.
#include "fuzz_support.hpp"
#include "host/bridge.hpp"
#include "host/permissions.hpp"

namespace {
using namespace fenu::host;
constexpr std::string_view kKey = "0123456789abcdef";
constexpr std::string_view kOrigin = "app://localhost";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fenu::fuzz::Parts parts(data, size);
  const std::string flags = parts.next();
  const auto flag = [&](std::size_t i) { return i < flags.size() && (flags[i] & 1); };

  BridgeRequest rq;
  rq.method = flag(0) ? parts.next() : (flag(1) ? "OPTIONS" : "POST");
  rq.path = parts.next();
  const std::string origin = flag(2) ? parts.next() : std::string(kOrigin);
  rq.frame_url = flag(3) ? parts.next() : std::string(kOrigin) + "/index.html";
  const std::string type = flag(4) ? parts.next() : (flag(5) ? "application/octet-stream" : "application/json");
  rq.headers = {{"Origin", origin}, {"Content-Type", type}, {flag(6) ? "x-ipc-KEY" : "X-Ipc-Key", flag(7) ? parts.next() : std::string(kKey)}};
  while (flag(8) && rq.headers.size() < 8 && !parts.empty()) {
    std::string name = parts.next();
    rq.headers.push_back({std::move(name), parts.next()});
  }
  const std::string body(parts.rest());
  rq.body.assign(body.begin(), body.end());
  rq.window_label = rq.webview_label = "main";

  AppContext context;
  context.permissions = std::make_shared<ResolvedPermissions>();
  int handled = 0;
  std::unique_ptr<InvokeRequest> seen;
  Bridge bridge(BridgeConfig{&context, std::string(kKey), std::string(kOrigin),
                             [&](InvokeRequest& req) {
                               ++handled;
                               seen = std::make_unique<InvokeRequest>(req);
                               req.responder.resolve(Json("ok"));
                               return true;
                             },
                             [](std::string_view) -> Service* { return nullptr; }, nullptr, AppHandle()});
  std::vector<BridgeReply> replies;
  bridge.handle(rq, [&](BridgeReply r) { replies.push_back(std::move(r)); });
  FUZZ_CHECK(replies.size() == 1);
  const BridgeReply& reply = replies.front();
  FUZZ_CHECK(reply.status == 200 || reply.status == 204 || reply.status == 400);
  if (reply.content_type == "application/json") {
    const Json answer = Json::parse(reply.body.begin(), reply.body.end(), nullptr, false);
    FUZZ_CHECK(!answer.is_discarded());
    if (reply.status == 400) FUZZ_CHECK(answer.is_string());
  }
  FUZZ_CHECK(handled <= 1);
  if (!handled) return 0;
  FUZZ_CHECK(reply.status == 200);
  FUZZ_CHECK(rq.method == "POST");
  FUZZ_CHECK(find_header(rq.headers, IPC_KEY_HEADER) == std::optional<std::string_view>(kKey));
  FUZZ_CHECK(classify_origin(origin, kOrigin) == CallContext::local);
  FUZZ_CHECK(classify_origin(rq.frame_url, kOrigin) == CallContext::local);
  std::string_view path = rq.path;
  if (path.starts_with('/')) path.remove_prefix(1);
  FUZZ_CHECK(percent_decode(path) == std::optional<std::string>(seen->cmd));
  FUZZ_CHECK(!seen->cmd.empty() && !seen->cmd.starts_with(BUILTIN_PREFIX));
  FUZZ_CHECK(!find_header(seen->headers, IPC_KEY_HEADER));
  std::size_t kept = 0;  // every header but the key (in any letter case) is handed over, in order
  for (const auto& h : rq.headers) {
    if (Headers{h}.size() && find_header(Headers{h}, IPC_KEY_HEADER)) continue;
    FUZZ_CHECK(kept < seen->headers.size() && seen->headers[kept].name == h.name && seen->headers[kept].value == h.value);
    ++kept;
  }
  FUZZ_CHECK(kept == seen->headers.size());
  if (type.starts_with("application/octet-stream")) {
    FUZZ_CHECK(seen->payload.is_raw() && *seen->payload.raw() == rq.body);
  } else if (body.empty()) {
    FUZZ_CHECK(seen->payload.json() && seen->payload.json()->is_null());
  } else {
    FUZZ_CHECK(seen->payload.json() && *seen->payload.json() == Json::parse(body));
  }
  return 0;
}
