// reg for this host: queries, adds and deletes string values, in the forms
//   reg query KEY /v NAME
//   reg add KEY /v NAME [/t REG_SZ] [/d DATA] /f
//   reg delete KEY /v NAME /f
// with the messages and exit statuses that the Windows tool gives. Where the values live:
//   HKLM\HARDWARE\DESCRIPTION\System\BIOS  the firmware's DMI strings in /sys/class/dmi/id (read only);
//                                          FENU_COMPAT_DMI_DIR names another folder of the same files
//   HKCU\Software\Microsoft\Windows\CurrentVersion\Run
//                                          desktop entries in the user's autostart folder, one per value
//   any other HKCU key                     the user's own file <config>/fenu-compat/registry.json
// where <config> is XDG_CONFIG_HOME or ~/.config. Every other key of HKLM holds nothing.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "sys/env.hpp"
#include "sys/files.hpp"
#include "sys/utf8.hpp"

namespace fs = std::filesystem;
using fenu::sys::utf8_lower;

namespace {

constexpr std::string_view kHkcu = "HKEY_CURRENT_USER";
constexpr std::string_view kHklm = "HKEY_LOCAL_MACHINE";
constexpr std::string_view kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr std::string_view kBiosKey = "HARDWARE\\DESCRIPTION\\System\\BIOS";
constexpr std::string_view kDataKey = "X-Fenu-Registry-Data";

constexpr std::string_view kDone = "The operation completed successfully.\r\n";
constexpr std::string_view kNotFound = "ERROR: The system was unable to find the specified registry key or value.\r\n";
constexpr std::string_view kDenied = "ERROR: Access is denied.\r\n";

struct Failure {
  std::string message;  // written to standard error
};

void out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }
void err(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

bool same_name(std::string_view a, std::string_view b) { return utf8_lower(a) == utf8_lower(b); }

std::string usage_hint(std::string_view op) {
  std::string upper = "REG";
  if (!op.empty()) upper += ' ';
  for (char c : op) upper += c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
  return "Type \"" + upper + " /?\" for usage.\r\n";
}
std::string syntax_error(std::string_view op) { return "ERROR: Invalid syntax.\r\n" + usage_hint(op); }

// ---- the command line -----------------------------------------------------------------------------------

struct Request {
  std::string op;  // query, add or delete
  std::string root;
  std::string path;  // below the root, without a trailing backslash; may be empty
  std::string name;
  std::optional<std::string> type;
  std::string data;
  bool force = false;
  std::string full_key() const { return path.empty() ? root : root + "\\" + path; }
};

std::optional<std::string> root_of(std::string_view alias) {
  const std::string a = utf8_lower(alias);
  if (a == "hkcu" || a == "hkey_current_user") return std::string(kHkcu);
  if (a == "hklm" || a == "hkey_local_machine") return std::string(kHklm);
  return std::nullopt;
}

std::expected<Request, Failure> parse(const std::vector<std::string>& args) {
  if (args.empty()) return std::unexpected(Failure{syntax_error("")});
  Request r;
  r.op = utf8_lower(args[0]);
  if (r.op != "query" && r.op != "add" && r.op != "delete") return std::unexpected(Failure{syntax_error("")});
  const std::string syntax = syntax_error(r.op);
  if (args.size() < 2) return std::unexpected(Failure{syntax});

  std::string_view key = args[1];
  const auto slash = key.find('\\');
  auto root = root_of(key.substr(0, slash));
  if (!root)
    return std::unexpected(Failure{"ERROR: Invalid key name.\r\n" + usage_hint(r.op)});
  r.root = *root;
  if (slash != std::string_view::npos) {
    std::string_view path = key.substr(slash + 1);
    while (path.ends_with('\\')) path.remove_suffix(1);
    r.path = path;
  }

  std::optional<std::string> name, data;
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string sw = utf8_lower(args[i]);
    const auto value = [&](std::optional<std::string>& slot) {
      if (slot || i + 1 >= args.size()) return false;
      slot = args[++i];
      return true;
    };
    bool ok;
    if (sw == "/v") ok = value(name);
    else if (sw == "/t" && r.op == "add") ok = value(r.type);
    else if (sw == "/d" && r.op == "add") ok = value(data);
    else if (sw == "/f" && r.op != "query") ok = !std::exchange(r.force, true);
    else ok = false;
    if (!ok) return std::unexpected(Failure{syntax});
  }
  // Only the forms with a named value are served; add and delete do not ask, so they need /f.
  if (!name || (r.op != "query" && !r.force)) return std::unexpected(Failure{syntax});
  if (r.type && utf8_lower(*r.type) != "reg_sz") return std::unexpected(Failure{"ERROR: Unsupported value type.\r\n"});
  r.name = *name;
  r.data = data.value_or("");
  return r;
}

