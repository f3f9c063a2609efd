#include "main/accounts.hpp"

#include <algorithm>
#include <cstdint>

#include "sys/files.hpp"
#include "sys/strict_json.hpp"
#include "sys/utf8.hpp"

namespace fenu {
namespace {

namespace sj = sys::strict_json;
using OJson = nlohmann::ordered_json;

bool take_string(const sj::Value& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.string;
  return true;
}

bool take_optional_string(const sj::Value& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_string()) return false;
  out = v.string;
  return true;
}

// Reads a record written either as an object or as an array of its fields in order. Object: known keys
// matched exactly and at most once each, unknown keys skipped whatever their value. Array: no more elements
// than fields, and trailing fields left out only where they have a default. The first `required` fields
// have none.
template <std::size_t N, class Take>
bool read_record(const sj::Value& v, const std::string_view (&keys)[N], std::size_t required, Take take) {
  if (v.is_object()) {
    bool seen[N] = {};
    for (const auto& [key, value] : v.members) {
      for (std::size_t f = 0; f < N; ++f) {
        if (key != keys[f]) continue;
        if (seen[f] || !take(f, value)) return false;
        seen[f] = true;
      }
    }
    return std::all_of(seen, seen + required, [](bool s) { return s; });
  }
  if (v.is_array()) {
    if (v.items.size() < required || v.items.size() > N) return false;
    for (std::size_t i = 0; i < v.items.size(); ++i)
      if (!take(i, v.items[i])) return false;
    return true;
  }
  return false;
}

std::optional<Saved> read_saved(const sj::Value& v) {
  static constexpr std::string_view keys[] = {"id", "username", "handle", "avatar", "cookies"};
  Saved saved;
  const bool ok = read_record(v, keys, 2, [&](std::size_t field, const sj::Value& x) {
    switch (field) {
      case 0: return take_string(x, saved.id);
      case 1: return take_string(x, saved.username);
      case 2: return take_optional_string(x, saved.handle);
      case 3: return take_optional_string(x, saved.avatar);
      default: return take_string(x, saved.cookies);
    }
  });
  if (!ok) return std::nullopt;
  return saved;
}

bool take_accounts(const sj::Value& v, std::vector<Saved>& out) {
  if (!v.is_array()) return false;
  out.clear();
  for (const auto& item : v.items) {
    auto saved = read_saved(item);
    if (!saved) return false;
    out.push_back(std::move(*saved));
  }
  return true;
}

OJson optional_json(const std::optional<std::string>& s) { return s ? OJson(*s) : OJson(nullptr); }

std::string dump(const OJson& j) { return j.dump(-1, ' ', false, OJson::error_handler_t::replace); }

// Decodes one scalar value of valid UTF-8 at `i`, moving past it; a malformed byte gives U+FFFD.
char32_t next_scalar(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  const std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t c = len == 1 ? b : b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return c;
}

// Unicode's White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The jar an account keeps: the text when it holds anything, else the empty jar.
std::string jar_or_empty(std::string text) { return is_blank(text) ? std::string("[]") : std::move(text); }

Saved* first_with_id(Store& store, std::string_view id) {
  auto it = std::find_if(store.accounts.begin(), store.accounts.end(), [&](const Saved& s) { return s.id == id; });
  return it == store.accounts.end() ? nullptr : &*it;
}

// accounts.json's temporary twin, accounts.json.tmp.
std::filesystem::path store_temp_path(std::filesystem::path path) { return path.replace_extension("json.tmp"); }

// The live jar: the service's while the program runs, else the file's.
std::string live_jar_text(const PathService& paths, host::CookieJarControl* live) {
  return live ? live->live_jar() : read_cookie_jar(paths);
}

// Holds the service's jar writes while a command may write the jar itself; they go on when the command
// ends without a relaunch.
class WritesHeld {
 public:
  explicit WritesHeld(host::CookieJarControl* live) : live_(live) {
    if (live_) live_->hold_writes();
  }
  ~WritesHeld() {
    if (live_) live_->resume_writes();
  }
  WritesHeld(const WritesHeld&) = delete;
  WritesHeld& operator=(const WritesHeld&) = delete;

