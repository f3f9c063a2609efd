/*
 * Maps the page's command names to bodies that read typed arguments from the call's JSON payload
 * and answer through its responder. invoke_handler finds the name in kCommands and runs its body.
 * Each body reads its arguments through read, which answers the first argument error itself, and
 * then hands the result of a fenu function to answer. Bodies answer on the calling thread, except
 * perf_get and perf_set, which move the whole call into a blocking job and answer from there.
 */
#include "main/dispatcher.hpp"

#include <utility>

#include "host/http_service.hpp"
#include "main/background.hpp"
#include "main/device_label.hpp"
#include "perf/commands.hpp"
#include "main/accounts.hpp"
#include "main/folders.hpp"
#include "main/relaunch.hpp"
#include "main/links.hpp"
#include "main/update.hpp"

namespace fenu {
namespace {

// Every type not listed, the number types among them, reads as "a number".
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
  // A null JSON pointer means the call carries raw bytes, which is always an error here. A payload
  // that is not an object is treated as having no keys.
  const host::Json* payload = req.payload.json();
  if (!payload) return std::unexpected(ArgError{argument_error(req.cmd, key, "the call carries raw bytes, not keyed arguments")});
  if (payload->is_object()) {
    if (auto it = payload->find(key); it != payload->end()) return &*it;
  }
  // The pointer returned points into the request's payload and is valid only while the request
  // lives.
  if (required) return std::unexpected(ArgError{argument_error(req.cmd, key, "missing required key")});
  return nullptr;
}

}  // namespace

// For example, ("open_url", "url", "missing required key") gives "invalid argument `url` of
// command `open_url`: missing required key".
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

std::expected<std::string, ArgError> arg_path(const host::InvokeRequest& req, std::string_view key) {
  auto text = arg_string(req, key);
  // A string read error passes through unchanged; only a good string is checked for NUL.
  if (text && text->find('\0') != std::string::npos)
    return std::unexpected(ArgError{argument_error(req.cmd, key, "a path cannot hold a NUL character")});
  return text;
}

std::expected<std::optional<std::string>, ArgError> arg_optional_string(const host::InvokeRequest& req,
                                                                        std::string_view key) {
  auto m = member(req, key, false);
  if (!m) return std::unexpected(m.error());
  // An absent key and an explicit null both give an empty optional.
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
  // Copies the member's value out, whatever its JSON type.
  return **m;
}

