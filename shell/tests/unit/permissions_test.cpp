/*
 * Checks the permission set that resolved_permission_set builds and the functions that read it.
 * The set maps command keys spelled "plugin:<service>|<op>" to grant entries, and also holds
 * denials, URL scopes and an app-manifest flag. classify_origin turns a frame address into a local
 * or remote CallContext. decide_access combines that context, the window and webview names and the
 * key into a builtin, app_command, channel or refused decision that carries pointers to the
 * matching grants. url_in_scope checks an address against the scope ids those grants carry, and
 * hand-built ResolvedPermissions values cover rules the default set never reaches.
 */
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>
#include <vector>

#include "host/permissions.hpp"

namespace fenu::host {
namespace {

// Returns the text between the seven-character "plugin:" prefix and the first '|', so
// "plugin:http|fetch" finds the bar at 11 and yields substr(7, 4), which is "http". Callers assert
// the prefix and the bar before relying on it.
std::string service_of(const std::string& key) {
  const auto bar = key.find('|');
  return key.substr(7, bar - 7);
}

TEST(PermissionSet, HoldsTheDefaultGrantsOfElevenServices) {
  const auto set = resolved_permission_set();
  ASSERT_TRUE(set);
  // 114 is the sum of the per-service counts checked below: 8+4+5+5+22+17+8+1+12+4+28.
  EXPECT_EQ(set->allowed.size(), 114u);

  std::map<std::string, int> per_service;
  std::string previous;
  for (const auto& [key, entries] : set->allowed) {
    ASSERT_TRUE(key.starts_with("plugin:")) << key;
    ASSERT_NE(key.find('|'), std::string::npos) << key;
    // Each key must compare greater than the one before it, so iteration yields the keys sorted
    // with no repeats.
    EXPECT_LT(previous, key);
    previous = key;
    ++per_service[service_of(key)];
    // Every default grant is a single entry for local callers in the window named exactly main,
    // with no webview or remote-URL restriction.
    ASSERT_EQ(entries.size(), 1u) << key;
    const auto& e = entries[0];
    EXPECT_EQ(e.context, CallContext::local) << key;
    EXPECT_EQ(e.window_patterns, std::vector<std::string>{"main"}) << key;
    EXPECT_TRUE(e.webview_patterns.empty()) << key;
    EXPECT_TRUE(e.remote_url_pattern.empty()) << key;
    // Only http commands may carry a scope id, and their exact ids are checked below.
    if (service_of(key) != "http") {
      EXPECT_FALSE(e.scope_id) << key;
    }
  }
  const std::map<std::string, int> expected = {{"app", 8},   {"event", 4},        {"http", 5},  {"image", 5},
                                               {"menu", 22}, {"notification", 17}, {"path", 8},  {"resources", 1},
                                               {"tray", 12}, {"webview", 4},       {"window", 28}};
  EXPECT_EQ(per_service, expected);

  // Ids run from 1 to 5 in this listed order, not in the keys' alphabetical order, so each http
  // command has a scope of its own.
  const std::pair<const char*, std::uint64_t> http_scopes[] = {{"plugin:http|fetch", 1},
                                                               {"plugin:http|fetch_cancel", 2},
                                                               {"plugin:http|fetch_send", 3},
                                                               {"plugin:http|fetch_read_body", 4},
                                                               {"plugin:http|fetch_cancel_body", 5}};
  for (const auto& [key, id] : http_scopes) {
    ASSERT_TRUE(set->allowed.contains(key)) << key;
    EXPECT_EQ(set->allowed.at(key)[0].scope_id, id) << key;
  }

  ASSERT_EQ(set->scopes.size(), 5u);
  std::uint64_t id = 1;
  // Scopes come back in ascending id order, and each allows plain and TLS HTTP addresses with or
  // without an explicit port and denies nothing.
  for (const auto& [scope_id, scope] : set->scopes) {
    EXPECT_EQ(scope_id, id++);
    EXPECT_EQ(scope.allow_urls, (std::vector<std::string>{"https://*", "https://*:*", "http://*", "http://*:*"}));
    EXPECT_TRUE(scope.deny_urls.empty());
  }
  // Nothing is denied and there is no app manifest, which is why AccessDecision below treats
  // unknown non-plugin commands as app commands.
  EXPECT_TRUE(set->denied.empty());
  EXPECT_TRUE(set->service_scopes.empty());
  EXPECT_FALSE(set->has_app_manifest);
}

// Keys that would hide, show, close, move, resize or restyle a window or webview, or end or
// restyle the app, must be absent from the default grants.
TEST(PermissionSet, GrantsNoOperationThatChangesTheWindowOrTheApplication) {
  const auto set = resolved_permission_set();
  const std::map<std::string, std::vector<std::string>> refused = {
      {"app",
       {"app_hide", "app_show", "default_window_icon", "exit", "fetch_data_store_identifiers", "remove_data_store",
        "set_app_theme", "set_dock_visibility"}},
      {"webview",
       {"clear_all_browsing_data", "create_webview", "create_webview_window", "print", "reparent",
        "set_webview_auto_resize", "set_webview_background_color", "set_webview_focus", "set_webview_position",
        "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide", "webview_show"}},
      {"window",
       {"center",
        "close",
        "create",
        "destroy",
        "hide",
        "maximize",
        "minimize",
        "request_user_attention",
        "set_always_on_bottom",
        "set_always_on_top",
        "set_background_color",
        "set_badge_count",
        "set_badge_label",
        "set_closable",
        "set_content_protected",
        "set_cursor_grab",
        "set_cursor_icon",
        "set_cursor_position",
        "set_cursor_visible",
        "set_decorations",
        "set_effects",
        "set_enabled",
        "set_focus",
        "set_focusable",
        "set_fullscreen",
        "set_fullscreen_on_monitor",
        "set_icon",
        "set_ignore_cursor_events",
        "set_max_size",
        "set_maximizable",
        "set_min_size",
        "set_minimizable",
        "set_overlay_icon",
        "set_position",
        "set_progress_bar",
        "set_resizable",
        "set_shadow",
        "set_simple_fullscreen",
        "set_size",
        "set_size_constraints",
        "set_skip_taskbar",
        "set_theme",
        "set_title",
        "set_title_bar_style",
        "set_visible_on_all_workspaces",
        "show",
        "start_dragging",
        "start_resize_dragging",
        "toggle_maximize",
        "unmaximize",
        "unminimize"}},
  };
  // Pins the window list at 51 names, so losing a name from the list fails the test instead of
  // quietly checking less.
  EXPECT_EQ(refused.at("window").size(), 51u);
  // Each key is rebuilt in the same "plugin:<service>|<op>" spelling the set uses, so a hit would
  // mean a real grant.
  for (const auto& [service, ops] : refused)
    for (const auto& op : ops) EXPECT_FALSE(set->allowed.contains("plugin:" + service + "|" + op)) << op;
}

// A frame counts as local only when its scheme and host equal the shell origin's, compared without
// regard to case, and its port matches; http's port 80 counts the same whether written out or left
// implicit. Userinfo (even empty), a trailing dot, extra text before or after the host, another
// port or scheme, about:, data:, blob:, malformed or empty addresses, and an empty shell origin
// all give remote.
TEST(PermissionSet, OriginIsLocalOnlyForTheShellsOwnOrigin) {
  struct Case {
    const char* shell;
    const char* frame;
    CallContext expected;
  } cases[] = {
      {"fenu://localhost", "fenu://localhost/index.html", CallContext::local},
      {"fenu://localhost", "fenu://localhost/", CallContext::local},
      {"fenu://localhost", "fenu://localhost/deep/page.html?x=1#top", CallContext::local},
      {"fenu://localhost", "FENU://LocalHost/index.html", CallContext::local},
      {"fenu://localhost", "fenu://localhost.evil.example/index.html", CallContext::remote},
      {"fenu://localhost", "fenu://evillocalhost/index.html", CallContext::remote},
      {"fenu://localhost", "fenu://localhost:8080/index.html", CallContext::remote},
      {"fenu://localhost", "fenu://user@localhost/index.html", CallContext::remote},
      {"fenu://localhost", "fenu://user:pw@localhost/index.html", CallContext::remote},
      {"fenu://localhost", "fenu://@localhost/index.html", CallContext::remote},
      {"fenu://localhost", "fenu://localhost./index.html", CallContext::remote},
      {"fenu://localhost", "http://localhost/index.html", CallContext::remote},
      {"fenu://localhost", "http://127.0.0.1:5173/", CallContext::remote},
      {"fenu://localhost", "about:blank", CallContext::remote},
      {"fenu://localhost", "about:srcdoc", CallContext::remote},
      {"fenu://localhost", "data:text/html,<script>1</script>", CallContext::remote},
      {"fenu://localhost", "blob:fenu://localhost/5d3c0f4e-1111-2222-3333-444455556666", CallContext::remote},
      {"fenu://localhost", "", CallContext::remote},
      {"fenu://localhost", "localhost/index.html", CallContext::remote},
      {"fenu://localhost", "fenu:/localhost/index.html", CallContext::remote},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/x", CallContext::local},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8081/x", CallContext::remote},
      {"http://127.0.0.1:8080", "http://127.0.0.1/x", CallContext::remote},
      {"http://127.0.0.1:8080", "https://127.0.0.1:8080/x", CallContext::remote},
      {"http://app.example", "http://app.example:80/", CallContext::local},
      {"http://app.example", "http://app.example:8080/", CallContext::remote},
      {"", "fenu://localhost/index.html", CallContext::remote},
  };
  // classify_origin takes the frame address first and the shell origin second.
  for (const auto& c : cases) EXPECT_EQ(classify_origin(c.frame, c.shell), c.expected) << c.shell << " " << c.frame;
}

// With the default set, the channel key passes from any context and window, and any other key from
// a remote caller is refused. A plugin key needs an exact entry from the window named exactly
// main, so truncated keys, a trailing space or unknown services are refused. Any other key passes
// as an app command from any window, because the set has no app manifest.
TEST(PermissionSet, AccessDecision) {
  const auto set = resolved_permission_set();
  using K = AccessDecision::Kind;
  constexpr auto L = CallContext::local;
  constexpr auto R = CallContext::remote;
  struct Case {
    const char* key;
    CallContext context;
    const char* window;
    K expected;
  } cases[] = {
      {"plugin:window|is_maximized", L, "main", K::builtin},
      {"plugin:window|internal_toggle_maximize", L, "main", K::builtin},
      {"plugin:http|fetch", L, "main", K::builtin},
      {"plugin:notification|notify", L, "main", K::builtin},
      {"plugin:event|listen", L, "main", K::builtin},
      {"plugin:window|close", L, "main", K::refused},
      {"plugin:window|set_size", L, "main", K::refused},
      {"plugin:window|toggle_maximize", L, "main", K::refused},
      {"plugin:app|exit", L, "main", K::refused},
      {"plugin:webview|create_webview_window", L, "main", K::refused},
      {"plugin:window|is_maximized", L, "main2", K::refused},
      {"plugin:window|is_maximized", L, "Main", K::refused},
      {"plugin:window|is_maximized", L, "mai", K::refused},
      {"plugin:window|is_maximized", L, "", K::refused},
      {"plugin:window|is_maximized", R, "main", K::refused},
      {"plugin:http|fetch", R, "main", K::refused},
      {"plugin:nosuch|thing", L, "main", K::refused},
      {"plugin:window|", L, "main", K::refused},
      {"plugin:window", L, "main", K::refused},
      {"plugin:", L, "main", K::refused},
      {"plugin:window|is_maximized ", L, "main", K::refused},
      {"accounts_list", L, "main", K::app_command},
      {"accounts_list", L, "other", K::app_command},
      {"no_such_command", L, "main", K::app_command},
      {"accounts_list", R, "main", K::refused},
      {"", R, "main", K::refused},
      {CHANNEL_FETCH_KEY.data(), L, "main", K::channel},
      {CHANNEL_FETCH_KEY.data(), L, "other", K::channel},
      {CHANNEL_FETCH_KEY.data(), R, "main", K::channel},
  };
  for (const auto& c : cases) {
    // This five-argument form passes an empty webview name and no frame address.
    const auto d = decide_access(*set, c.key, c.context, c.window, "");
    EXPECT_EQ(d.kind, c.expected) << c.key << " " << c.window;
    if (c.expected == K::refused) {
      // A refusal names the rejected key in its error text and carries no grants.
      EXPECT_NE(d.error.find(c.key), std::string::npos) << d.error;
      EXPECT_TRUE(d.grants.empty());
    } else {
      EXPECT_TRUE(d.error.empty());
    }
    if (c.expected == K::builtin) {
      ASSERT_EQ(d.grants.size(), 1u);
      // Grants point at the entry inside the set itself, so the set must outlive the decision that
      // refers to it.
      EXPECT_EQ(d.grants[0], &set->allowed.at(c.key)[0]);
    }
  }
  const auto fetch = decide_access(*set, "plugin:http|fetch", L, "main", "");
  // scope_ids_of gathers the scope ids of the granted entries, and fetch carries only scope 1.
  EXPECT_EQ(scope_ids_of(fetch.grants), std::vector<std::uint64_t>{1});
}

// A hand-built set covers webview patterns, denial, remote entries and the app-manifest rule, none
// of which the default set uses.
TEST(PermissionSet, DenyWebViewAndRemoteEntries) {
  ResolvedPermissions set;
  GrantEntry by_webview;
  by_webview.webview_patterns = {"panel-*"};
  // The glob "panel-*" matches the webview named panel-1 but not one named other.
  set.allowed["plugin:a|webview_only"].push_back(by_webview);
  GrantEntry main_window;
  main_window.window_patterns = {"main"};
  set.allowed["plugin:a|denied"].push_back(main_window);
  // The same entry listed under denied overrides the grant, so this key is refused even from main.
  set.denied["plugin:a|denied"].push_back(main_window);
  GrantEntry remote;
  // A remote entry matches only remote callers whose frame address fits its pattern. A subdomain
  // of trusted.example passes, a host that merely begins with trusted.example does not, and a
  // local caller is refused.
  remote.context = CallContext::remote;
  remote.remote_url_pattern = "https://*.trusted.example";
  remote.window_patterns = {"main"};
  set.allowed["plugin:a|remote"].push_back(remote);
  // With an app manifest, non-plugin commands need a grant of their own: my_command passes only
  // from main, and other_command is refused.
  set.has_app_manifest = true;
  set.allowed["my_command"].push_back(main_window);

  using K = AccessDecision::Kind;
  struct Case {
    const char* key;
    CallContext context;
    const char* window;
    const char* webview;
    const char* frame;
    K expected;
  } cases[] = {
      {"plugin:a|webview_only", CallContext::local, "main", "panel-1", "", K::builtin},
      {"plugin:a|webview_only", CallContext::local, "main", "other", "", K::refused},
      {"plugin:a|denied", CallContext::local, "main", "", "", K::refused},
      {"plugin:a|remote", CallContext::remote, "main", "", "https://app.trusted.example/x", K::builtin},
      {"plugin:a|remote", CallContext::remote, "main", "", "https://trusted.example.evil/x", K::refused},
      {"plugin:a|remote", CallContext::local, "main", "", "https://app.trusted.example/x", K::refused},
      {"my_command", CallContext::local, "main", "", "", K::app_command},
      {"my_command", CallContext::local, "other", "", "", K::refused},
      {"other_command", CallContext::local, "main", "", "", K::refused},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decide_access(set, c.key, c.context, c.window, c.webview, c.frame).kind, c.expected)
        << c.key << " " << c.window << " " << c.webview << " " << c.frame;
}

// Each of the five default scopes admits every http and https address, whatever the case of the
// scheme or host, the port, an IPv6 literal or userinfo. Each rejects other schemes, blob
// addresses, a bare host and an empty string.
TEST(PermissionSet, HttpScopeAdmitsEveryHttpAndHttpsAddress) {
  const auto set = resolved_permission_set();
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://example.com", true},
      {"https://example.com/", true},
      {"https://example.com:8443/api/v1?x=1#frag", true},
      {"https://example.com:443/", true},
      {"HTTPS://Example.COM/Path", true},
      {"http://example.com/", true},
      {"http://127.0.0.1:8080/x", true},
      {"http://[::1]:9000/", true},
      {"http://user:pw@example.com/", true},
      {"file:///etc/passwd", false},
      {"ftp://example.com/file", false},
      {"data:text/plain,hello", false},
      {"ws://example.com/", false},
      {"javascript:alert(1)", false},
      {"blob:https://example.com/1234", false},
      {"example.com", false},
      {"", false},
  };
  for (std::uint64_t id = 1; id <= 5; ++id) {
    const std::array ids{id};
    for (const auto& c : cases) EXPECT_EQ(url_in_scope(*set, ids, c.url), c.allowed) << id << " " << c.url;
  }
  // An empty id list, or an id with no scope, admits nothing.
  EXPECT_FALSE(url_in_scope(*set, std::span<const std::uint64_t>{}, "https://example.com/"));
  const std::array unknown{std::uint64_t{99}};
  EXPECT_FALSE(url_in_scope(*set, unknown, "https://example.com/"));
}