// ---- where the user's values live ------------------------------------------------------------------------

std::expected<fs::path, Failure> config_home() {
  if (auto v = fenu::sys::env_os("XDG_CONFIG_HOME"); v && v->starts_with('/')) return fs::path(*v);
  if (auto home = fenu::sys::env_os("HOME"); home && !home->empty()) return fs::path(*home) / ".config";
  return std::unexpected(Failure{"ERROR: The user's configuration folder is unknown (HOME is not set).\r\n"});
}

// Holds an exclusive lock on a file beside the store while values are changed, so that two runs at the
// same time do not lose each other's change.
class StoreLock {
 public:
  explicit StoreLock(const fs::path& file) {
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0)
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
  }
  ~StoreLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

 private:
  int fd_ = -1;
};

std::string temp_name(const fs::path& path) {
  return path.string() + ".tmp-" + std::to_string(::getpid());
}

struct Value {
  std::string name;  // as stored
  std::string data;
};

// ---- the value file: {"<full key>": {"<value name>": "<data>", ...}, ...}, every value a REG_SZ ------------

struct ValueFile {
  fs::path dir, file;
};

std::expected<ValueFile, Failure> value_file() {
  auto base = config_home();
  if (!base) return std::unexpected(base.error());
  return ValueFile{*base / "fenu-compat", *base / "fenu-compat" / "registry.json"};
}

// The stored keys; an absent file holds none. A file that cannot be read or is not in the format is an error,
// so that a change never overwrites it.
std::expected<nlohmann::ordered_json, Failure> load_values(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec) && !ec) return nlohmann::ordered_json::object();
  auto text = fenu::sys::read_file(file);
  if (!text) return std::unexpected(Failure{"ERROR: " + text.error() + "\r\n"});
  auto doc = nlohmann::ordered_json::parse(*text, nullptr, false);
  bool valid = doc.is_object();
  if (valid)
    for (const auto& [key, values] : doc.items()) {
      valid = valid && values.is_object();
      if (valid)
        for (const auto& [name, data] : values.items()) valid = valid && data.is_string();
    }
  if (!valid) return std::unexpected(Failure{"ERROR: The registry file " + file.string() + " is damaged.\r\n"});
  return doc;
}

// The stored spelling of a key or name that matches ignoring case.
template <class Object>
std::optional<std::string> find_member(const Object& object, std::string_view wanted) {
  if (object.contains(wanted)) return std::string(wanted);
  for (const auto& [k, v] : object.items())
    if (same_name(k, wanted)) return k;
  return std::nullopt;
}

std::expected<std::optional<Value>, Failure> file_query(const Request& r) {
  auto where = value_file();
  if (!where) return std::unexpected(where.error());
  auto doc = load_values(where->file);
  if (!doc) return std::optional<Value>();  // nothing readable: nothing found
  const auto key = find_member(*doc, r.full_key());
  if (!key) return std::optional<Value>();
  const auto& values = (*doc)[*key];
  const auto name = find_member(values, r.name);
  if (!name) return std::optional<Value>();
  return std::optional(Value{*name, values[*name].get<std::string>()});
}

