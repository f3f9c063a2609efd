/*
 * Turns one bridge request into one answer. Bridge::admit checks the head of a call (method,
 * channel key, command key, origin, access) and either answers at once or returns a BridgeCall
 * holding a State. BridgeCall::run then parses the body, and State::dispatch hands the call to a
 * channel, the application's command handler or a built-in service. Every path answers through one
 * shared ReplySink, which takes only the first answer and sends an error itself when its last
 * owner lets it go unanswered. A BridgeCall dropped before running answers from its destructor, so
 * a call whose body is never read still settles. core_api_script builds the page-side script that
 * sends these requests.
 */
#include "host/bridge.hpp"

#include <atomic>
#include <cctype>
#include <exception>

#include "host/bounded_json.hpp"
#include "host/permissions.hpp"
#include "webext/protocol.hpp"

namespace fenu::host {
namespace {

// ASCII case folding, used for header names, so "x-ipc-key" and "X-Ipc-Key" match; strings of
// different lengths never match.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Compares without stopping at the first difference, so the time taken tells nothing about the key.
bool same_key(std::string_view a, std::string_view b) {
  // A length difference returns at once, so only the key's length can show in the timing; for
  // equal lengths every byte is XORed into diff, which stays 0 only when all bytes agree.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Answers the one response of a call; later answers are ignored.
class ReplySink final : public Responder::Sink {
 public:
  ReplySink(BridgeReplyFn reply, Headers headers) : reply_(std::move(reply)), headers_(std::move(headers)) {}
  // Work dropped unrun (its queue refused it, its thread could not be made) still settles its call.
  ~ReplySink() override {
    if (!done_) answer(false, "the call ended before it was answered");
  }

  void answer(bool ok, Json value) override {
    // exchange sets the flag and returns its old value in one step, so of two threads answering at
    // once exactly one goes on to call reply_, and only that one moves headers_ out.
    if (done_.exchange(true)) return;
    // Compact text; invalid UTF-8 in a string is replaced rather than thrown on, so an answer can
    // always be written.
    const std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    reply_(BridgeReply{ok ? 200 : 400, "application/json", {text.begin(), text.end()}, std::move(headers_)});
  }

  // Text that is already JSON is sent as is, with status 200.
  void answer_json_text(std::string text) override {
    if (done_.exchange(true)) return;
    reply_(BridgeReply{200, "application/json", {text.begin(), text.end()}, std::move(headers_)});
  }

  void answer_bytes(RawBody bytes) override {
    if (done_.exchange(true)) return;
    reply_(BridgeReply{200, "application/octet-stream", std::move(bytes), std::move(headers_)});
  }

  bool done() const { return done_; }

 private:
  BridgeReplyFn reply_;
  Headers headers_;
  std::atomic<bool> done_{false};
};

// A default-built set, shared by every Bridge whose context has no permissions.
const ResolvedPermissions& empty_permissions() {
  static const ResolvedPermissions empty;
  return empty;
}

}  // namespace

// Example: "plugin%3Aevent%7Clisten" gives "plugin:event|listen", while "%4" or "%zz" gives
// nothing. A plus sign is kept as it is, not turned into a space.
std::optional<std::string> percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // An escape needs two characters after the percent sign, so i + 2 must still index the text.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%7C" gives 7 * 16 + 12 = 124, the '|' character.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// The first header of that name wins; the view points into headers and lives only as long as they
// do.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

// Everything a call needs once its head is checked. It is kept behind a pointer so BridgeCall
// moves cheaply, and so its destructor can tell a call that already ran (state_ moved out).
struct BridgeCall::State {
  const BridgeConfig* config = nullptr;
  // Shared with each Responder handed on, so the answer can come later from any thread.
  std::shared_ptr<ReplySink> sink;
  std::string key;
  AccessDecision decision;
  CallContext where = CallContext::remote;
  bool raw = false;
  Headers headers;  // the call's headers, without the key
  std::string window_label;
  std::string webview_label;