// A scope is a pair of allow and deny pattern lists. A deny match in any listed scope refuses the
// address even when another listed scope allows it, as the {2, 3} and {2, 1} cases show.
TEST(PermissionSet, ScopePatternsAndDenyPrecedence) {
  ResolvedPermissions set;
  // Scope 1 allows https on any host and port but denies subdomains of internal.example and port
  // 8443. Plain http is refused because no allow pattern covers it.
  set.scopes[1] = {{"https://*", "https://*:*"}, {"https://*.internal.example", "https://*:8443"}};
  // A pattern without a port matches only the default port, so :444 fails, and the trailing *
  // admits the rest of the path and any query.
  set.scopes[2] = {{"https://api.example.com/v1/*"}, {}};
  // Scope 3 narrows scope 2 by denying paths that begin with /v1/admin.
  set.scopes[3] = {{"https://api.example.com/v1/*"}, {"https://api.example.com/v1/admin*"}};
  struct Case {
    std::vector<std::uint64_t> ids;
    const char* url;
    bool allowed;
  } cases[] = {
      {{1}, "https://example.com/", true},
      {{1}, "https://example.com:9000/", true},
      {{1}, "https://db.internal.example/", false},
      {{1}, "https://example.com:8443/", false},
      {{1}, "http://example.com/", false},
      {{2}, "https://api.example.com/v1/users?id=3", true},
      {{2}, "https://api.example.com/v2/users", false},
      {{2}, "https://api.example.com:444/v1/users", false},
      {{2}, "https://other.example.com/v1/users", false},
      {{3}, "https://api.example.com/v1/users", true},
      {{3}, "https://api.example.com/v1/admin/keys", false},
      {{2, 3}, "https://api.example.com/v1/admin/keys", false},
      {{2, 1}, "https://db.internal.example/v1/x", false},
      {{1, 2}, "https://api.example.com/v1/x", true},
  };
  // Failure messages print only the first id of each case.
  for (const auto& c : cases) EXPECT_EQ(url_in_scope(set, c.ids, c.url), c.allowed) << c.ids[0] << " " << c.url;

  // Rejects patterns with no host or no scheme, a second colon, an empty host, alternation,
  // userinfo, a named path parameter or a port that is not all digits.
  const char* unusable[] = {"https://", "*", "example.com", "https://a:b:c", "https://:name",
                            "https://(a|b)", "https://user@host", "https://host/:id", "https://h:80x"};
  for (const char* p : unusable) EXPECT_FALSE(parse_url_pattern(p)) << p;
  // The parts this pattern leaves out (path, query and fragment) come back as "*", which matches
  // anything.
  const auto any_port = parse_url_pattern("https://*:*");
  ASSERT_TRUE(any_port);
  EXPECT_EQ(any_port->scheme, "https");
  EXPECT_EQ(any_port->host, "*");
  EXPECT_EQ(any_port->port, "*");
  EXPECT_EQ(any_port->path, "*");
  EXPECT_EQ(any_port->query, "*");
  EXPECT_EQ(any_port->fragment, "*");
}

}  // namespace
}  // namespace fenu::host