 private:
  host::CookieJarControl* live_;
};

// Saves `store` where `loaded` was read: a damaged file is first set aside, never saved over.
std::expected<void, std::string> save_over(const PathService& paths, const LoadedStore& loaded, const Store& store) {
  if (loaded.kind == LoadedStore::Kind::damaged)
    if (auto aside = set_aside_damaged_store(paths); !aside) return std::unexpected(aside.error());
  return save_store(paths, store);
}

// Puts accounts.json back as a command found it: the same bytes, or no file when there was none (a damaged
// one lies aside).
void restore_store(const PathService& paths, const LoadedStore& loaded) {
  auto path = accounts_path(paths);
  if (!path) return;
  if (loaded.kind == LoadedStore::Kind::store) {
    (void)sys::replace_file(*path, store_temp_path(*path), loaded.text, sys::FileMode::owner_only);
  } else {
    std::error_code ec;
    std::filesystem::remove(*path, ec);
  }
}

// The common end of account_switch and account_add_new: the live jar goes into the current account, the
// target (none: a new sign-in) becomes current, the store is saved, the target's jar is written and the
// program relaunched. A jar that cannot be written puts the store back as it was found, so that `current`
// and the jar still agree.
std::expected<void, std::string> change_sign_in(const PathService& paths, const LoadedStore& loaded,
                                                std::optional<std::string_view> target, const Relauncher& relaunch,
                                                host::CookieJarControl* live) {
  // From here to the relaunch the jar file is this command's alone.
  WritesHeld held(live);
  Store store = loaded.store;
  // The live jar is the current account's, unless an earlier switch stands unsettled: then it may be either
  // account's, and it goes to neither.
  if (!store.jar_pending) stash_current_cookies(store, live_jar_text(paths, live));
  const std::string jar = target ? jar_or_empty(first_with_id(store, *target)->cookies) : std::string("[]");
  store.current = target ? std::optional<std::string>(*target) : std::nullopt;
  // Until the target's jar is in place the store says so: a kill before that is settled at the next start,
  // which writes the target's jar then, instead of taking the previous sign-in for the target's.
  store.jar_pending = true;
  if (auto saved = save_over(paths, loaded, store); !saved) return saved;
  if (auto written = write_cookie_jar(paths, jar); !written) {
    restore_store(paths, loaded);
    return written;
  }
  store.jar_pending = false;
  // A store that cannot be saved settled now is settled at the next start, which writes the same jar again.
  (void)save_store(paths, store);
  relaunch();
  return {};
}

// The jar an account keeps, as the jar file should hold it while that account is current.
std::string saved_jar_of(const Store& store) {
  if (!store.current) return "[]";
  auto it = std::find_if(store.accounts.begin(), store.accounts.end(),
                         [&](const Saved& s) { return s.id == *store.current; });
  return it == store.accounts.end() ? std::string("[]") : jar_or_empty(it->cookies);
}

}  // namespace

bool is_blank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();)
    if (!is_white_space(next_scalar(text, i))) return false;
  return true;
}

std::optional<Store> parse_store(std::string_view text) {
  auto root = sj::parse(text);
  if (!root) return std::nullopt;
  // The mark of a switch under way is a key of the object form only; the array form keeps its two fields.
  if (root->is_array() && root->items.size() > 2) return std::nullopt;
  static constexpr std::string_view keys[] = {"current", "accounts", "jarPending"};
  Store store;
  const bool ok = read_record(*root, keys, 0, [&](std::size_t field, const sj::Value& x) {
    if (field == 2) {
      // Only true marks a switch under way; any other value counts as absent, as it does for a reader
      // without the key.
      store.jar_pending = x.is_bool() && x.boolean;
      return true;
    }
    return field == 0 ? take_optional_string(x, store.current) : take_accounts(x, store.accounts);
  });
  if (!ok) return std::nullopt;
  return store;
}

std::string serialize_store(const Store& store) {
  OJson accounts = OJson::array();
  for (const auto& s : store.accounts) {
    OJson entry;
    entry["id"] = s.id;
    entry["username"] = s.username;
    entry["handle"] = optional_json(s.handle);
    entry["avatar"] = optional_json(s.avatar);
    entry["cookies"] = s.cookies;
    accounts.push_back(std::move(entry));
  }
  OJson j;
  j["current"] = optional_json(store.current);
  j["accounts"] = std::move(accounts);
  if (store.jar_pending) j["jarPending"] = true;
  return dump(j);
}

std::expected<LoadedStore, std::string> read_store(const PathService& paths) {
  LoadedStore out;
  auto path = accounts_path(paths);
  if (!path) return out;  // no folder: nothing to read (a save tells why)
  auto text = sys::read_own_file(*path, MAX_STORE_FILE_BYTES);
  if (!text) return std::unexpected(text.error().text);
  if (!*text) return out;
  out.text = std::move(**text);
  if (auto store = parse_store(out.text)) {
    out.kind = LoadedStore::Kind::store;
    out.store = std::move(*store);
  } else {
    out.kind = LoadedStore::Kind::damaged;
  }
  return out;
}

Store load_store(const PathService& paths) {
  auto loaded = read_store(paths);
  return loaded ? std::move(loaded->store) : Store{};
}

