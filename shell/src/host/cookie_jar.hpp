#pragma once
// The HTTP client's cookie jar beyond the cookie engine: its file and the file's record form, the order of
// use that it is capped and written in, and what the account commands may ask of the running service.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sys/files.hpp"

namespace fenu::host {

// The jar's file form: a JSON array of records, one per cookie, converted from and to the cookie engine's
// line form. A record that the line form cannot carry (a field missing or of the wrong type, a tab, a line
// break or a NUL in a field) is left out. Nothing when the text is no JSON array at all.
// A text field (domain, path, name, value) whose bytes are not UTF-8, which a JSON string cannot hold, is
// written as its bytes in hex under the field's name with "Hex" after it ("valueHex") instead, so that it
// comes back byte for byte; a reader that knows only the plain fields leaves such a record out rather than
// load it changed.
std::optional<std::vector<std::string>> jar_lines_from_json(std::string_view text);
std::string jar_json_from_lines(const std::vector<std::string>& netscape_lines);

// Whether an engine line's cookie has expired by `now` (seconds since 1970); a session cookie never has.
bool has_expired(std::string_view line, std::int64_t now);
// The same cookie as a line that deletes it from the engine: expired long ago.
std::string deleting_line(std::string_view line);

// The jar file, written whole: a temporary file beside it, flushed, renamed over it (a link in its place is
// replaced, never written through), readable by its owner only. Both writers use it: the HTTP client service
// and the account commands.
inline std::filesystem::path jar_temp_path(const std::filesystem::path& jar) {
  return std::filesystem::path(jar.native() + std::filesystem::path(".tmp").native());
}
inline std::expected<void, std::string> write_jar_file(const std::filesystem::path& jar, std::string_view text) {
  return sys::replace_file(jar, jar_temp_path(jar), text, sys::FileMode::owner_only);
}
// The bound for reading the jar file: the program writes at most 3,000 cookies of at most about 5,000 bytes
// each, some 30 MB even with every byte escaped, and a real jar is well under a megabyte.
inline constexpr std::size_t MAX_JAR_FILE_BYTES = 64 << 20;
// The jar file's text; nothing when there is none (a symbolic link in its place counts as none). A pipe or a
// device in its place, or a file past the bound, holds no jar: the empty text, which the next write of the
// jar replaces. The error is the system's text when the file cannot be opened or read.
inline std::expected<std::optional<std::string>, std::string> read_jar_file(const std::filesystem::path& jar) {
  auto text = sys::read_own_file(jar, MAX_JAR_FILE_BYTES, sys::Links::not_followed);
  if (text) return std::move(*text);
  if (text.error().kind == sys::ReadFailure::Kind::unreadable) return std::unexpected(std::move(text.error().text));
  return std::optional<std::string>(std::string());
}
// Moves a jar file that holds no jar aside, to a name of its own beside it (".cookies.damaged-1", -2 and so
// on, never over an earlier one), before a new jar takes its place: what it held can still be recovered.
// Gives that name.
std::expected<std::filesystem::path, std::string> set_aside_damaged_jar(const std::filesystem::path& jar);

// The jar's bounds, Firefox's figures (Chromium's are 180 and 3,300): at most 180 cookies per site and 3,000
// in all. Beyond them the least recently used go.
inline constexpr std::size_t MAX_COOKIES_PER_SITE = 180;
inline constexpr std::size_t MAX_COOKIES = 3000;

// The site a cookie's domain belongs to: its registrable domain by the Public Suffix List (so a.github.io
// and b.github.io, or x.co.uk and y.co.uk, are sites of their own); an IP address, a single label, or a
// domain that is a public suffix itself is a site on its own. Lower case, without a leading dot.
std::string cookie_site(std::string_view domain);

// Which of the lines, least recently used first, stay within the bounds: the most recently used of each site
// and of all. One pass.
std::vector<bool> within_bounds(const std::vector<std::string>& lines_by_use);

// When each cookie of the jar was last used: stored or changed by a response, or sent with a request (as the
// request's Cookie header tells). Ties go to the older cookie, so a session cookie that every request carries
// outlasts the crowd a server sets beside it. Safe to call from any thread.
class CookieUse {
 public:
  // The jar's lines as loaded, least recently used first.
  void loaded(const std::vector<std::string>& lines);
  // A request to `host` carried these cookies (the value of its Cookie header).
  void sent(std::string_view host, std::string_view cookies);
  // The engine's lines now, least recently used first: a cookie not seen before, or changed, is used now.
  // Cookies no longer in the engine are forgotten.
  std::vector<std::string> order(const std::vector<std::string>& lines);

 private:
  struct Entry {
    std::uint64_t used = 0;
    std::uint64_t made = 0;
    std::uint64_t pass = 0;
    std::string line;
  };
  struct Sent {
    std::string host, value;
    std::uint64_t when;
  };
  std::mutex m_;
  std::uint64_t clock_ = 0;
  std::uint64_t pass_ = 0;
  std::unordered_map<std::string, Entry> entries_;  // by domain, path and name
  std::unordered_map<std::string, std::vector<Sent>> sent_;  // by cookie name, since the last order
};

// What the account commands ask of the running HTTP client service, which keeps the jar in memory and
// writes its file in the background.
class CookieJarControl {
 public:
  virtual ~CookieJarControl() = default;
  // The jar as the service holds it, in the file's form.
  virtual std::string live_jar() = 0;
  // Stops the background writes until resume_writes: a write under way lands first, and none starts after,
  // so the caller may write the file itself.
  virtual void hold_writes() = 0;
  // Lets the writes go on, starting with one of the live jar.
  virtual void resume_writes() = 0;
};

}  // namespace fenu::host
