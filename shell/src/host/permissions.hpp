#pragma once
// The page's permission set and the access decision for its calls, plus the URL scopes that the HTTP client
// service applies to the addresses it fetches.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/channel.hpp"

namespace fenu::host {

// The prefix of every built-in service's command key: "plugin:<service>|<operation>".
inline constexpr std::string_view BUILTIN_PREFIX = "plugin:";
// The shell's internal operation that streams channel data back to the page, CHANNEL_FETCH_KEY
// ("plugin:__channel|fetch", host/channel.hpp), is never refused.

enum class CallContext { local, remote };

struct GrantEntry {
  CallContext context = CallContext::local;
  std::string remote_url_pattern;            // for a remote context
  std::vector<std::string> window_patterns;  // ["main"]
  std::vector<std::string> webview_patterns;
  std::optional<std::uint64_t> scope_id;
};

struct ScopeEntry {
  std::vector<std::string> allow_urls;  // URL patterns (the "url" value of each allow object)
  std::vector<std::string> deny_urls;
};

// One URL pattern in the constructor-string form, as far as the scopes need it: a scheme, a host, an
// optional port, a path, a query and a fragment, where "*" stands for any run of characters. A missing or
// empty path, or "/", and a missing query or fragment mean any; a missing port means the scheme's default.
struct UrlPattern {
  std::string scheme;
  std::string host;
  std::string port;  // "" (the default port only), a number, or a glob such as "*"
  std::string path;
  std::string query;
  std::string fragment;
};

std::optional<UrlPattern> parse_url_pattern(std::string_view text);
bool url_pattern_matches(const UrlPattern& pattern, std::string_view url);

// A scope entry's patterns, parsed. Patterns that do not parse are left out (they match nothing).
struct ParsedScope {
  std::vector<UrlPattern> allow;
  std::vector<UrlPattern> deny;
};

// Per-id parse results, filled on first use; shared by every thread that checks a scope.
class ScopeCache {
 public:
  std::shared_ptr<const ParsedScope> get(std::uint64_t id, const ScopeEntry& entry) const;

 private:
  mutable std::mutex mutex_;
  mutable std::map<std::uint64_t, std::shared_ptr<const ParsedScope>> parsed_;
};

struct ResolvedPermissions {
  std::map<std::string, std::vector<GrantEntry>> allowed;
  std::map<std::string, std::vector<GrantEntry>> denied;
  std::map<std::uint64_t, ScopeEntry> scopes;
  std::map<std::string, ScopeEntry> service_scopes;
  bool has_app_manifest = false;
  ScopeCache scope_cache;
};

// The resolved permission set the program's page runs under (built once, then shared read-only).
std::shared_ptr<const ResolvedPermissions> resolved_permission_set();

// Local only when the calling frame's origin equals the shell's own origin: scheme, host and port compared
// exactly. Anything else (another host or port, user-info, opaque origins such as about:blank, data: or
// blob: frames, an address that does not parse) is remote.
CallContext classify_origin(std::string_view frame_url, std::string_view shell_origin);

struct AccessDecision {
  enum class Kind { app_command, builtin, channel, refused };
  Kind kind = Kind::refused;
  std::vector<const GrantEntry*> grants;  // for a granted built-in call
  std::string error;                      // the access error for a refused call, naming the key
};

// Label patterns: "*" stands for any run of characters; everything else must match exactly.
bool label_matches(std::string_view pattern, std::string_view label);

// `frame_url` is consulted only by grants for remote pages (none in this program).
AccessDecision decide_access(const ResolvedPermissions& set, std::string_view key, CallContext context,
                             std::string_view window_label, std::string_view webview_label,
                             std::string_view frame_url = {});

// The access error's text for a key.
std::string access_error(std::string_view key);

// True when the URL matches at least one allow pattern of the named scope entries and no deny pattern of
// them. Ids that name no entry add nothing.
bool url_in_scope(const ResolvedPermissions& set, std::span<const std::uint64_t> scope_ids, std::string_view url);

// The scope ids of a granted call's entries, in their order.
std::vector<std::uint64_t> scope_ids_of(const std::vector<const GrantEntry*>& grants);

}  // namespace fenu::host