// Adds (data given) or deletes (no data) a value. Gives false when a value to delete does not exist.
std::expected<bool, Failure> file_change(const Request& r, const std::optional<std::string>& data) {
  auto where = value_file();
  if (!where) return std::unexpected(where.error());
  if (auto made = fenu::sys::create_directories(where->dir, fenu::sys::FileMode::owner_only); !made)
    return std::unexpected(Failure{"ERROR: " + made.error() + "\r\n"});
  StoreLock lock(where->dir / "registry.lock");
  auto doc = load_values(where->file);
  if (!doc) return std::unexpected(doc.error());
  const auto key = find_member(*doc, r.full_key());
  if (data) {
    auto& values = (*doc)[key.value_or(r.full_key())];
    if (!values.is_object()) values = nlohmann::ordered_json::object();
    values[find_member(values, r.name).value_or(r.name)] = *data;
  } else {
    if (!key) return false;
    auto& values = (*doc)[*key];
    const auto name = find_member(values, r.name);
    if (!name) return false;
    values.erase(*name);
    if (values.empty()) doc->erase(*key);
  }
  auto written = fenu::sys::replace_file(where->file, temp_name(where->file), doc->dump(2) + "\n",
                                         fenu::sys::FileMode::owner_only);
  if (!written) return std::unexpected(Failure{"ERROR: " + written.error() + "\r\n"});
  return true;
}

// ---- the Run key as autostart entries --------------------------------------------------------------------

// A Windows command line split as the C run time splits it: the program (quoted or up to white space), then
// arguments with the usual rules for quotes and the backslashes before them.
std::vector<std::string> split_command_line(std::string_view line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  const auto blank = [&](std::size_t k) { return k < line.size() && (line[k] == ' ' || line[k] == '\t'); };
  if (line.empty()) return args;
  std::string program;
  if (line[0] == '"') {
    const auto close = line.find('"', 1);
    program = line.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
    i = close == std::string_view::npos ? line.size() : close + 1;
  } else {
    while (i < line.size() && !blank(i)) program += line[i++];
  }
  args.push_back(program);
  while (true) {
    while (blank(i)) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || !blank(i))) {
      std::size_t slashes = 0;
      while (i < line.size() && line[i] == '\\') ++slashes, ++i;
      if (i < line.size() && line[i] == '"') {
        arg.append(slashes / 2, '\\');
        if (slashes % 2 == 1) {
          arg += '"';
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(slashes, '\\');
        if (i < line.size() && (quoted || !blank(i))) arg += line[i++];
      }
    }
    args.push_back(std::move(arg));
  }
  return args;
}

// One argument of an Exec line: quoted when it holds a reserved character, with the characters that stay
// special inside quotes escaped; a percent sign is doubled so that it is no field code.
std::string exec_argument(std::string_view arg) {
  constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string body;
  for (char c : arg) {
    if (c == '%') body += "%%";
    else body += c;
  }
  if (!arg.empty() && arg.find_first_of(reserved) == std::string_view::npos) return body;
  std::string quoted = "\"";
  for (char c : body) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

// A desktop-entry string value: backslash, line breaks and tabs escaped, and a leading space kept.
std::string entry_escape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c == ' ' && i == 0) out += "\\s";
    else out += c;
  }
  return out;
}

std::string entry_unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    switch (text[++i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case '\\': out += '\\'; break;
      default: out += '\\', out += text[i];
    }
  }
  return out;
}

std::string exec_line(std::string_view data) {
  std::string line;
  for (const auto& arg : split_command_line(data)) {
    if (!line.empty()) line += ' ';
    line += exec_argument(arg);
  }
  return line;
}

// The keys of the [Desktop Entry] group.
std::map<std::string, std::string> entry_keys(std::string_view text) {
  std::map<std::string, std::string> keys;
  bool in_group = false;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with('[')) {
      in_group = line == "[Desktop Entry]";
      continue;
    }
    const auto eq = line.find('=');
    if (!in_group || line.starts_with('#') || eq == std::string_view::npos) continue;
    std::string_view k = line.substr(0, eq), v = line.substr(eq + 1);
    while (k.ends_with(' ')) k.remove_suffix(1);
    while (v.starts_with(' ')) v.remove_prefix(1);
    keys.emplace(std::string(k), entry_unescape(v));
  }
  return keys;
}

std::expected<fs::path, Failure> autostart_dir() {
  auto base = config_home();
  if (!base) return std::unexpected(base.error());
  return *base / "autostart";
}

bool valid_entry_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The entry file of a value: the one whose name matches ignoring case, else the one it would be written to.
std::pair<fs::path, bool> entry_file(const fs::path& dir, std::string_view name) {
  const fs::path exact = dir / (std::string(name) + ".desktop");
  std::error_code ec;
  if (fs::is_regular_file(exact, ec)) return {exact, true};
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const auto& p = e.path();
    if (p.extension() == ".desktop" && same_name(p.stem().string(), name) && e.is_regular_file(ec)) return {p, true};
  }
  return {exact, false};
}