std::expected<std::filesystem::path, std::string> set_aside_damaged_store(const PathService& paths) {
  auto path = accounts_path(paths);
  if (!path) return std::unexpected(path.error());
  for (unsigned n = 1;; ++n) {
    auto aside = *path;
    aside += ".damaged-" + std::to_string(n);
    auto moved = sys::rename_no_replace(*path, aside);
    if (!moved) return std::unexpected(moved.error());
    if (*moved) return aside;
  }
}

std::expected<void, std::string> save_store(const PathService& paths, const Store& store) {
  auto path = accounts_path(paths);
  if (!path) return std::unexpected(path.error());
  if (auto made = sys::create_directories(path->parent_path()); !made) return made;
  return sys::replace_file(*path, store_temp_path(*path), serialize_store(store), sys::FileMode::owner_only);
}

std::string read_cookie_jar(const PathService& paths) {
  auto path = cookie_jar_path(paths);
  if (!path) return {};
  auto text = host::read_jar_file(*path);
  if (!text || !*text || !sys::is_valid_utf8(**text)) return {};
  return std::move(**text);
}

std::expected<void, std::string> write_cookie_jar(const PathService& paths, std::string_view text) {
  auto path = cookie_jar_path(paths);
  if (!path) return std::unexpected(path.error());
  if (auto made = sys::create_directories(path->parent_path()); !made) return made;
  return host::write_jar_file(*path, text);
}

std::expected<void, std::string> settle_account_switch(const PathService& paths) {
  auto loaded = read_store(paths);
  if (!loaded) return std::unexpected(loaded.error());
  if (loaded->kind != LoadedStore::Kind::store || !loaded->store.jar_pending) return {};
  Store store = std::move(loaded->store);
  if (auto written = write_cookie_jar(paths, saved_jar_of(store)); !written) return written;
  store.jar_pending = false;
  return save_store(paths, store);
}

void stash_current_cookies(Store& store, std::string_view jar) {
  if (is_blank(jar) || !store.current) return;
  if (Saved* owner = first_with_id(store, *store.current)) owner->cookies = std::string(jar);
}

nlohmann::ordered_json accounts_list(const PathService& paths) {
  const Store store = load_store(paths);
  OJson list = OJson::array();
  for (const auto& s : store.accounts) {
    OJson entry;
    entry["id"] = s.id;
    entry["username"] = s.username;
    entry["handle"] = optional_json(s.handle);
    entry["avatar"] = optional_json(s.avatar);
    entry["current"] = store.current && *store.current == s.id;
    list.push_back(std::move(entry));
  }
  return list;
}

std::expected<void, std::string> account_remember(const PathService& paths, std::string_view id,
                                                  std::string username, std::optional<std::string> handle,
                                                  std::optional<std::string> avatar, host::CookieJarControl* live) {
  if (id.empty() || id.size() > MAX_ACCOUNT_ID_BYTES) return std::unexpected(std::string("bad account id"));
  auto loaded = read_store(paths);
  if (!loaded) return std::unexpected(loaded.error());
  Store store = loaded->store;
  std::string jar = jar_or_empty(live_jar_text(paths, live));
  if (Saved* known = first_with_id(store, id)) {
    known->username = std::move(username);
    known->handle = std::move(handle);
    known->avatar = std::move(avatar);
    known->cookies = std::move(jar);
  } else {
    store.accounts.push_back(Saved{std::string(id), std::move(username), std::move(handle), std::move(avatar),
                                   std::move(jar)});
  }
  store.current = std::string(id);
  // The page names whose sign-in the live jar holds: a switch left unsettled is settled by that.
  store.jar_pending = false;
  return save_over(paths, *loaded, store);
}

std::expected<void, std::string> account_switch(const PathService& paths, std::string_view id,
                                                const Relauncher& relaunch, host::CookieJarControl* live) {
  auto loaded = read_store(paths);
  if (!loaded) return std::unexpected(loaded.error());
  if (!first_with_id(loaded->store, id)) return std::unexpected(std::string("unknown account"));
  return change_sign_in(paths, *loaded, id, relaunch, live);
}

std::expected<void, std::string> account_add_new(const PathService& paths, const Relauncher& relaunch,
                                                 host::CookieJarControl* live) {
  auto loaded = read_store(paths);
  if (!loaded) return std::unexpected(loaded.error());
  return change_sign_in(paths, *loaded, std::nullopt, relaunch, live);
}

std::expected<bool, std::string> account_forget(const PathService& paths, std::string_view id) {
  auto loaded = read_store(paths);
  if (!loaded) return std::unexpected(loaded.error());
  Store& store = loaded->store;
  if (store.current && *store.current == id) return false;
  const auto removed = std::erase_if(store.accounts, [&](const Saved& s) { return s.id == id; });
  if (removed == 0) return false;
  if (auto saved = save_store(paths, store); !saved) return std::unexpected(saved.error());
  return true;
}

}  // namespace fenu