  // Goes through the sink, so it does nothing once the call has an answer.
  void fail(std::string text) const { sink->answer(false, std::move(text)); }
  void dispatch(Payload payload);
};

namespace {

// The set the page runs under; none (everything refused) when the context has none.
const ResolvedPermissions& permission_set(const BridgeConfig& config) {
  return config.context && config.context->permissions ? *config.context->permissions : empty_permissions();
}

std::string too_large(std::string_view key) {
  // MAX_JSON_BODY >> 20 writes the limit in MiB: 16 << 20 bytes gives 16.
  return "the arguments of " + std::string(key) + " are larger than " + std::to_string(MAX_JSON_BODY >> 20) + " MiB";
}

}  // namespace

BridgeCall::BridgeCall(std::unique_ptr<State> state) : state_(std::move(state)) {}
BridgeCall::BridgeCall(BridgeCall&&) noexcept = default;
BridgeCall& BridgeCall::operator=(BridgeCall&&) noexcept = default;
// run and refuse_too_large move state_ out first, so this answers only a call dropped before
// either of them; it also skips a call whose sink has already answered.
BridgeCall::~BridgeCall() {
  if (state_ && !state_->sink->done()) state_->fail("the body of the call to " + state_->key + " could not be read");
}

// Raw bodies have no bound here, because their commands check sizes themselves; JSON bodies get
// the bridge's own bound.
std::size_t BridgeCall::body_limit() const { return state_->raw ? SIZE_MAX : MAX_JSON_BODY; }

void BridgeCall::refuse_too_large() && {
  // Taken out so that the destructor finds nothing to answer once the call is settled here.
  auto state = std::move(state_);
  state->fail(too_large(state->key));
}

void BridgeCall::run(RawBody body) && {
  auto state = std::move(state_);
  // Checked again because a carrier may hand run a body without heeding body_limit.
  if (!state->raw && body.size() > MAX_JSON_BODY) return state->fail(too_large(state->key));
  Payload payload;
  if (state->raw) {
    payload.value = std::move(body);
  } else if (body.empty()) {
    // An empty JSON body stands for null arguments rather than a parse error.
    payload.value = Json(nullptr);
  } else {
    // Held to the bounds before the parser builds anything, for every command, service and channel alike.
    const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    switch (measure_json(text)) {
      case JsonBound::too_deep:
        return state->fail("the arguments of " + state->key + " nest deeper than " + std::to_string(MAX_JSON_DEPTH) +
                           " levels");
      case JsonBound::too_costly:
        return state->fail("the arguments of " + state->key + " hold too many small values");
      case JsonBound::fits: break;
    }
    // The parser is told not to throw, so an invalid text comes back as a discarded value.
    Json parsed = Json::parse(text.begin(), text.end(), nullptr, false);
    if (parsed.is_discarded()) return state->fail("the arguments of " + state->key + " are not valid JSON");
    payload.value = std::move(parsed);
    RawBody().swap(body);  // the text is not needed while the call runs
  }
  state->dispatch(std::move(payload));
}

// Routes the call by the access decision taken in admit. Each branch either answers through fail
// or hands the sink on in a Responder, which answers later.
void BridgeCall::State::dispatch(Payload payload) {
  const ResolvedPermissions& set = permission_set(*config);
  try {
    switch (decision.kind) {
      case AccessDecision::Kind::refused:  // answered by Bridge::admit
        return fail(decision.error);

      case AccessDecision::Kind::channel: {
        // The arguments must be an object holding an unsigned whole number under "id"; anything
        // else gets the missing-id answer.
        const Json* args = payload.json();
        const Json* id = args && args->is_object() && args->contains("id") ? &(*args)["id"] : nullptr;
        if (!id || !id->is_number_unsigned()) return fail("a channel read needs the channel's id");
        // With no channel table, every id is unknown.
        if (!config->channels) return fail("unknown channel " + std::to_string(id->get<std::uint64_t>()));
        config->channels->pull(id->get<std::uint64_t>(), Responder(sink));
        return;
      }

      case AccessDecision::Kind::app_command: {
        InvokeRequest req{key, std::move(payload), std::move(headers), window_label, config->app, Responder(sink)};
        // A handler that returns false did not take the call, and the call is answered here. One
        // that returns true owns the Responder and answers itself.
        const bool handled = config->commands && config->commands(req);
        if (!handled) fail("command " + key + " not found");
        return;
      }

      case AccessDecision::Kind::builtin: {
        // "plugin:<service>|<operation>"
        std::string_view rest = std::string_view(key).substr(key.starts_with("plugin:") ? 7 : 0);
        const auto bar = rest.find('|');
        Service* service = nullptr;
        if (bar != std::string_view::npos && config->find_service) service = config->find_service(rest.substr(0, bar));
        if (service) {
          // decision.grants and the headers are moved into the call, since nothing after this uses
          // them.
          BuiltinCall call{key,
                           std::string(rest.substr(0, bar)),
                           std::string(rest.substr(bar + 1)),
                           std::move(payload),
                           std::move(headers),
                           window_label,
                           std::move(decision.grants),
                           config->app,
                           Responder(sink),
                           [&set, where = where, window = window_label, webview = webview_label](std::string_view other) {
                             return decide_access(set, other, where, window, webview).kind ==
                                    AccessDecision::Kind::builtin;
                           }};
          // A service that does not take the operation falls through to the not-available answer.
          if (service->handle(call)) return;
        }
        return fail("built-in command " + key + " is not available");
      }
    }
  } catch (const std::exception& e) {
    // A fault in a command body still settles the call.
    return fail("command " + key + " failed: " + e.what());
  }
}

Bridge::Bridge(BridgeConfig config) : config_(std::move(config)) {}

std::optional<BridgeCall> Bridge::admit(BridgeRequest rq, BridgeReplyFn reply) const {
  // Copied: the request's headers move on to the call.
  std::optional<std::string> origin;
  if (auto o = find_header(rq.headers, "Origin")) origin = std::string(*o);
  // Every answer is readable by the calling page: refusals are answers too, and reach the page as data.
  Headers cors{{"Access-Control-Allow-Origin", origin ? *origin : std::string("*")}};

  // A preflight is answered at once with 204. It carries the method allowed, the headers the page
  // asked for (or any), and 600 seconds for which the browser may keep the answer.
  if (rq.method == "OPTIONS") {
    cors.push_back({"Access-Control-Allow-Methods", "POST"});
    const auto asked = find_header(rq.headers, "Access-Control-Request-Headers");
    cors.push_back({"Access-Control-Allow-Headers", asked ? std::string(*asked) : std::string("*")});
    cors.push_back({"Access-Control-Max-Age", "600"});
    reply(BridgeReply{204, "text/plain", {}, std::move(cors)});
    return std::nullopt;
  }

  // From here on every answer, refusal or result, goes through this one sink and carries the CORS
  // headers.
  auto state = std::make_unique<BridgeCall::State>();
  state->config = &config_;
  state->sink = std::make_shared<ReplySink>(std::move(reply), std::move(cors));
  // Answers the call with an error. Returning nothing also drops state, whose sink is already done
  // by then.
  auto refuse = [&](std::string text) -> std::optional<BridgeCall> {
    state->fail(std::move(text));
    return std::nullopt;
  };

  if (rq.method != "POST") return refuse("the bridge takes POST calls only");
  const auto given_key = find_header(rq.headers, IPC_KEY_HEADER);
  // A missing key and a wrong key get the same answer.
  if (!given_key || !same_key(*given_key, config_.channel_key)) return refuse("the call carries no valid channel key");

  std::string_view path = rq.path;
  // One leading slash is dropped, so "/accounts_list" names the command "accounts_list".
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  auto key = percent_decode(path);
  // Both a malformed escape and an empty path end here.
  if (!key || key->empty()) return refuse("the call names no command");
  state->key = std::move(*key);

  // Local only when both the request's origin and the web view's page lie on the shell's own origin.
  if (origin && classify_origin(*origin, config_.shell_origin) == CallContext::local &&
      classify_origin(rq.frame_url, config_.shell_origin) == CallContext::local)
    state->where = CallContext::local;

  const ResolvedPermissions& set = permission_set(config_);
  // The decision is taken on the decoded key, the context settled above, and the labels of the
  // calling window and web view; a call with no Origin header stays remote.
  state->decision = decide_access(set, state->key, state->where, rq.window_label, rq.webview_label);
  // A refusal without text of its own names the key, as in "accounts_list not allowed".
  if (state->decision.kind == AccessDecision::Kind::refused)
    return refuse(state->decision.error.empty() ? state->key + " not allowed" : state->decision.error);

  const auto type = find_header(rq.headers, "Content-Type");
  // Only application/octet-stream, with any parameters after it, makes the body raw; any other
  // type, or none, is read as JSON.
  state->raw = type && type->starts_with("application/octet-stream");

  state->headers.reserve(rq.headers.size());
  // The channel key is left out, so a command never sees it among its headers.
  for (auto& h : rq.headers)
    if (!iequals(h.name, IPC_KEY_HEADER)) state->headers.push_back(std::move(h));
  state->window_label = std::move(rq.window_label);
  state->webview_label = std::move(rq.webview_label);
  return BridgeCall(std::move(state));
}

void Bridge::handle(BridgeRequest rq, BridgeReplyFn reply) const {
  // The body is taken out first, since admit takes the request whole and never looks at the body.
  RawBody body = std::move(rq.body);
  if (auto call = admit(std::move(rq), std::move(reply))) std::move(*call).run(std::move(body));
}

std::string core_api_script(std::string_view channel_key) {
  // Each value is dumped as a JSON string, which the script then reads as a quoted string literal
  // with any quotes or backslashes escaped.
  std::string key = Json(std::string(channel_key)).dump();
  std::string base = Json(std::string(IPC_BASE_URL)).dump();
  std::string header = Json(std::string(IPC_KEY_HEADER)).dump();
  std::string channel = Json(std::string(CHANNEL_FETCH_KEY)).dump();
  std::string native = Json(std::string(webext::POST_FUNCTION)).dump();
  // The script keeps its own copies of fetch, JSON.parse and JSON.stringify from when it runs, so
  // later changes the page makes to those globals do not affect calls. It posts through the
  // extension's function when that is present, and otherwise through fetch to the bridge URL. Both
  // paths send the channel key header and mark byte arrays as octet-stream. A second run leaves an
  // existing window.__FENU__ in place.
  return R"JS((() => {
  if (Object.prototype.hasOwnProperty.call(window, '__FENU__')) return;
  const KEY = )JS" + key + R"JS(;
  const BASE = )JS" + base + R"JS(;
  const KEY_HEADER = )JS" + header + R"JS(;
  const CHANNEL = )JS" + channel + R"JS(;
  const send = window.fetch.bind(window);
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const isBytes = (v) => v instanceof ArrayBuffer || ArrayBuffer.isView(v);
  const asBytes = (v) => (v instanceof Uint8Array ? v : ArrayBuffer.isView(v)
    ? new Uint8Array(v.buffer, v.byteOffset, v.byteLength) : new Uint8Array(v));
  // The web-process extension's direct line to the shell, when it is there; it is taken off the window
  // before the page's own scripts run.
  const NATIVE = )JS" + native + R"JS(;
  const direct = typeof window[NATIVE] === 'function' ? window[NATIVE] : null;
  if (direct) delete window[NATIVE];

  // The headers of a call that names none of its own, as the extension takes them.
  const PLAIN = {
    json: stringify([['content-type', 'application/json'], [KEY_HEADER.toLowerCase(), KEY]]),
    bytes: stringify([['content-type', 'application/octet-stream'], [KEY_HEADER.toLowerCase(), KEY]]),
  };

  function post(path, headers, body, into) {
    return new Promise((resolve, reject) => {
      direct(path, headers, body, (status, answer) => {
        if (status === 0) {
          reject('the call did not reach the shell: ' + answer);
          return;
        }
        let data;
        try {
          if (typeof answer === 'string') data = answer === '' ? null : parse(answer);
          else if (typeof answer === 'number') data = into.subarray(0, answer);
          else data = answer;
        } catch (e) {
          reject(e);
          return;
        }
        if (status >= 200 && status < 300) resolve(data);
        else reject(data);
      }, into);
    });
  }

  // Calls a command of the shell. Byte arrays travel raw; anything else as JSON. The promise resolves
  // with the answer's value and rejects with the error's value (normally a string). options.into, a
  // Uint8Array, may take an answer of raw bytes: the answer is then a view of its first bytes.
  async function invoke(cmd, args = {}, options = {}) {
    const into = options && options.into instanceof Uint8Array ? options.into : undefined;
    if (direct && !(options && options.headers)) {
      const path = '/' + encodeURIComponent(String(cmd));
      if (isBytes(args)) return post(path, PLAIN.bytes, asBytes(args), into);
      return post(path, PLAIN.json, stringify(args === undefined ? {} : args), into);
    }
    const headers = new Headers((options && options.headers) || {});
    let body;
    if (isBytes(args)) {
      body = direct ? asBytes(args) : args;
      headers.set('Content-Type', 'application/octet-stream');
    } else {
      body = stringify(args === undefined ? {} : args);
      headers.set('Content-Type', 'application/json');
    }
    headers.set(KEY_HEADER, KEY);
    const path = encodeURIComponent(String(cmd));
    if (direct) return post('/' + path, stringify([...headers]), body, into);
    let response;
    try {
      response = await send(BASE + path, { method: 'POST', body, headers });
    } catch (e) {
      throw 'the call did not reach the shell: ' + ((e && e.message) || String(e));
    }
    let data;
    if ((response.headers.get('Content-Type') || '').startsWith('application/octet-stream')) {
      data = new Uint8Array(await response.arrayBuffer());
    } else {
      const text = await response.text();
      data = text === '' ? null : parse(text);
    }
    if (response.ok) return data;
    throw data;
  }

  // The next chunk of a data channel (a Uint8Array), or null at its end; `into` as for invoke.
  const readChannel = (id, into) => invoke(CHANNEL, { id }, into ? { into } : {});

  const core = Object.freeze({ invoke, readChannel });
  const api = {};
  Object.defineProperty(api, 'core', { value: core, enumerable: true });
  Object.defineProperty(window, '__FENU__', { value: api, enumerable: false });
})();
)JS";
}

}  // namespace fenu::host
