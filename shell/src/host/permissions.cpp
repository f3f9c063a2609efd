/*
 * Builds the program's permission set from a fixed table of built-in grants and checks calls
 * against it. decide_access settles whether a call with a given key, context and labels is
 * allowed, and url_in_scope settles whether an address lies in the scopes of the granted entries.
 * Every default grant is local and limited to the window labelled "main", and each HTTP operation
 * carries a scope id whose entry admits any http or https address. Addresses are split with
 * libcurl's URL API and compared part by part with a "*" glob; scope patterns are parsed on first
 * use and cached per id.
 */
#include "host/permissions.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace fenu::host {
namespace {

// The operations each built-in service grants by default, names in ascending order.
struct ServiceGrants {
  std::string_view service;
  std::vector<std::string_view> operations;
};

// Built once on first call as a function-local static and returned by reference;
// resolved_permission_set is its only reader.
const std::vector<ServiceGrants>& default_grants() {
  static const std::vector<ServiceGrants> grants = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "shell_version",
        "supports_multiple_windows", "version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"http", {"fetch", "fetch_cancel", "fetch_cancel_body", "fetch_read_body", "fetch_send"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
        "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
        "set_text", "text"}},
      {"notification",
       {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
        "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
        "register_listener", "remove_active", "remove_listener", "request_permission", "show"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
        "set_visible"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
        "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
        "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
        "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
        "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"}},
  };
  return grants;
}

// The HTTP client service's operations in the order of its default set; their scope ids are 1, 2, ...
constexpr std::array<std::string_view, 5> HTTP_SCOPED = {"fetch", "fetch_cancel", "fetch_send", "fetch_read_body",
                                                         "fetch_cancel_body"};

// Both forms are needed because a pattern without a port matches only an address with no port (or
// its scheme's default), while ":*" admits any explicit port.
const std::vector<std::string> ANY_HTTP_URL = {"https://*", "https://*:*", "http://*", "http://*:*"};

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char keeps bytes above 127 valid for tolower; only ASCII letters change.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "*" matches any run of characters (also none); every other character matches itself.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Only the last star is remembered, and on a mismatch the text position behind it moves on by
  // one. For "a*c" against "abcbc": the star first absorbs "b", "c" matches with "bc" left over,
  // so the star retries from each later position until the final "c" ends both, giving true.
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// The parts of a URL as libcurl reads them.
struct UrlParts {
  std::string scheme, user, password, host, port, path, query, fragment;
};

std::optional<UrlParts> split_url(std::string_view url) {
  // The text is passed on through c_str, so an embedded NUL would let libcurl see a shorter
  // address than the one checked.
  if (url.find('\0') != std::string_view::npos) return std::nullopt;
  // Only the hierarchical form "scheme://authority...": libcurl would read "fenu:/host/x" as having a host,
  // where a browser sees no host at all.
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || url.substr(colon, 3) != "://") return std::nullopt;
  CURLU* h = curl_url();
  if (!h) return std::nullopt;
  const std::string text(url);
  std::optional<UrlParts> out;
  // CURLU_NON_SUPPORT_SCHEME lets schemes that libcurl cannot fetch, such as the shell's own,
  // still be split.
  if (curl_url_set(h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    // A part that libcurl does not return, such as an absent query or port, comes back as an empty
    // string.
    auto get = [h](CURLUPart part, unsigned flags = 0) {
      char* value = nullptr;
      std::string s;
      if (curl_url_get(h, part, &value, flags) == CURLUE_OK && value) s = value;
      curl_free(value);
      return s;
    };
    out.emplace();
    out->scheme = lower(get(CURLUPART_SCHEME));
    out->user = get(CURLUPART_USER);
    out->password = get(CURLUPART_PASSWORD);
    out->host = lower(get(CURLUPART_HOST));
    out->port = get(CURLUPART_PORT, CURLU_NO_DEFAULT_PORT);
    out->path = get(CURLUPART_PATH);
    out->query = get(CURLUPART_QUERY);
    out->fragment = get(CURLUPART_FRAGMENT);
    // An explicit user-info part, even an empty one ("https://@host"), is not the shell's origin.
    const auto scheme_end = text.find("://");
    if (scheme_end != std::string::npos) {
      const auto authority_end = text.find_first_of("/?#", scheme_end + 3);
      const auto authority = std::string_view(text).substr(
          scheme_end + 3, authority_end == std::string::npos ? std::string::npos : authority_end - scheme_end - 3);
      if (authority.find('@') != std::string_view::npos && out->user.empty()) out->user = "@";
    }
  }
  curl_url_cleanup(h);
  return out;
}

