#pragma once
// The saved accounts: the store in accounts.json, the cookie-jar file they are swapped through, and the
// five account commands. Nothing is kept in memory: every command loads the store, changes its copy and
// saves it.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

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
  bool operator==(const Store&) const = default;
};

// Reads a store by the file's strict rules; nothing when any rule is broken.
std::optional<Store> parse_store(std::string_view text);
// The file's bytes: compact JSON, fields in their fixed order, absent values as null.
std::string serialize_store(const Store& store);

// The store in accounts.json; the empty store whenever anything goes wrong.
Store load_store(const PathService& paths);
// Writes accounts.json.tmp and moves it over accounts.json; on failure accounts.json is as it was.
std::expected<void, std::string> save_store(const PathService& paths, const Store& store);
// The jar file's text, or "" when it cannot be read.
std::string read_cookie_jar(const PathService& paths);
// Writes the jar file in place.
std::expected<void, std::string> write_cookie_jar(const PathService& paths, std::string_view text);
// Copies a non-blank jar into the first entry of the current account.
void stash_current_cookies(Store& store, std::string_view jar);

// True when the text holds nothing but Unicode white space.
bool is_blank(std::string_view text);

inline constexpr std::size_t MAX_ACCOUNT_ID_BYTES = 128;

// Ends the running program and starts it again; returns only where a test stands in for it.
using Relauncher = std::function<void()>;

// The account commands. A failure carries the text the page receives.
nlohmann::ordered_json accounts_list(const PathService& paths);
std::expected<void, std::string> account_remember(const PathService& paths, std::string_view id,
                                                  std::string username, std::optional<std::string> handle,
                                                  std::optional<std::string> avatar);
std::expected<void, std::string> account_switch(const PathService& paths, std::string_view id,
                                                const Relauncher& relaunch);
std::expected<void, std::string> account_add_new(const PathService& paths, const Relauncher& relaunch);
std::expected<bool, std::string> account_forget(const PathService& paths, std::string_view id);

}  // namespace fenu