namespace {

using Body = void (*)(host::InvokeRequest&);

// Answers a body's result: success with its JSON value, failure with its text.
template <class T>
void answer(host::InvokeRequest& req, std::expected<T, std::string> result) {
  // The call is rejected with the error text. For a void T, success resolves with JSON null.
  if (!result) return req.responder.reject(result.error());
  if constexpr (std::is_void_v<T>) req.responder.resolve(nullptr);
  else req.responder.resolve(host::Json(std::move(*result)));
}

// Reads one argument; on failure answers the argument error and gives nothing.
template <class T>
std::optional<T> read(host::InvokeRequest& req, std::expected<T, ArgError> arg) {
  // The call is already answered after a failed read, so the caller must return at once and answer
  // nothing more.
  if (!arg) {
    req.responder.reject(arg.error().text);
    return std::nullopt;
  }
  return std::move(*arg);
}

// Returns only when the restart could not start the program: the call then answers why.
void perf_relaunch(host::InvokeRequest& req) { answer(req, req.app.restart()); }
void device_label_command(host::InvokeRequest& req) { req.responder.resolve(device_label()); }

// perf_get and perf_set take the call over and answer it from a job on the pool's lane for child
// processes. The handle is copied first: the job takes the whole call, the handle in it included.
void perf_get(host::InvokeRequest& req) {
  // The handle is copied before req is moved into the lambda, because the move leaves req.app
  // unusable for the spawn call.
  const host::AppHandle app = req.app;
  app.spawn_blocking([call = std::move(req)]() mutable { call.responder.resolve(perf::perf_snapshot_task()); },
                     host::BlockingLane::processes);
}

void perf_set(host::InvokeRequest& req) {
  // The argument is read first: a call without it is answered here and starts no job.
  auto patch = read(req, arg_json(req, "patch"));
  // A missing patch was already rejected by read, so no job starts.
  if (!patch) return;
  const host::AppHandle app = req.app;
  app.spawn_blocking(
      [call = std::move(req), patch = std::move(*patch)]() mutable {
        auto info = perf::apply_perf_patch_task(patch);
        if (info) call.responder.resolve(std::move(*info));
        else call.responder.reject(std::move(info.error()));
      },
      host::BlockingLane::processes);
}

// dump(-1, ' ', false, replace) writes compact JSON without escaping non-ASCII and replaces
// invalid UTF-8 instead of throwing.
void accounts_list_cmd(host::InvokeRequest& req) {
  // Written here so that each entry keeps its field order.
  req.responder.resolve_json_text(
      accounts_list(path_service(req.app)).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void account_remember_cmd(host::InvokeRequest& req) {
  // Arguments are read in order and the first bad one stops the body, so the rejection names only
  // that key.
  auto id = read(req, arg_string(req, "id"));
  if (!id) return;
  auto username = read(req, arg_string(req, "username"));
  if (!username) return;
  auto handle = read(req, arg_optional_string(req, "handle"));
  if (!handle) return;
  auto avatar = read(req, arg_optional_string(req, "avatar"));
  if (!avatar) return;
  answer(req, account_remember(path_service(req.app), *id, std::move(*username), std::move(*handle), std::move(*avatar),
                               host::cookie_jar_control(req.app)));
}

void account_switch_cmd(host::InvokeRequest& req) {
  auto id = read(req, arg_string(req, "id"));
  if (!id) return;
  // The callback is relaunch(), which never returns: it starts the new process and ends this one
  // with code 0.
  answer(req, account_switch(path_service(req.app), *id, [] { relaunch(); }, host::cookie_jar_control(req.app)));
}

void account_add_new_cmd(host::InvokeRequest& req) {
  answer(req, account_add_new(path_service(req.app), [] { relaunch(); }, host::cookie_jar_control(req.app)));
}

void account_forget_cmd(host::InvokeRequest& req) {
  auto id = read(req, arg_string(req, "id"));
  if (!id) return;
  answer(req, account_forget(path_service(req.app), *id));
}

void cmd_background_get(host::InvokeRequest& req) { req.responder.resolve(background_get()); }

void cmd_background_set(host::InvokeRequest& req) {
  if (auto enabled = read(req, arg_bool(req, "enabled"))) answer(req, background_set(*enabled));
}

void cmd_open_url(host::InvokeRequest& req) {
  if (auto url = read(req, arg_string(req, "url"))) answer(req, open_url(*url));
}

void cmd_update_stage(host::InvokeRequest& req) {
  // update_dir is resolved only when update_stage calls the lambda. The lambda holds req by
  // reference, so it is valid only during this call.
  answer(req, update_stage(req.headers, req.payload, [&] { return update_dir(req.app); }));
}

void cmd_update_install(host::InvokeRequest& req) {
  auto path = read(req, arg_path(req, "path"));
  if (!path) return;
  // No start hook; the exit hook ends the application through its handle with the given code.
  const InstallHooks hooks{.start = {}, .exit = [app = req.app](int code) { app.exit(code); }};
  answer(req, update_install(*path, [&] { return update_dir(req.app); }, hooks));
}

// The command table: exact names, one body each, one line per command.
constexpr std::pair<std::string_view, Body> kCommands[] = {
    {"device_label", device_label_command},
    {"perf_get", perf_get},
    {"perf_set", perf_set},
    {"perf_relaunch", perf_relaunch},
    {"accounts_list", accounts_list_cmd},
    {"account_remember", account_remember_cmd},
    {"account_switch", account_switch_cmd},
    {"account_add_new", account_add_new_cmd},
    {"account_forget", account_forget_cmd},
    {"background_get", cmd_background_get},
    {"background_set", cmd_background_set},
    {"open_url", cmd_open_url},
    {"update_stage", cmd_update_stage},
    {"update_install", cmd_update_install},
};

}  // namespace

// Searches in table order for an exact name match. False means the name is not one of these
// commands, and the call is left untouched.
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
