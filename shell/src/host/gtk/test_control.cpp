// Test builds only: the control socket of the e2e harness. FENU_TEST_CONTROL names a Unix socket path; the
// shell listens there once its window "main" exists. Each request is one line holding a JSON string, the
// body of an async JavaScript function run in the main web view's page (so `return await ...` works); each
// answer is one line of JSON: {"ok":true,"value":<the result as JSON>} or {"ok":false,"error":"<text>"}.
#ifdef FENU_TEST_BUILD
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

#include "host/channel.hpp"
#include "host/gtk/backend.hpp"

namespace fenu::host::gtk {
namespace {

struct Pending {
  std::promise<std::string> answer;
};

std::string answer_line(bool ok, const Json& value) {
  Json out = ok ? Json{{"ok", true}, {"value", value}} : Json{{"ok", false}, {"error", value}};
  return out.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

void on_result(GObject* source, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    pending->answer.set_value(answer_line(false, error ? error->message : "unknown error"));
    if (error) g_error_free(error);
    return;
  }
  Json parsed = nullptr;
  if (char* text = jsc_value_to_json(value, 0)) {
    parsed = Json::parse(text, nullptr, false);
    if (parsed.is_discarded()) parsed = nullptr;
    g_free(text);
  }
  g_object_unref(value);
  pending->answer.set_value(answer_line(true, parsed));
}

void serve_connection(int fd, WebKitWebView* view) {
  std::string buffer;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = buffer.find('\n')) != std::string::npos) {
      const std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      std::string reply;
      Json request = Json::parse(line, nullptr, false);
      if (!request.is_string()) {
        reply = answer_line(false, "a request is one line holding a JSON string");
      } else {
        Pending pending;
        auto future = pending.answer.get_future();
        post_to_main([view, source = request.get<std::string>(), &pending] {
          webkit_web_view_call_async_javascript_function(view, source.c_str(), -1, nullptr, nullptr,
                                                         "fenu-test-control", nullptr, on_result, &pending);
        });
        reply = future.get();
      }
      for (std::size_t sent = 0; sent < reply.size();) {
        const ssize_t w = ::write(fd, reply.data() + sent, reply.size() - sent);
        if (w <= 0) {
          ::close(fd);
          return;
        }
        sent += static_cast<std::size_t>(w);
      }
    }
  }
  ::close(fd);
}

}  // namespace

bool test_command(InvokeRequest& req) {
  if (req.cmd == "__test_echo") {
    // Raw bytes come back as they came; JSON comes back with the headers the call carried.
    if (auto* raw = req.payload.raw()) {
      req.responder.resolve_bytes(std::move(*raw));
    } else {
      Json headers = Json::object();
      for (const auto& h : req.headers) headers[h.name] = h.value;
      req.responder.resolve(Json{{"payload", *req.payload.json()}, {"headers", headers}, {"window", req.window_label}});
    }
    return true;
  }
  if (req.cmd == "__test_stream") {
    // {"chunks": N, "size": S, "fail": optional text}: N chunks of S bytes (chunk i filled with i % 256)
    // written from the worker pool, then the end or the failure. Answers the channel's id at once.
    const Json args = req.payload.json() ? *req.payload.json() : Json::object();
    const int chunks = args.value("chunks", 0);
    const std::size_t size = args.value("size", std::size_t{1});
    const std::string fail = args.value("fail", std::string());
    auto channel = req.app.open_channel();
    req.responder.resolve(channel->id());
    req.app.spawn_blocking([channel, chunks, size, fail] {
      for (int i = 0; i < chunks; ++i) channel->send(RawBody(size, static_cast<std::uint8_t>(i % 256)));
      if (fail.empty()) channel->close();
      else channel->fail(fail);
    });
    return true;
  }
  if (req.cmd == "__test_exit") {
    // The orderly exit with {"code": N}, asked from a worker thread.
    const int code = req.payload.json() ? req.payload.json()->value("code", 0) : 0;
    req.responder.resolve(nullptr);
    req.app.spawn_blocking([app = req.app, code] { app.exit(code); });
    return true;
  }
  return false;
}

void test_marker(const std::string& line) {
  std::printf("fenu-test: %s\n", line.c_str());
  std::fflush(stdout);
}

void start_test_control(WebKitWebView* view) {
  const char* path = std::getenv("FENU_TEST_CONTROL");
  if (!path || !*path) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof addr.sun_path) {
    test_marker("control socket path too long");
    return;
  }
  std::strcpy(addr.sun_path, path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::unlink(path);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    test_marker(std::string("control socket failed: ") + std::strerror(errno));
    return;
  }
  g_object_ref(view);
  std::thread([fd, view] {
    for (;;) {
      const int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) {
        if (errno == EINTR) continue;
        return;
      }
      std::thread(serve_connection, conn, view).detach();
    }
  }).detach();
  test_marker(std::string("control listening on ") + path);
}

}  // namespace fenu::host::gtk
#endif
