/*
 * Helpers shared by the built-in services: reading typed arguments out of a JSON object, a table
 * of numbered resources, RGBA image checks, path arithmetic and folder lookup, app facts, page
 * events, and a model of menus. The argument readers and most operations answer with
 * std::expected, so an error travels as text back to the page's call. ResourceTable hands out the
 * rids that MenuModel uses to name menu items and images; the table and each MenuItem guard their
 * state with their own mutex. EventHub keeps listeners by id and turns each emitted event into one
 * script per matching listener, delivered after its lock is released. A process-wide hub, set with
 * set_page_event_hub, lets other code emit to pages.
 */
#include "host/builtin_support.hpp"

#include <algorithm>
#include <cctype>

namespace fenu::host {

// ---- arguments ----

const Json* args_object(const Json* payload) {
  // A call sent with no arguments, null or none, reads as an empty object; any other non-object
  // gives nullptr, which callers must check.
  static const Json empty = Json::object();
  if (!payload || payload->is_null()) return &empty;
  return payload->is_object() ? payload : nullptr;
}

// Example: op "join", name "paths" and reason "missing" give "invalid argument `paths` of join:
// missing".
std::string invalid_argument(std::string_view op, std::string_view name, std::string_view reason) {
  return "invalid argument `" + std::string(name) + "` of " + std::string(op) + ": " + std::string(reason);
}

namespace {

// A JSON null counts as missing, so the optional readers treat {"id": null} like no id at all.
const Json* find_arg(const Json& args, std::string_view name) {
  const auto it = args.find(name);
  return it == args.end() || it->is_null() ? nullptr : &*it;
}

}  // namespace

std::expected<std::string, std::string> arg_text(const Json& args, std::string_view op, std::string_view name) {
  const Json* v = find_arg(args, name);
  if (!v) return std::unexpected(invalid_argument(op, name, "missing"));
  if (!v->is_string()) return std::unexpected(invalid_argument(op, name, "expected a string"));
  return v->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> arg_optional_text(const Json& args, std::string_view op,
                                                                         std::string_view name) {
  const Json* v = find_arg(args, name);
  // Absent or null gives an empty optional; only a non-string value is an error.
  if (!v) return std::optional<std::string>();
  if (!v->is_string()) return std::unexpected(invalid_argument(op, name, "expected a string"));
  return std::optional<std::string>(v->get<std::string>());
}

std::expected<std::uint64_t, std::string> arg_uint(const Json& args, std::string_view op, std::string_view name) {
  const Json* v = find_arg(args, name);
  if (!v) return std::unexpected(invalid_argument(op, name, "missing"));
  // A parsed non-negative number is stored unsigned. A signed integer is taken only when it is not
  // negative, so -1 is refused while 3 passes either way; fractions are refused.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::unexpected(invalid_argument(op, name, "expected a whole number"));
}

std::expected<bool, std::string> arg_flag(const Json& args, std::string_view op, std::string_view name) {
  const Json* v = find_arg(args, name);
  if (!v) return std::unexpected(invalid_argument(op, name, "missing"));
  if (!v->is_boolean()) return std::unexpected(invalid_argument(op, name, "expected a boolean"));
  return v->get<bool>();
}

std::expected<double, std::string> arg_number(const Json& args, std::string_view op, std::string_view name) {
  const Json* v = find_arg(args, name);
  if (!v) return std::unexpected(invalid_argument(op, name, "missing"));
  if (!v->is_number()) return std::unexpected(invalid_argument(op, name, "expected a number"));
  // Integers are accepted too, and converted to double.
  return v->get<double>();
}

std::expected<std::vector<std::string>, std::string> arg_texts(const Json& args, std::string_view op,
                                                               std::string_view name) {
  const Json* v = find_arg(args, name);
  if (!v) return std::unexpected(invalid_argument(op, name, "missing"));
  if (!v->is_array()) return std::unexpected(invalid_argument(op, name, "expected a list of strings"));
  std::vector<std::string> out;
  // The first non-string element fails the whole list, so nothing partial is returned.
  for (const auto& e : *v) {
    if (!e.is_string()) return std::unexpected(invalid_argument(op, name, "expected a list of strings"));
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> arg_bytes(const Json& args, std::string_view op,
                                                                std::string_view name) {
  const Json* v = find_arg(args, name);
  if (!v) return std::unexpected(invalid_argument(op, name, "missing"));
  // Binary JSON values are copied as they are. Otherwise each element must be an unsigned number
  // from 0 to 255, so [0, 255] passes and [256] or [-1] fails.
  if (v->is_binary()) return std::vector<std::uint8_t>(v->get_binary().begin(), v->get_binary().end());
  if (!v->is_array()) return std::unexpected(invalid_argument(op, name, "expected a byte array"));
  std::vector<std::uint8_t> out;
  out.reserve(v->size());
  for (const auto& e : *v) {
    if (!e.is_number_unsigned() || e.get<std::uint64_t>() > 255)
      return std::unexpected(invalid_argument(op, name, "expected a byte array"));
    out.push_back(static_cast<std::uint8_t>(e.get<std::uint64_t>()));
  }
  return out;
}

// ---- resources ----

std::uint32_t ResourceTable::add(std::shared_ptr<Resource> resource) {
  // rids come from a counter read under the table's lock, so two concurrent adds never get the
  // same one.
  std::lock_guard lock(mutex_);
  const auto rid = next_++;
  resources_.emplace(rid, std::move(resource));
  return rid;
}

std::shared_ptr<Resource> ResourceTable::get(std::uint32_t rid) const {
  std::lock_guard lock(mutex_);
  const auto it = resources_.find(rid);
  // Hands out shared ownership, so a resource closed meanwhile stays alive for whoever already got
  // it.
  return it == resources_.end() ? nullptr : it->second;
}

bool ResourceTable::close(std::uint32_t rid) {
  std::lock_guard lock(mutex_);
  // False when the rid was never given out or is already closed.
  return resources_.erase(rid) > 0;
}

std::expected<IconImage, std::string> image_from_rgba(std::vector<std::uint8_t> rgba, std::uint64_t width,
                                                      std::uint64_t height) {
  // 32768 pixels per side bound width * height * 4 to 2^32 bytes, which fits the uint64_t
  // arithmetic below and the uint32_t fields.
  constexpr std::uint64_t limit = 1u << 15;  // pixels per side
  if (width == 0 || height == 0 || width > limit || height > limit)
    return std::unexpected("image size " + std::to_string(width) + "x" + std::to_string(height) + " is not usable");
  // Example: 2x3 needs 2 * 3 * 4 = 24 bytes, so 23 or 25 are refused.
  if (rgba.size() != width * height * 4)
    return std::unexpected("image of " + std::to_string(width) + "x" + std::to_string(height) + " needs " +
                           std::to_string(width * height * 4) + " bytes of RGBA, got " + std::to_string(rgba.size()));
  return IconImage{std::move(rgba), static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

// ---- path ----

namespace {

// A lone "/" is kept so the root stays the root: "a//" gives "a", and "/" stays "/".
std::string strip_trailing_slashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

std::string normalize_path(std::string_view p) {
  if (p.empty()) return ".";
  // Lexical only, without asking the file system: "a/./b/../c/" becomes "a/c/" and then "a/c".
  std::string out = std::filesystem::path(std::string(p)).lexically_normal().string();
  out = strip_trailing_slashes(std::move(out));
  // An empty result stands for the current directory.
  return out.empty() ? "." : out;
}

std::string join_paths(const std::vector<std::string>& parts) {
  std::string joined;
  for (const auto& p : parts) {
    // Empty parts are skipped, and a later absolute part is not special: {"a", "/b"} joins to
    // "a//b", which normalizes to "a/b".
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  return normalize_path(joined);
}

// Examples: "/usr/lib/" gives "/usr", "/a" gives "/", and both "a" and "" give ".".
std::string dirname_of(std::string_view path) {
  if (path.empty()) return ".";
  const std::string p = strip_trailing_slashes(std::string(path));
  const auto slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return strip_trailing_slashes(p.substr(0, slash));
}

std::string basename_of(std::string_view path) {
  const std::string p = strip_trailing_slashes(std::string(path));
  // The root has no name.
  if (p == "/") return "";
  const auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string extname_of(std::string_view path) {
  const std::string name = basename_of(path);
  if (name == "." || name == "..") return "";
  const auto dot = name.rfind('.');
  // A leading dot is part of the name, not an extension: ".bashrc" gives "" and "a.tar.gz" gives
  // ".gz".
  return dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
}

std::optional<std::string> env_folder(const PathFolders& f, std::string_view var, std::string_view home_relative) {
  if (f.env) {
    // The variable is used only when it holds an absolute path; a relative or empty value falls
    // back to HOME below.
    if (auto v = f.env(var); v && !v->empty() && v->front() == '/') return *v;
  }
  // Folders with no home-relative default (home, runtime) come only from their variable.
  if (home_relative.empty() || !f.env) return std::nullopt;
  const auto home = f.env("HOME");
  if (!home || home->empty()) return std::nullopt;
  // Example: with XDG_CONFIG_HOME unset and HOME set to "/home/u", "config" gives
  // "/home/u/.config".
  return *home + "/" + std::string(home_relative);
}

std::optional<std::string> base_folder(const PathFolders& f, std::string_view name) {
  // app_config and app_cache are the common folder with the app's identifier appended.
  auto with_id = [&](std::optional<std::string> base) -> std::optional<std::string> {
    if (!base) return std::nullopt;
    return *base + "/" + f.identifier;
  };
  auto text = [](const std::optional<std::filesystem::path>& p) -> std::optional<std::string> {
    if (!p) return std::nullopt;
    return p->string();
  };
  if (name == "app_data") return text(f.app_data);
  if (name == "app_local_data") return text(f.app_local_data);
  if (name == "app_config") return with_id(env_folder(f, "XDG_CONFIG_HOME", ".config"));
  if (name == "app_cache") return with_id(env_folder(f, "XDG_CACHE_HOME", ".cache"));
  if (name == "app_log") {
    auto data = text(f.app_data);
    // The log folder is a logs folder inside app_data, with no variable of its own.
    return data ? std::optional<std::string>(*data + "/logs") : std::nullopt;
  }
  if (name == "data") return env_folder(f, "XDG_DATA_HOME", ".local/share");
  if (name == "local_data") {
    if (!f.app_local_data) return std::nullopt;
    // local_data is the folder that holds app_local_data, not a folder looked up on its own.
    return f.app_local_data->parent_path().string();
  }
  if (name == "config") return env_folder(f, "XDG_CONFIG_HOME", ".config");
  if (name == "cache") return env_folder(f, "XDG_CACHE_HOME", ".cache");
  if (name == "home") return env_folder(f, "HOME", "");
  if (name == "runtime") return env_folder(f, "XDG_RUNTIME_DIR", "");
  if (name == "temp") return f.temp.empty() ? std::nullopt : std::optional<std::string>(f.temp.string());
  if (name == "executable") {
    if (!f.executable) return std::nullopt;
    // The folder that holds the executable, not the file itself.
    return f.executable->parent_path().string();
  }
  return std::nullopt;
}

// Every name that resolve_directory accepts; a name listed here that base_folder cannot find is
// reported as unavailable rather than unknown.
constexpr std::string_view DIRECTORY_NAMES[] = {"app_cache", "app_config", "app_data", "app_local_data",
                                                "app_log",   "cache",      "config",   "data",
                                                "executable", "home",      "local_data", "runtime",
                                                "temp"};

}  // namespace

std::expected<Json, std::string> path_operation(std::string_view op, const Json& args, const PathFolders& folders,
                                                const std::filesystem::path& cwd) {
  // The operations on one path read "path"; basename also takes an optional "ext".
  if (op == "normalize" || op == "dirname" || op == "extname" || op == "is_absolute" || op == "basename") {
    auto path = arg_text(args, op, "path");
    if (!path) return std::unexpected(path.error());
    if (op == "normalize") return normalize_path(*path);
    if (op == "dirname") return dirname_of(*path);
    if (op == "extname") return extname_of(*path);
    // Only a leading slash counts as absolute.
    if (op == "is_absolute") return !path->empty() && path->front() == '/';
    auto ext = arg_optional_text(args, op, "ext");
    if (!ext) return std::unexpected(ext.error());
    std::string name = basename_of(*path);
    // The suffix is cut only when it is shorter than the name: with ext ".txt", "a.txt" gives "a"
    // but ".txt" stays ".txt".
    if (*ext && !(*ext)->empty() && name.size() > (*ext)->size() && name.ends_with(**ext))
      name.resize(name.size() - (*ext)->size());
    return name;
  }
  if (op == "join" || op == "resolve") {
    auto paths = arg_texts(args, op, "paths");
    if (!paths) return std::unexpected(paths.error());
    if (op == "join") return join_paths(*paths);
    std::string out = cwd.string();
    for (const auto& p : *paths) {
      if (p.empty()) continue;
      // Each absolute part starts over, so cwd "/home/u" with ["x", "/tmp", "y"] gives "/tmp/y";
      // empty parts are skipped.
      out = p.front() == '/' ? p : out + "/" + p;
    }
    return normalize_path(out);
  }
  if (op == "resolve_directory") {
    auto name = arg_text(args, op, "directory");
    if (!name) return std::unexpected(name.error());
    auto sub = arg_optional_text(args, op, "path");
    if (!sub) return std::unexpected(sub.error());
    // The name is checked against the list first, so an unknown name and a folder missing on this
    // system get different answers.
    if (std::find(std::begin(DIRECTORY_NAMES), std::end(DIRECTORY_NAMES), *name) == std::end(DIRECTORY_NAMES))
      return std::unexpected("unknown directory " + *name);
    auto base = base_folder(folders, *name);
    if (!base) return std::unexpected("the " + *name + " directory cannot be found on this system");
    // With no sub path, or an empty one, the folder itself is answered.
    if (!*sub || (*sub)->empty()) return normalize_path(*base);
    return join_paths({*base, **sub});
  }
  return std::unexpected("path operation " + std::string(op) + " is not available");
}

// ---- app ----

std::string version_text(const SemVer& v) {
  // Example: 1.2.3 with pre_release ["alpha", "1"] and build ["5"] gives "1.2.3-alpha.1+5"; empty
  // lists add nothing.
  std::string out = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  auto add = [&out](char sep, const std::vector<std::string>& parts) {
    for (std::size_t i = 0; i < parts.size(); ++i) {
      out += i == 0 ? sep : '.';
      out += parts[i];
    }
  };
  add('-', v.pre_release);
  add('+', v.build);
  return out;
}

// nullopt means the operation is unknown, while a Json null (as for bundle_type) is a real answer.
std::optional<Json> app_query(const AppContext& context, std::string_view op) {
  if (op == "name") return context.package_info.name;
  if (op == "version") return version_text(context.package_info.version);
  if (op == "identifier") return context.identity.identifier;
  if (op == "shell_version") return std::string(SHELL_VERSION);
  // The program runs from its build here, not from an installed package of a known kind.
  if (op == "bundle_type") return nullptr;
  if (op == "supports_multiple_windows") return true;
  return std::nullopt;
}

// ---- events ----

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  // Only letters, digits and the characters - / : _ are allowed, and the empty name is refused.
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' || c == '_';
  });
}

std::optional<std::uint32_t> EventHub::listen(std::string event, std::string window_label,
                                              std::optional<std::string> target, Json handler) {
  std::lock_guard lock(mutex_);
  // The count covers only the calling window's label and walks every listener, so the
  // MAX_LISTENERS limit holds for each window separately.
  const auto held = std::count_if(listeners_.begin(), listeners_.end(),
                                  [&](const auto& l) { return l.second.window_label == window_label; });
  if (static_cast<std::size_t>(held) >= MAX_LISTENERS) return std::nullopt;
  const auto id = next_++;
  listeners_.emplace(id, Listener{std::move(event), std::move(window_label), std::move(target), std::move(handler)});
  return id;
}

bool EventHub::unlisten(std::string_view event, std::uint32_t id) {
  std::lock_guard lock(mutex_);
  const auto it = listeners_.find(id);
  // The id must also belong to the named event; a matching id under another event is left in place
  // and false is returned.
  if (it == listeners_.end() || it->second.event != event) return false;
  listeners_.erase(it);
  return true;
}

void EventHub::forget_window(std::string_view window_label) {
  std::lock_guard lock(mutex_);
  // Drops every listener registered from that window, whatever its target.
  std::erase_if(listeners_, [&](const auto& l) { return l.second.window_label == window_label; });
}

std::size_t EventHub::size() const {
  std::lock_guard lock(mutex_);
  return listeners_.size();
}

std::string EventHub::dispatch_script(const std::string& event, std::uint32_t id, const Json& handler,
                                      const Json& payload) {
  // The handler is sent back as given, so the page's dispatch can find its callback.
  const Json message = {{"event", event}, {"id", id}, {"handler", handler}, {"payload", payload}};
  // ASCII only, so no line or paragraph separator reaches the script's text unescaped.
  const std::string data = message.dump(-1, ' ', true, Json::error_handler_t::replace);
  return "(() => { const api = window.__FENU__; if (api && api.event) api.event.dispatch(" + data + "); })();";
}

template <class Pred>
void EventHub::send(std::string_view event, const Json& payload, Pred pick) {
  std::vector<std::pair<std::string, std::string>> out;
  {
    std::lock_guard lock(mutex_);
    // Scripts are built under the lock and delivered after it is released, so deliver_ runs
    // without the hub's lock held.
    for (const auto& [id, l] : listeners_)
      if (l.event == event && pick(l)) out.emplace_back(l.window_label, dispatch_script(l.event, id, l.handler, payload));
  }
  for (const auto& [label, script] : out) deliver_(label, script);
}

void EventHub::emit(std::string_view event, const Json& payload) {
  send(event, payload, [](const Listener&) { return true; });
}

void EventHub::emit_to(std::string_view target, std::string_view event, const Json& payload) {
  // A listener that named a target matches only that target; one without a target is reached
  // through the label of the window that registered it.
  send(event, payload, [target](const Listener& l) { return l.target ? *l.target == target : l.window_label == target; });
}

namespace {
std::mutex g_hub_mutex;
std::shared_ptr<EventHub> g_hub;
// Returns a copy of the pointer, so the hub stays alive through an emit even if set_page_event_hub
// replaces it meanwhile.
std::shared_ptr<EventHub> page_event_hub() {
  std::lock_guard lock(g_hub_mutex);
  return g_hub;
}
}  // namespace

void set_page_event_hub(std::shared_ptr<EventHub> hub) {
  std::lock_guard lock(g_hub_mutex);
  g_hub = std::move(hub);
}

bool emit_to_pages(std::string_view event, const Json& payload) {
  auto hub = page_event_hub();
  // False when no hub is set or the name has characters outside the allowed set; nothing is sent
  // then.
  if (!hub || !valid_event_name(event)) return false;
  hub->emit(event, payload);
  return true;
}

bool emit_to_page(std::string_view target, std::string_view event, const Json& payload) {
  auto hub = page_event_hub();
  if (!hub || !valid_event_name(event)) return false;
  hub->emit_to(target, event, payload);
  return true;
}

std::string event_api_script() {
  // Adds api.event to the object made by core_api_script, and does nothing when that object is
  // missing or already has it. listen registers the callback locally before the shell call and
  // removes it again if the call fails; the function it resolves with removes the callback and
  // asks the shell to unlisten. dispatch, called by the scripts that EventHub builds, finds the
  // callback by handler id and logs a callback's error instead of throwing it.
  return R"JS((() => {
  const api = window.__FENU__;
  if (!api || api.event) return;
  const invoke = api.core.invoke;
  // Handler ids carry a token of this page load, so a listener left over from an earlier page never
  // reaches a callback of this one.
  const seed = new Uint32Array(2);
  crypto.getRandomValues(seed);
  const token = seed[0].toString(16) + seed[1].toString(16);
  const handlers = new Map();
  let next = 1;

  async function listen(event, callback, options = {}) {
    const handler = token + ':' + next++;
    handlers.set(handler, callback);
    let id;
    try {
      id = await invoke('plugin:event|listen', { event, target: (options && options.target) || null, handler });
    } catch (e) {
      handlers.delete(handler);
      throw e;
    }
    return async () => {
      handlers.delete(handler);
      await invoke('plugin:event|unlisten', { event, eventId: id });
    };
  }
  const emit = (event, payload) => invoke('plugin:event|emit', { event, payload: payload === undefined ? null : payload });
  const emitTo = (target, event, payload) =>
    invoke('plugin:event|emit_to', { target, event, payload: payload === undefined ? null : payload });
  // The shell calls this with one event for one listener.
  function dispatch(message) {
    const callback = handlers.get(message.handler);
    if (!callback) return;
    try {
      callback({ event: message.event, id: message.id, payload: message.payload });
    } catch (e) {
      console.error(e);
    }
  }
  Object.defineProperty(api, 'event', { value: Object.freeze({ listen, emit, emitTo, dispatch }), enumerable: true });
})();
)JS";
}

// ---- menus ----

std::optional<MenuItem::Kind> menu_kind(std::string_view name) {
  // The inverse of menu_kind_name; an unknown name gives nothing.
  if (name == "menu") return MenuItem::Kind::menu;
  if (name == "submenu") return MenuItem::Kind::submenu;
  if (name == "item") return MenuItem::Kind::item;
  if (name == "check") return MenuItem::Kind::check;
  if (name == "separator") return MenuItem::Kind::separator;
  return std::nullopt;
}

std::string_view menu_kind_name(MenuItem::Kind kind) {
  switch (kind) {
    case MenuItem::Kind::menu: return "menu";
    case MenuItem::Kind::submenu: return "submenu";
    case MenuItem::Kind::item: return "item";
    case MenuItem::Kind::check: return "check";
    case MenuItem::Kind::separator: return "separator";
  }
  // Reached only for a value outside the enumerators.
  return "item";
}

namespace {

// Bounds both recursive creation and the walks over children.
constexpr int MAX_MENU_DEPTH = 16;

bool is_container(const MenuItem& m) { return m.kind == MenuItem::Kind::menu || m.kind == MenuItem::Kind::submenu; }

// True when `item` is `menu` or holds it somewhere below.
bool holds(const MenuItem& item, const MenuItem* menu, int depth = 0) {
  if (&item == menu) return true;
  // Past the depth limit the answer is taken as yes, so an insertion that cannot be checked is
  // refused.
  if (depth > MAX_MENU_DEPTH) return true;
  std::vector<std::shared_ptr<MenuItem>> children;
  {
    std::lock_guard lock(item.mutex);
    // Children are copied under the item's lock and walked without it, so no two item locks are
    // held at once.
    children = item.children;
  }
  return std::any_of(children.begin(), children.end(), [&](const auto& c) { return holds(*c, menu, depth + 1); });
}

}  // namespace

Json MenuModel::describe(std::uint32_t rid) const {
  const auto item = resources_->get_as<MenuItem>(rid);
  if (!item) return nullptr;
  std::lock_guard lock(item->mutex);
  Json d = {{"rid", rid}, {"kind", menu_kind_name(item->kind)}, {"id", item->id}};
  // Items and submenus carry text and enabled; a top-level menu does not.
  if (!is_container(*item) || item->kind == MenuItem::Kind::submenu) {
    d["text"] = item->text;
    d["enabled"] = item->enabled;
  }
  if (item->kind == MenuItem::Kind::check) d["checked"] = item->checked;
  if (item->accelerator) d["accelerator"] = *item->accelerator;
  // A container lists its children by rid, not by description.
  if (is_container(*item)) d["items"] = item->child_rids;
  return d;
}

std::expected<std::uint32_t, std::string> MenuModel::create(const Json& options, std::string_view op, int depth) {
  if (depth > MAX_MENU_DEPTH) return std::unexpected(std::string(op) + ": menus nest too deeply");
  if (!options.is_object()) return std::unexpected(invalid_argument(op, "options", "expected an object"));
  auto kind_name = arg_text(options, op, "kind");
  if (!kind_name) return std::unexpected(kind_name.error());
  const auto kind = menu_kind(*kind_name);
  if (!kind) return std::unexpected(invalid_argument(op, "kind", "unknown kind " + *kind_name));
  auto item = std::make_shared<MenuItem>();
  item->kind = *kind;
  // A given id is kept as it is, even when another item has the same one; without one, an id
  // "item-N" comes from a counter under id_mutex_.
  if (auto id = arg_optional_text(options, op, "id"); !id) return std::unexpected(id.error());
  else if (*id) item->id = **id;
  else {
    std::lock_guard lock(id_mutex_);
    item->id = "item-" + std::to_string(next_id_++);
  }
  if (auto text = arg_optional_text(options, op, "text"); !text) return std::unexpected(text.error());
  else if (*text) item->text = **text;
  // enabled and checked keep the MenuItem defaults unless they are given and not null.
  if (options.contains("enabled") && !options["enabled"].is_null()) {
    auto v = arg_flag(options, op, "enabled");
    if (!v) return std::unexpected(v.error());
    item->enabled = *v;
  }
  if (options.contains("checked") && !options["checked"].is_null()) {
    auto v = arg_flag(options, op, "checked");
    if (!v) return std::unexpected(v.error());
    item->checked = *v;
  }
  if (auto acc = arg_optional_text(options, op, "accelerator"); !acc) return std::unexpected(acc.error());
  else item->accelerator = *acc;
  if (const auto it = options.find("items"); it != options.end() && !it->is_null()) {
    if (!is_container(*item)) return std::unexpected(invalid_argument(op, "items", "only menus hold items"));
    if (!it->is_array()) return std::unexpected(invalid_argument(op, "items", "expected a list"));
    for (const auto& child : *it) {
      std::uint32_t rid = 0;
      // A number names an item already in the table; an object is created here, one level deeper.
      if (child.is_number_unsigned()) {
        rid = static_cast<std::uint32_t>(child.get<std::uint64_t>());
      } else {
        auto made = create(child, op, depth + 1);
        if (!made) return std::unexpected(made.error());
        rid = *made;
      }
      auto c = resources_->get_as<MenuItem>(rid);
      // A top-level menu cannot be a child, while submenus, items, checks and separators can.
      if (!c || c->kind == MenuItem::Kind::menu)
        return std::unexpected(invalid_argument(op, "items", "no menu item " + std::to_string(rid)));
      item->children.push_back(c);
      item->child_rids.push_back(rid);
    }
  }
  // The item goes into the table only after all its children were found, so a failure leaves no
  // item of this level behind.
  return resources_->add(item);
}

std::expected<std::shared_ptr<MenuItem>, std::string> MenuModel::container(const Json& args, std::string_view op) const {
  auto rid = arg_uint(args, op, "rid");
  if (!rid) return std::unexpected(rid.error());
  auto m = resources_->get_as<MenuItem>(static_cast<std::uint32_t>(*rid));
  // Only menus and submenus qualify.
  if (!m || !is_container(*m)) return std::unexpected(std::string(op) + ": no menu " + std::to_string(*rid));
  return m;
}

std::expected<std::vector<std::pair<std::uint32_t, std::shared_ptr<MenuItem>>>, std::string> MenuModel::items_of(
    const Json& args, std::string_view op) const {
  // Every rid is resolved before the caller changes anything, so one bad rid leaves the menu as it
  // was.
  const auto it = args.find("items");
  if (it == args.end() || !it->is_array()) return std::unexpected(invalid_argument(op, "items", "expected a list of rids"));
  std::vector<std::pair<std::uint32_t, std::shared_ptr<MenuItem>>> out;
  for (const auto& e : *it) {
    if (!e.is_number_unsigned()) return std::unexpected(invalid_argument(op, "items", "expected a list of rids"));
    const auto rid = static_cast<std::uint32_t>(e.get<std::uint64_t>());
    auto c = resources_->get_as<MenuItem>(rid);
    if (!c || c->kind == MenuItem::Kind::menu)
      return std::unexpected(invalid_argument(op, "items", "no menu item " + std::to_string(rid)));
    out.emplace_back(rid, std::move(c));
  }
  return out;
}

std::optional<std::uint32_t> MenuModel::find_by_id(const MenuItem& menu, std::string_view id, int depth) const {
  if (depth > MAX_MENU_DEPTH) return std::nullopt;
  std::vector<std::shared_ptr<MenuItem>> children;
  std::vector<std::uint32_t> rids;
  {
    std::lock_guard lock(menu.mutex);
    children = menu.children;
    rids = menu.child_rids;
  }
  for (std::size_t i = 0; i < children.size(); ++i) {
    std::string child_id;
    {
      std::lock_guard lock(children[i]->mutex);
      child_id = children[i]->id;
    }
    // The walk is depth-first in order, so the first match wins, even one deep inside an earlier
    // submenu.
    if (child_id == id) return rids[i];
    if (is_container(*children[i]))
      if (auto found = find_by_id(*children[i], id, depth + 1)) return found;
  }
  return std::nullopt;
}

// Answers nullopt when op is none of the menu operations, and otherwise a value or an error text.
std::optional<std::expected<Json, std::string>> MenuModel::handle(std::string_view op, const Json& args) {
  using Answer = std::expected<Json, std::string>;
  if (op == "new") {
    auto rid = create(args, op, 0);
    if (!rid) return Answer(std::unexpected(rid.error()));
    // new answers with the created item's description, as describe gives it.
    return Answer(describe(*rid));
  }
  if (op == "append" || op == "prepend" || op == "insert") {
    auto menu = container(args, op);
    if (!menu) return Answer(std::unexpected(menu.error()));
    auto items = items_of(args, op);
    if (!items) return Answer(std::unexpected(items.error()));
    // The cycle check comes before the menu's lock is taken, since holds locks each item it walks,
    // and that may include this menu.
    for (const auto& [rid, item] : *items)
      if (holds(*item, menu->get())) return Answer(std::unexpected(std::string(op) + ": a menu cannot hold itself"));
    std::lock_guard lock((*menu)->mutex);
    auto& kids = (*menu)->children;
    auto& rids = (*menu)->child_rids;
    // Example: with children [a, b], prepend [x, y] gives [x, y, a, b] and append gives [a, b, x,
    // y].
    std::size_t at = op == "prepend" ? 0 : kids.size();
    if (op == "insert") {
      auto pos = arg_uint(args, op, "position");
      if (!pos) return Answer(std::unexpected(pos.error()));
      // position may equal the count, which appends.
      if (*pos > kids.size()) return Answer(std::unexpected(invalid_argument(op, "position", "past the end")));
      at = static_cast<std::size_t>(*pos);
    }
    for (const auto& [rid, item] : *items) {
      // at moves on after each insertion, so the items keep their given order.
      kids.insert(kids.begin() + static_cast<std::ptrdiff_t>(at), item);
      rids.insert(rids.begin() + static_cast<std::ptrdiff_t>(at), rid);
      ++at;
    }
    return Answer(nullptr);
  }
  if (op == "remove" || op == "remove_at") {
    auto menu = container(args, op);
    if (!menu) return Answer(std::unexpected(menu.error()));
    std::lock_guard lock((*menu)->mutex);
    auto& kids = (*menu)->children;
    auto& rids = (*menu)->child_rids;
    std::size_t at = kids.size();
    if (op == "remove_at") {
      auto pos = arg_uint(args, op, "position");
      if (!pos) return Answer(std::unexpected(pos.error()));
      // remove_at past the end changes nothing and answers null.
      if (*pos < kids.size()) at = static_cast<std::size_t>(*pos);
    } else {
      auto item = arg_uint(args, op, "item");
      if (!item) return Answer(std::unexpected(item.error()));
      // The first occurrence of the rid is the one removed.
      const auto found = std::find(rids.begin(), rids.end(), static_cast<std::uint32_t>(*item));
      if (found == rids.end()) return Answer(std::unexpected(std::string(op) + ": the menu holds no item " + std::to_string(*item)));
      at = static_cast<std::size_t>(found - rids.begin());
    }
    if (at >= kids.size()) return Answer(nullptr);
    const auto rid = rids[at];
    kids.erase(kids.begin() + static_cast<std::ptrdiff_t>(at));
    rids.erase(rids.begin() + static_cast<std::ptrdiff_t>(at));
    // remove_at answers with the rid it took out; remove answers null.
    return Answer(op == "remove_at" ? Json(rid) : Json(nullptr));
  }
  if (op == "items") {
    auto menu = container(args, op);
    if (!menu) return Answer(std::unexpected(menu.error()));
    std::vector<std::uint32_t> rids;
    {
      std::lock_guard lock((*menu)->mutex);
      rids = (*menu)->child_rids;
    }
    Json out = Json::array();
    // Each rid is described after the lock is released; a rid closed meanwhile is described as
    // null.
    for (auto rid : rids) out.push_back(describe(rid));
    return Answer(out);
  }
  if (op == "get") {
    auto menu = container(args, op);
    if (!menu) return Answer(std::unexpected(menu.error()));
    auto id = arg_text(args, op, "id");
    if (!id) return Answer(std::unexpected(id.error()));
    const auto rid = find_by_id(**menu, *id, 0);
    // When no item below has that id, the answer is null, not an error.
    return Answer(rid ? describe(*rid) : Json(nullptr));
  }
  const bool getter = op == "text" || op == "is_enabled" || op == "is_checked";
  const bool setter = op == "set_text" || op == "set_enabled" || op == "set_checked" || op == "set_accelerator" ||
                      op == "set_icon";
  if (getter || setter) {
    auto rid = arg_uint(args, op, "rid");
    if (!rid) return Answer(std::unexpected(rid.error()));
    auto item = resources_->get_as<MenuItem>(static_cast<std::uint32_t>(*rid));
    // Menus and separators have no text or states to read or set.
    if (!item || item->kind == MenuItem::Kind::menu || item->kind == MenuItem::Kind::separator)
      return Answer(std::unexpected(std::string(op) + ": no menu item " + std::to_string(*rid)));
    if ((op == "is_checked" || op == "set_checked") && item->kind != MenuItem::Kind::check)
      return Answer(std::unexpected(std::string(op) + ": item " + std::to_string(*rid) + " is not a check item"));
    // A unique_lock, so that set_icon can release it while it looks up the image.
    std::unique_lock lock(item->mutex);
    if (op == "text") return Answer(item->text);
    if (op == "is_enabled") return Answer(item->enabled);
    if (op == "is_checked") return Answer(item->checked);
    if (op == "set_text") {
      auto v = arg_text(args, op, "text");
      if (!v) return Answer(std::unexpected(v.error()));
      item->text = *v;
    } else if (op == "set_enabled" || op == "set_checked") {
      auto v = arg_flag(args, op, op == "set_enabled" ? "enabled" : "checked");
      if (!v) return Answer(std::unexpected(v.error()));
      (op == "set_enabled" ? item->enabled : item->checked) = *v;
    } else if (op == "set_accelerator") {
      auto v = arg_optional_text(args, op, "accelerator");
      if (!v) return Answer(std::unexpected(v.error()));
      item->accelerator = *v;
    } else {
      // The table is asked without the item's lock held, and the icon is stored under a fresh
      // lock.
      lock.unlock();
      std::optional<std::uint32_t> icon;
      // A missing or null icon clears the item's icon.
      if (args.contains("icon") && !args["icon"].is_null()) {
        auto v = arg_uint(args, op, "icon");
        if (!v) return Answer(std::unexpected(v.error()));
        if (!resources_->get_as<ImageResource>(static_cast<std::uint32_t>(*v)))
          return Answer(std::unexpected(std::string(op) + ": no image " + std::to_string(*v)));
        icon = static_cast<std::uint32_t>(*v);
      }
      std::lock_guard relock(item->mutex);
      item->icon = icon;
    }
    return Answer(nullptr);
  }
  return std::nullopt;
}

}  // namespace fenu::host
