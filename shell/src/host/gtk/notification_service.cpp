// The notification service on Linux: libnotify, which talks to the notification server on the session
// bus. Showing and closing are D-Bus round trips, so they run on the worker pool.
#include <libnotify/notify.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "host/builtin_support.hpp"
#include "host/notification_service.hpp"

namespace fenu::host {
namespace {

struct Shown {
  NotifyNotification* handle = nullptr;  // one reference, dropped when the server closes it
  std::string title;
  std::string body;
};

// Yields the member's string value, or an empty string when the member is missing or is not a
// string, so a numeric title counts as no title at all.
std::string text_of(const Json& o, const char* name) {
  const auto it = o.find(name);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

class NotificationService final : public Service {
 public:
  std::string name() const override { return "notification"; }

  // The is-initted check keeps a second setup from starting the library again; the product name
  // passed here is the application name libnotify reports.
  std::expected<void, std::string> setup(const AppHandle& app) override {
    // No bus traffic here: the server is first asked when a notification is shown.
    if (!notify_is_initted() && !notify_init(app.context().identity.product_name.c_str()))
      return std::unexpected(std::string("the notification library could not start"));
    return {};
  }

  std::string init_script() const override { return notification_api_script(); }

  bool handle(BuiltinCall& call) override {
    const std::string& op = call.operation;
    const Json* args = args_object(call.payload.json());
    // Every operation needs an object for its arguments, even those that never read them, such as
    // the permission queries.
    if (!args) {
      call.responder.reject(invalid_argument(op, "arguments", "expected an object"));
      return true;
    }
    if (op == "is_permission_granted") {
      call.responder.resolve(true);
    } else if (op == "permission_state" || op == "request_permission") {
      call.responder.resolve("granted");
    } else if (op == "check_permissions") {
      call.responder.resolve(Json{{"display", "granted"}});
    } else if (op == "notify" || op == "show") {
      const auto it = args->find("options");
      if (it == args->end() || !it->is_object())
        return call.responder.reject(invalid_argument(op, "options", "expected an object")), true;
      show_all(call, Json::array({*it}));
    } else if (op == "batch") {
      const auto it = args->find("notifications");
      if (it == args->end() || !it->is_array() ||
          std::any_of(it->begin(), it->end(), [](const Json& n) { return !n.is_object(); }))
        return call.responder.reject(invalid_argument(op, "notifications", "expected a list of objects")), true;
      show_all(call, *it);
    } else if (op == "cancel" || op == "remove_active") {
      close(call, *args);
    } else if (op == "get_active") {
      std::lock_guard lock(mutex_);
      Json out = Json::array();
      // Entries come out ordered by id, since shown_ is a std::map, and list only notifications
      // not yet closed or replaced.
      for (const auto& [id, n] : shown_) out.push_back(Json{{"id", id}, {"title", n.title}, {"body", n.body}});
      call.responder.resolve(std::move(out));
    } else if (op == "get_pending") {
      // Nothing is ever scheduled for later on the desktop.
      call.responder.resolve(Json::array());
    } else if (op == "create_channel" || op == "delete_channel" || op == "list_channels") {
      call.responder.reject(call.key + " is not available on this host: the desktop has no notification channels");
    } else if (op == "register_action_types") {
      call.responder.reject(call.key + " is not available on this host: notifications carry no actions here");
    } else if (op == "register_listener" || op == "remove_listener") {
      call.responder.reject(call.key + " is not available on this host: notifications send no events here");
    } else {
      // False tells the caller this service does not know the operation, so it is left for others
      // to handle.
      return false;
    }
    return true;
  }

 private:
  void show_all(BuiltinCall& call, Json list) {
    for (auto& n : list) {
      // The whole list is checked before anything is shown, so a batch like [{"title":"a"},{}] is
      // rejected with nothing displayed.
      if (text_of(n, "title").empty() && text_of(n, "body").empty())
        return call.responder.reject(invalid_argument(call.operation, "options", "a notification needs a title or a body"));
      if (const auto id = n.find("id"); id != n.end() && !id->is_null() && !id->is_number_integer())
        return call.responder.reject(invalid_argument(call.operation, "id", "expected a whole number"));
    }
    // The responder and key are captured by value because the call itself is not kept past handle;
    // the list is moved in.
    call.app.spawn_blocking([this, list = std::move(list), responder = call.responder, key = call.key]() mutable {
      for (const auto& n : list) {
        const std::string title = text_of(n, "title"), body = text_of(n, "body"), icon = text_of(n, "icon");
        // With no title the body becomes the summary line, so {"body":"Hi"} shows "Hi" as the
        // heading and no body text.
        NotifyNotification* handle = notify_notification_new(title.empty() ? body.c_str() : title.c_str(),
                                                             title.empty() ? nullptr : body.c_str(),
                                                             icon.empty() ? nullptr : icon.c_str());
        GError* error = nullptr;
        if (!notify_notification_show(handle, &error)) {
          const std::string why = error ? error->message : "no notification server answered";
          if (error) g_error_free(error);
          g_object_unref(handle);
          // Notifications shown earlier in the same batch stay on screen and stay remembered; only
          // the call fails.
          return responder.reject(key + " failed: " + why);
        }
        remember(n, handle, title, body);
      }
      responder.resolve(nullptr);
    });
  }

  void remember(const Json& n, NotifyNotification* handle, const std::string& title, const std::string& body) {
    std::lock_guard lock(mutex_);
    std::int64_t id;
    // A caller's integer id is used as given; otherwise next_id_ advances past ids already taken,
    // so with 1 and 2 held and next_id_ at 1 the new id is 3 and next_id_ becomes 4.
    if (const auto it = n.find("id"); it != n.end() && it->is_number_integer()) id = it->get<std::int64_t>();
    else while (shown_.contains(id = next_id_++)) {}
    // A notification shown again under an id that is still open replaces it.
    if (auto old = shown_.find(id); old != shown_.end()) {
      NotifyNotification* previous = old->second.handle;
      // The old entry is erased before closing, so if its closed signal later reaches forget the
      // handle is no longer found and is not unreferenced twice.
      shown_.erase(old);
      notify_notification_close(previous, nullptr);
      g_object_unref(previous);
    }
    shown_[id] = Shown{handle, title, body};
    // The closed callback gets this service as its data, and forget then drops both the map entry
    // and the one reference held for it.
    g_signal_connect(handle, "closed", G_CALLBACK(+[](NotifyNotification* n, gpointer self) {
                       static_cast<NotificationService*>(self)->forget(n);
                     }),
                     this);
  }

  // Matches by handle rather than id; a handle already removed by close or by replacement is
  // ignored.
  void forget(NotifyNotification* handle) {
    std::lock_guard lock(mutex_);
    for (auto it = shown_.begin(); it != shown_.end(); ++it)
      if (it->second.handle == handle) {
        shown_.erase(it);
        g_object_unref(handle);
        return;
      }
  }

  // {"notifications": [id, ...]} or [{"id": id}, ...]
  void close(BuiltinCall& call, const Json& args) {
    const auto it = args.find("notifications");
    if (it == args.end() || !it->is_array())
      return call.responder.reject(invalid_argument(call.operation, "notifications", "expected a list"));
    std::vector<NotifyNotification*> handles;
    {
      std::lock_guard lock(mutex_);
      for (const auto& entry : *it) {
        // An entry may be a bare id or an object with an id; anything else, and ids not shown, are
        // skipped without error.
        const Json* id = entry.is_object() && entry.contains("id") ? &entry["id"] : &entry;
        if (!id->is_number_integer()) continue;
        auto found = shown_.find(id->get<std::int64_t>());
        if (found == shown_.end()) continue;
        handles.push_back(found->second.handle);
        // Entries leave the map under the lock before the close, so a closed signal for them finds
        // nothing in forget.
        shown_.erase(found);
      }
    }
    // The closing runs on the worker pool, as showing does, and the call resolves even when no id
    // matched.
    call.app.spawn_blocking([handles, responder = call.responder]() mutable {
      for (auto* h : handles) {
        notify_notification_close(h, nullptr);
        g_object_unref(h);
      }
      responder.resolve(nullptr);
    });
  }

  // Guards shown_ and next_id_, which are touched from handle, from the worker pool and from the
  // closed callback.
  std::mutex mutex_;
  std::map<std::int64_t, Shown> shown_;
  std::int64_t next_id_ = 1;
};

}  // namespace

// Each call builds an independent service with its own map and id counter.
std::unique_ptr<Service> notification_service() { return std::make_unique<NotificationService>(); }

}  // namespace fenu::host