// User and password are never compared; every other part must match its glob, and parts the
// pattern left open hold "*".
bool parts_match(const UrlPattern& pattern, const UrlParts& parts) {
  return glob_match(pattern.scheme, parts.scheme) && glob_match(pattern.host, parts.host) &&
         glob_match(pattern.port, parts.port) && glob_match(pattern.path, parts.path) &&
         glob_match(pattern.query, parts.query) && glob_match(pattern.fragment, parts.fragment);
}

GrantEntry local_main_grant(std::optional<std::uint64_t> scope_id) {
  GrantEntry e;
  e.context = CallContext::local;
  e.window_patterns = {"main"};
  e.scope_id = scope_id;
  return e;
}

// The context must be equal. A remote entry also re-parses its page pattern on each call, and a
// pattern that does not parse matches nothing. An entry with no window or web-view pattern never
// matches.
bool entry_matches(const GrantEntry& e, CallContext context, std::string_view window_label,
                   std::string_view webview_label, std::string_view frame_url) {
  if (e.context != context) return false;
  if (context == CallContext::remote) {
    const auto pattern = parse_url_pattern(e.remote_url_pattern);
    if (!pattern || !url_pattern_matches(*pattern, frame_url)) return false;
  }
  for (const auto& p : e.window_patterns)
    if (label_matches(p, window_label)) return true;
  for (const auto& p : e.webview_patterns)
    if (label_matches(p, webview_label)) return true;
  return false;
}

}  // namespace

// Each call builds a new set whose keys have the form "plugin:<service>|<operation>", for example
// "plugin:http|fetch".
std::shared_ptr<const ResolvedPermissions> resolved_permission_set() {
  auto set = std::make_shared<ResolvedPermissions>();
  for (const auto& [service, operations] : default_grants()) {
    for (const auto op : operations) {
      std::optional<std::uint64_t> scope_id;
      if (service == "http") {
        const auto it = std::find(HTTP_SCOPED.begin(), HTTP_SCOPED.end(), op);
        // The index plus one gives ids 1 to 5; for example, "fetch_send" sits at index 2, so its
        // grant carries scope id 3.
        scope_id = static_cast<std::uint64_t>(it - HTTP_SCOPED.begin()) + 1;
      }
      std::string key = std::string(BUILTIN_PREFIX) + std::string(service) + "|" + std::string(op);
      set->allowed[std::move(key)].push_back(local_main_grant(scope_id));
    }
  }
  // Every HTTP scope id gets the same entry: the four any-http patterns and no deny patterns.
  for (std::uint64_t id = 1; id <= HTTP_SCOPED.size(); ++id) set->scopes[id] = ScopeEntry{ANY_HTTP_URL, {}};
  // Without a manifest, decide_access lets local calls to keys outside "plugin:" through as
  // application commands.
  set->has_app_manifest = false;
  return set;
}

std::optional<UrlPattern> parse_url_pattern(std::string_view text) {
  // Groups, regular expressions and escapes are not part of what the scopes use.
  if (text.find_first_of("(){}\\+") != std::string_view::npos) return std::nullopt;
  const auto sep = text.find("://");
  // A leading "://" means an empty scheme, which is refused.
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  UrlPattern p;
  p.scheme = lower(text.substr(0, sep));
  for (char c : p.scheme)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.' || c == '*'))
      return std::nullopt;
  std::string_view rest = text.substr(sep + 3);
  const auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  // User-info in a pattern is refused, so patterns only describe addresses without it.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = authority, port;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    // Without brackets a second colon cannot be told apart from the port, so it is refused.
    if (port.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (host.empty()) return std::nullopt;
  for (char c : port)
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '*')) return std::nullopt;
  p.host = lower(host);
  p.port = std::string(port);

  std::string_view path = rest, query, fragment;
  // The fragment is split off before the query, so a "?" inside the fragment stays in it.
  if (const auto hash = path.find('#'); hash != std::string_view::npos) {
    fragment = path.substr(hash + 1);
    path = path.substr(0, hash);
  }
  if (const auto q = path.find('?'); q != std::string_view::npos) {
    query = path.substr(q + 1);
    path = path.substr(0, q);
  }
  if (path.find(':') != std::string_view::npos) return std::nullopt;  // a named group
  p.path = (path.empty() || path == "/") ? "*" : std::string(path);
  p.query = query.empty() ? "*" : std::string(query);
  p.fragment = fragment.empty() ? "*" : std::string(fragment);
  return p;
}

