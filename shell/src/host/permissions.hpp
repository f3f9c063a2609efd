#pragma once
// The page's permission set and the access decision for its calls.
#include <memory>
#include <optional>

namespace fenu::host {

struct ResolvedPermissions;

// The resolved permission set the program's page runs under.
std::shared_ptr<const ResolvedPermissions> resolved_permission_set();

}  // namespace fenu::host

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace fenu::host {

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

struct ResolvedPermissions {
  std::map<std::string, std::vector<GrantEntry>> allowed;
  std::map<std::string, std::vector<GrantEntry>> denied;
  std::map<std::uint64_t, ScopeEntry> scopes;
  std::map<std::string, ScopeEntry> service_scopes;
  bool has_app_manifest = false;
};

// Local when the calling frame's origin equals the shell's own origin (scheme, host and port compared
// exactly) or lies below the front-end location; anything else is remote.
CallContext classify_origin(std::string_view frame_url, std::string_view shell_origin);

struct AccessDecision {
  enum class Kind { app_command, builtin, channel, refused };
  Kind kind = Kind::refused;
  std::vector<const GrantEntry*> grants;  // for a granted built-in call
  std::string error;                      // the access error for a refused call, naming the key
};

AccessDecision decide_access(const ResolvedPermissions& set, std::string_view key, CallContext context,
                             std::string_view window_label, std::string_view webview_label);

}  // namespace fenu::host
