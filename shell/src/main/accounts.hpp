#pragma once
// The saved accounts: the store in accounts.json, the cookie-jar file they are swapped through, and the
// five account commands. Nothing is kept in memory: every command loads the store, changes its copy and
// saves it. While the program runs, the live jar is the HTTP client service's (host/cookie_jar.hpp); the
// commands take it from there and hold the service's writes while they put another jar in the file.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/cookie_jar.hpp"
#include "main/folders.hpp"

namespace fenu {

// One remembered account.
struct Saved {
  std::string id;
  std::string username;
  std::optional<std::string> handle;
  std::optional<std::string> avatar;
  std::string cookies;  // the jar text of this account's sign-in; "[]" is an empty jar
  bool operator==(const Saved&) const = default;
};

// The content of accounts.json.
struct Store {
  std::optional<std::string> current;  // the account whose sign-in the jar holds
  std::vector<Saved> accounts;         // oldest first
  // A switch is under way: `current` names its target, whose jar may not be in the jar file yet (the file
  // may still hold the previous sign-in). Written as "jarPending": true, a key that a reader without it
  // skips; absent in a settled store.
  bool jar_pending = false;
  bool operator==(const Store&) const = default;
};

// Reads a store by the file's strict rules; nothing when any rule is broken.
std::optional<Store> parse_store(std::string_view text);
// The file's bytes: compact JSON, fields in their fixed order, absent values as null.
std::string serialize_store(const Store& store);

// What accounts.json held when a command read it.
struct LoadedStore {
  enum class Kind { none, store, damaged };  // no file (or no folder); a store; a file that is not one
  Kind kind = Kind::none;
  Store store;       // the empty store unless the file held one
  std::string text;  // the file's bytes
};
// Reads accounts.json; the error is the OS's text when a file is there but cannot be read.
std::expected<LoadedStore, std::string> read_store(const PathService& paths);
// The store in accounts.json; the empty store whenever anything goes wrong.
Store load_store(const PathService& paths);
// Moves a damaged accounts.json aside, to a name of its own in its folder ("accounts.json.damaged-1", -2,
// and so on, never over an earlier one), so that what it held can still be recovered. Gives that name.
std::expected<std::filesystem::path, std::string> set_aside_damaged_store(const PathService& paths);
// Writes accounts.json.tmp and moves it over accounts.json; on failure accounts.json is as it was.
std::expected<void, std::string> save_store(const PathService& paths, const Store& store);
// The jar file's text, or "" when it cannot be read (or a link stands in its place).
std::string read_cookie_jar(const PathService& paths);
// Replaces the jar file whole (host/cookie_jar.hpp: write_jar_file).
std::expected<void, std::string> write_cookie_jar(const PathService& paths, std::string_view text);
// Copies a non-blank jar into the first entry of the current account.
void stash_current_cookies(Store& store, std::string_view jar);
// Finishes a switch that a kill cut short, before the HTTP client service loads the jar: when the store says
// a switch is under way, the current account's saved jar (the empty jar when `current` is null) is written as
// the jar and the store saved as settled. Nothing when the store is settled, missing or not a store. The
// launch that holds the instance runs it at start; the error is a file error text.
std::expected<void, std::string> settle_account_switch(const PathService& paths);

// True when the text holds nothing but Unicode white space.
bool is_blank(std::string_view text);

inline constexpr std::size_t MAX_ACCOUNT_ID_BYTES = 128;
// The bound for reading accounts.json: a real store holds a few accounts, each with a copy of its sign-in's
// jar (host::MAX_JAR_FILE_BYTES), a few megabytes in all; 256 MiB is beyond any.
inline constexpr std::size_t MAX_STORE_FILE_BYTES = 256 << 20;

// Ends the running program and starts it again; returns only where a test stands in for it.
using Relauncher = std::function<void()>;

// The account commands. A failure carries the text the page receives. `live` is the running HTTP client
// service's jar; without it the jar file is the live jar. account_switch and account_add_new mark the store
// with the switch under way until the target's jar is in place, so that a kill at any point leaves each
// saved account with its own cookies; while a switch stands unsettled (the start could not finish it) the
// live jar is saved under no account's name, as nobody knows whose it is, until account_remember names it.
nlohmann::ordered_json accounts_list(const PathService& paths);
std::expected<void, std::string> account_remember(const PathService& paths, std::string_view id,
                                                  std::string username, std::optional<std::string> handle,
                                                  std::optional<std::string> avatar,
                                                  host::CookieJarControl* live = nullptr);
std::expected<void, std::string> account_switch(const PathService& paths, std::string_view id,
                                                const Relauncher& relaunch, host::CookieJarControl* live = nullptr);
std::expected<void, std::string> account_add_new(const PathService& paths, const Relauncher& relaunch,
                                                 host::CookieJarControl* live = nullptr);
std::expected<bool, std::string> account_forget(const PathService& paths, std::string_view id);

}  // namespace fenu