// An address that split_url refuses never matches.
bool url_pattern_matches(const UrlPattern& pattern, std::string_view url) {
  const auto parts = split_url(url);
  return parts && parts_match(pattern, *parts);
}

// Under the mutex, the first request for an id parses its entry and keeps the result. Later
// requests return that same result whatever entry they pass, because the cache is keyed by id
// alone. Patterns that fail to parse are silently dropped.
std::shared_ptr<const ParsedScope> ScopeCache::get(std::uint64_t id, const ScopeEntry& entry) const {
  std::lock_guard lock(mutex_);
  auto& slot = parsed_[id];
  if (!slot) {
    auto parsed = std::make_shared<ParsedScope>();
    for (const auto& u : entry.allow_urls)
      if (auto p = parse_url_pattern(u)) parsed->allow.push_back(std::move(*p));
    for (const auto& u : entry.deny_urls)
      if (auto p = parse_url_pattern(u)) parsed->deny.push_back(std::move(*p));
    slot = std::move(parsed);
  }
  return slot;
}

CallContext classify_origin(std::string_view frame_url, std::string_view shell_origin) {
  const auto frame = split_url(frame_url);
  const auto shell = split_url(shell_origin);
  if (!frame || !shell) return CallContext::remote;
  if (!frame->user.empty() || !frame->password.empty()) return CallContext::remote;
  const bool same = frame->scheme == shell->scheme && frame->host == shell->host && frame->port == shell->port;
  return same ? CallContext::local : CallContext::remote;
}

bool label_matches(std::string_view pattern, std::string_view label) { return glob_match(pattern, label); }

std::string access_error(std::string_view key) {
  return std::string(key) + " not allowed: the page's permission set does not grant it";
}

// The channel key is handled first, then application commands when there is no manifest. After
// that, any matching deny entry refuses the key outright, and otherwise every matching allowed
// entry is collected. The grants are pointers into `set` and stay valid only while it lives.
AccessDecision decide_access(const ResolvedPermissions& set, std::string_view key, CallContext context,
                             std::string_view window_label, std::string_view webview_label,
                             std::string_view frame_url) {
  AccessDecision d;
  if (key == CHANNEL_FETCH_KEY) {
    d.kind = AccessDecision::Kind::channel;
    return d;
  }
  // A remote caller's key outside "plugin:" falls through, and with no allowed entry for it, it is
  // refused.
  if (!key.starts_with(BUILTIN_PREFIX) && context == CallContext::local && !set.has_app_manifest) {
    d.kind = AccessDecision::Kind::app_command;
    return d;
  }
  const std::string k(key);
  bool denied = false;
  if (const auto it = set.denied.find(k); it != set.denied.end())
    for (const auto& e : it->second)
      denied = denied || entry_matches(e, context, window_label, webview_label, frame_url);
  if (const auto it = set.allowed.find(k); it != set.allowed.end() && !denied) {
    for (const auto& e : it->second)
      if (entry_matches(e, context, window_label, webview_label, frame_url)) d.grants.push_back(&e);
  }
  // A key with no table entry, a denied key and a key whose entries all fail to match all end
  // here.
  if (d.grants.empty()) {
    d.error = access_error(key);
    return d;
  }
  // With a permission list of its own, an application command would be granted here like a built-in one.
  d.kind = key.starts_with(BUILTIN_PREFIX) ? AccessDecision::Kind::builtin : AccessDecision::Kind::app_command;
  return d;
}

bool url_in_scope(const ResolvedPermissions& set, std::span<const std::uint64_t> scope_ids, std::string_view url) {
  const auto parts = split_url(url);
  if (!parts) return false;
  bool allowed = false;
  for (const auto id : scope_ids) {
    const auto it = set.scopes.find(id);
    if (it == set.scopes.end()) continue;
    const auto parsed = set.scope_cache.get(id, it->second);
    for (const auto& p : parsed->deny)
      if (parts_match(p, *parts)) return false;
    for (const auto& p : parsed->allow)
      allowed = allowed || parts_match(p, *parts);
  }
  return allowed;
}

// Null pointers and entries without a scope id are skipped; duplicate ids are kept.
std::vector<std::uint64_t> scope_ids_of(const std::vector<const GrantEntry*>& grants) {
  std::vector<std::uint64_t> ids;
  for (const auto* g : grants)
    if (g && g->scope_id) ids.push_back(*g->scope_id);
  return ids;
}

}  // namespace fenu::host
