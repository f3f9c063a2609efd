#include "main/dispatcher.hpp"

#include <utility>

#include "main/device_label.hpp"

namespace fenu {
namespace {

std::string_view kind_name(const host::Json& v) {
  switch (v.type()) {
    case host::Json::value_t::null: return "null";
    case host::Json::value_t::boolean: return "a boolean";
    case host::Json::value_t::string: return "a string";
    case host::Json::value_t::array: return "an array";
    case host::Json::value_t::object: return "an object";
    default: return "a number";
  }
}

// The member `key` of a keyed payload, or the error of reading it.
std::expected<const host::Json*, ArgError> member(const host::InvokeRequest& req, std::string_view key,
                                                  bool required) {
  const host::Json* payload = req.payload.json();
  if (!payload) return std::unexpected(ArgError{argument_error(req.cmd, key, "the call carries raw bytes, not keyed arguments")});
  if (payload->is_object()) {
    if (auto it = payload->find(key); it != payload->end()) return &*it;
  }
  if (required) return std::unexpected(ArgError{argument_error(req.cmd, key, "missing required key")});
  return nullptr;
}

}  // namespace

std::string argument_error(std::string_view command, std::string_view key, std::string_view reason) {
  return "invalid argument `" + std::string(key) + "` of command `" + std::string(command) + "`: " + std::string(reason);
}

std::expected<std::string, ArgError> arg_string(const host::InvokeRequest& req, std::string_view key) {
  auto m = member(req, key, true);
  if (!m) return std::unexpected(m.error());
  if (!(*m)->is_string())
    return std::unexpected(ArgError{argument_error(req.cmd, key, std::string("expected a string, got ") + std::string(kind_name(**m)))});
  return (*m)->get<std::string>();
}

std::expected<std::optional<std::string>, ArgError> arg_optional_string(const host::InvokeRequest& req,
                                                                        std::string_view key) {
  auto m = member(req, key, false);
  if (!m) return std::unexpected(m.error());
  if (!*m || (*m)->is_null()) return std::optional<std::string>();
  if (!(*m)->is_string())
    return std::unexpected(ArgError{argument_error(req.cmd, key, std::string("expected a string or null, got ") + std::string(kind_name(**m)))});
  return std::optional((*m)->get<std::string>());
}

std::expected<bool, ArgError> arg_bool(const host::InvokeRequest& req, std::string_view key) {
  auto m = member(req, key, true);
  if (!m) return std::unexpected(m.error());
  if (!(*m)->is_boolean())
    return std::unexpected(ArgError{argument_error(req.cmd, key, std::string("expected a boolean, got ") + std::string(kind_name(**m)))});
  return (*m)->get<bool>();
}

std::expected<host::Json, ArgError> arg_json(const host::InvokeRequest& req, std::string_view key) {
  auto m = member(req, key, true);
  if (!m) return std::unexpected(m.error());
  return **m;
}

namespace {

using Body = void (*)(host::InvokeRequest&);

// Answers a body's result: success with its JSON value, failure with its text.
template <class T>
void answer(host::InvokeRequest& req, std::expected<T, std::string> result) {
  if (!result) return req.responder.reject(result.error());
  if constexpr (std::is_void_v<T>) req.responder.resolve(nullptr);
  else req.responder.resolve(host::Json(std::move(*result)));
}

// Reads one argument; on failure answers the argument error and gives nothing.
template <class T>
std::optional<T> read(host::InvokeRequest& req, std::expected<T, ArgError> arg) {
  if (!arg) {
    req.responder.reject(arg.error().text);
    return std::nullopt;
  }
  return std::move(*arg);
}

void perf_relaunch(host::InvokeRequest& req) { req.app.restart(); }
void device_label_command(host::InvokeRequest& req) { req.responder.resolve(device_label()); }

// The command table: exact names, one body each, one line per command.
constexpr std::pair<std::string_view, Body> kCommands[] = {
    {"device_label", device_label_command},
    {"perf_relaunch", perf_relaunch},
};

}  // namespace

bool invoke_handler(host::InvokeRequest& req) {
  for (const auto& [name, body] : kCommands) {
    if (name == req.cmd) {
      body(req);
      return true;
    }
  }
  return false;
}

}  // namespace fenu