std::optional<Value> run_query(const Request& r) {
  auto dir = autostart_dir();
  if (!dir || !valid_entry_name(r.name)) return std::nullopt;
  const auto [file, exists] = entry_file(*dir, r.name);
  if (!exists) return std::nullopt;
  auto text = fenu::sys::read_file(file);
  if (!text) return std::nullopt;
  const auto keys = entry_keys(*text);
  if (auto hidden = keys.find("Hidden"); hidden != keys.end() && hidden->second == "true") return std::nullopt;
  const auto data = keys.find(std::string(kDataKey));
  const auto exec = keys.find("Exec");
  if (data == keys.end() && exec == keys.end()) return std::nullopt;
  return Value{file.stem().string(), data != keys.end() ? data->second : exec->second};
}

std::expected<bool, Failure> run_change(const Request& r, const std::optional<std::string>& data) {
  auto dir = autostart_dir();
  if (!dir) return std::unexpected(dir.error());
  if (!valid_entry_name(r.name)) {
    if (!data) return false;
    return std::unexpected(Failure{"ERROR: The value name cannot be used for a start-up entry.\r\n"});
  }
  if (!data) {
    const auto [file, exists] = entry_file(*dir, r.name);
    if (!exists) return false;
    std::error_code ec;
    if (!fs::remove(file, ec)) return std::unexpected(Failure{"ERROR: " + ec.message() + "\r\n"});
    return true;
  }
  if (auto made = fenu::sys::create_directories(*dir); !made)
    return std::unexpected(Failure{"ERROR: " + made.error() + "\r\n"});
  const auto [file, exists] = entry_file(*dir, r.name);
  const std::string entry = "[Desktop Entry]\nType=Application\nName=" + entry_escape(file.stem().string()) +
                            "\nExec=" + entry_escape(exec_line(*data)) + "\n" + std::string(kDataKey) + "=" +
                            entry_escape(*data) + "\n";
  if (auto written = fenu::sys::replace_file(file, temp_name(file), entry); !written)
    return std::unexpected(Failure{"ERROR: " + written.error() + "\r\n"});
  return true;
}

// ---- the firmware values -----------------------------------------------------------------------------------

std::optional<Value> bios_query(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> files[] = {
      {"SystemManufacturer", "sys_vendor"},
      {"SystemProductName", "product_name"},
      {"SystemVersion", "product_version"},
      {"SystemFamily", "product_family"},
  };
  const fs::path dir = fenu::sys::env_os("FENU_COMPAT_DMI_DIR").value_or("/sys/class/dmi/id");
  for (const auto& [value, file] : files) {
    if (!same_name(value, name)) continue;
    auto text = fenu::sys::read_file(dir / file);
    if (!text) return std::nullopt;
    if (text->ends_with('\n')) text->pop_back();
    return Value{std::string(value), *text};
  }
  return std::nullopt;
}

// ---- the operations ------------------------------------------------------------------------------------------

bool is_key(const Request& r, std::string_view path) { return same_name(r.path, path); }

int query(const Request& r) {
  std::optional<Value> found;
  if (r.root == kHklm) {
    if (is_key(r, kBiosKey)) found = bios_query(r.name);
  } else if (is_key(r, kRunKey)) {
    found = run_query(r);
  } else {
    auto v = file_query(r);
    if (!v) return err(v.error().message), 1;
    found = *v;
  }
  if (!found) return err(kNotFound), 1;
  out("\r\n" + r.full_key() + "\r\n    " + found->name + "    REG_SZ    " + found->data + "\r\n\r\n");
  return 0;
}

int change(const Request& r) {
  if (r.root == kHklm) return err(kDenied), 1;
  const std::optional<std::string> data = r.op == "add" ? std::optional(r.data) : std::nullopt;
  auto changed = is_key(r, kRunKey) ? run_change(r, data) : file_change(r, data);
  if (!changed) return err(changed.error().message), 1;
  if (!*changed) return err(kNotFound), 1;
  out(kDone);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(fenu::sys::utf8_lossy(argv[i]));
  auto request = parse(args);
  if (!request) return err(request.error().message), 1;
  return request->op == "query" ? query(*request) : change(*request);
}
