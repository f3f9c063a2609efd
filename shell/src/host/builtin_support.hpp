#pragma once
// The portable parts of the shell's core built-in services: argument reading, the resource table that images
// and menus live in, the path operations, the app service's answers, the event listener registry and the
// menu model. The services themselves (host/gtk/builtin_services.cpp) join these to the windows.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/context.hpp"

namespace fenu::host {

using Json = nlohmann::json;

// The version of the desktop web-view shell itself (not the application's).
inline constexpr std::string_view SHELL_VERSION = "1.0.0";

// ---- arguments ----

// The call's arguments as an object (an empty one for no arguments); nothing when they are not an object.
const Json* args_object(const Json* payload);
std::expected<std::string, std::string> arg_text(const Json& args, std::string_view op, std::string_view name);
std::expected<std::optional<std::string>, std::string> arg_optional_text(const Json& args, std::string_view op,
                                                                         std::string_view name);
std::expected<std::uint64_t, std::string> arg_uint(const Json& args, std::string_view op, std::string_view name);
std::expected<bool, std::string> arg_flag(const Json& args, std::string_view op, std::string_view name);
std::expected<double, std::string> arg_number(const Json& args, std::string_view op, std::string_view name);
std::expected<std::vector<std::string>, std::string> arg_texts(const Json& args, std::string_view op,
                                                               std::string_view name);
// A byte array given as a JSON array of 0..255 numbers or as a JSON binary value.
std::expected<std::vector<std::uint8_t>, std::string> arg_bytes(const Json& args, std::string_view op,
                                                                std::string_view name);
std::string invalid_argument(std::string_view op, std::string_view name, std::string_view reason);

// ---- resources ----

class Resource {
 public:
  virtual ~Resource() = default;
};

struct ImageResource final : Resource {
  IconImage image;
};

// The resources that the page holds by id (rid). Thread-safe.
class ResourceTable {
 public:
  std::uint32_t add(std::shared_ptr<Resource> resource);
  std::shared_ptr<Resource> get(std::uint32_t rid) const;
  template <class T>
  std::shared_ptr<T> get_as(std::uint32_t rid) const {
    return std::dynamic_pointer_cast<T>(get(rid));
  }
  bool close(std::uint32_t rid);

 private:
  mutable std::mutex mutex_;
  std::map<std::uint32_t, std::shared_ptr<Resource>> resources_;
  std::uint32_t next_ = 1;
};

// An image from raw RGBA pixels; the byte count must be width * height * 4.
std::expected<IconImage, std::string> image_from_rgba(std::vector<std::uint8_t> rgba, std::uint64_t width,
                                                      std::uint64_t height);

// ---- path ----

struct PathFolders {
  std::string identifier;  // the application's, joined to the app_* folders
  std::function<std::optional<std::string>(std::string_view)> env;
  std::filesystem::path temp;
  std::optional<std::filesystem::path> executable;
  std::optional<std::filesystem::path> app_data, app_local_data;  // the host's path service
};

// One operation of the path service ("basename", "dirname", ..., "resolve_directory").
std::expected<Json, std::string> path_operation(std::string_view op, const Json& args, const PathFolders& folders,
                                                const std::filesystem::path& cwd);

// ---- app ----

std::string version_text(const SemVer& version);
// The app service's queries: name, version, identifier, shell_version, bundle_type, supports_multiple_windows.
std::optional<Json> app_query(const AppContext& context, std::string_view op);

// ---- events ----

// Event names: letters, digits, '-', '/', ':' and '_'.
bool valid_event_name(std::string_view name);

// The most listeners one window's page keeps at once, and the longest handler id or event name it names:
// the page's own ids are short, and each listener costs the program memory until it is removed.
inline constexpr std::size_t MAX_LISTENERS = 4096;
inline constexpr std::size_t MAX_LISTENER_TEXT = 256;

// The listeners that pages registered, and the routing of emitted events to them. Each delivery is a
// script for the listener's window that calls the page's dispatch function with the event as JSON data.
class EventHub {
 public:
  using Deliver = std::function<void(const std::string& window_label, const std::string& script)>;
  explicit EventHub(Deliver deliver) : deliver_(std::move(deliver)) {}

  // `handler` is the page's own id for its callback; `target` narrows to events sent to that label. Nothing
  // when the window holds MAX_LISTENERS already.
  std::optional<std::uint32_t> listen(std::string event, std::string window_label, std::optional<std::string> target,
                                      Json handler);
  // Drops every listener of the window's page (it was replaced).
  void forget_window(std::string_view window_label);
  bool unlisten(std::string_view event, std::uint32_t id);
  // Every listener of the event.
  void emit(std::string_view event, const Json& payload);
  // Listeners of the event that asked for events sent to `target`, or that live in window `target` and
  // asked for no particular target.
  void emit_to(std::string_view target, std::string_view event, const Json& payload);
  std::size_t size() const;

  static std::string dispatch_script(const std::string& event, std::uint32_t id, const Json& handler,
                                     const Json& payload);

 private:
  struct Listener {
    std::string event;
    std::string window_label;
    std::optional<std::string> target;
    Json handler;
  };
  template <class Pred>
  void send(std::string_view event, const Json& payload, Pred pick);

  Deliver deliver_;
  mutable std::mutex mutex_;
  std::map<std::uint32_t, Listener> listeners_;
  std::uint32_t next_ = 1;
};

// The shell's own events to the pages, from any thread, through the hub of the running event service:
// to every listener of the event, or to those of one target. False when no event service runs.
void set_page_event_hub(std::shared_ptr<EventHub> hub);
bool emit_to_pages(std::string_view event, const Json& payload);
bool emit_to_page(std::string_view target, std::string_view event, const Json& payload);

// The page-side script of the event service: adds `event` (listen, emit, emitTo and the dispatch function
// the shell calls) to the global API object.
std::string event_api_script();

// ---- menus ----

struct MenuItem final : Resource {
  enum class Kind { menu, submenu, item, check, separator };
  Kind kind = Kind::item;
  std::string id;
  mutable std::mutex mutex;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::optional<std::string> accelerator;
  std::optional<std::uint32_t> icon;                  // an image rid
  std::vector<std::shared_ptr<MenuItem>> children;    // menus and submenus
  std::vector<std::uint32_t> child_rids;              // same order as children
};

std::optional<MenuItem::Kind> menu_kind(std::string_view name);
std::string_view menu_kind_name(MenuItem::Kind kind);

// The menu service's operations that need no window: the model.
class MenuModel {
 public:
  explicit MenuModel(std::shared_ptr<ResourceTable> resources) : resources_(std::move(resources)) {}
  // Answers the operation, or nothing when `op` is not one of the model's.
  std::optional<std::expected<Json, std::string>> handle(std::string_view op, const Json& args);
  // The item's description (kind, id, text, flags, children's rids) as the page sees it.
  Json describe(std::uint32_t rid) const;

 private:
  std::expected<std::uint32_t, std::string> create(const Json& options, std::string_view op, int depth);
  std::expected<std::shared_ptr<MenuItem>, std::string> container(const Json& args, std::string_view op) const;
  std::expected<std::vector<std::pair<std::uint32_t, std::shared_ptr<MenuItem>>>, std::string> items_of(
      const Json& args, std::string_view op) const;
  std::optional<std::uint32_t> find_by_id(const MenuItem& menu, std::string_view id, int depth) const;

  std::shared_ptr<ResourceTable> resources_;
  std::uint64_t next_id_ = 1;
  std::mutex id_mutex_;
};

}  // namespace fenu::host
