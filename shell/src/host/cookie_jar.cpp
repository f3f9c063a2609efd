#include "host/cookie_jar.hpp"

#include <algorithm>
#include <charconv>
#include <numeric>

#include <arpa/inet.h>
#include <libpsl.h>

#include <nlohmann/json.hpp>

#include "sys/utf8.hpp"

namespace fenu::host {
namespace {

bool parse_bool(std::string_view s) { return s == "TRUE"; }

std::vector<std::string_view> split_tabs(std::string_view line) {
  std::vector<std::string_view> out;
  while (true) {
    const auto tab = line.find('\t');
    out.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return out;
    line.remove_prefix(tab + 1);
  }
}

// One line of the cookie engine: domain, subdomains too, path, secure, expires, name, value.
struct CookieLine {
  bool http_only = false;
  std::vector<std::string_view> fields;
  std::string_view domain() const { return fields[0]; }
  bool subdomains() const { return parse_bool(fields[1]); }
  std::string_view path() const { return fields[2]; }
  std::string_view name() const { return fields[5]; }
  std::string_view value() const { return fields[6]; }
};

std::optional<CookieLine> parse_line(std::string_view line) {
  CookieLine out;
  if (line.starts_with("#HttpOnly_")) {
    out.http_only = true;
    line.remove_prefix(10);
  }
  out.fields = split_tabs(line);
  if (out.fields.size() != 7) return std::nullopt;
  return out;
}

std::string_view without_leading_dots(std::string_view domain) {
  while (domain.starts_with('.')) domain.remove_prefix(1);
  return domain;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The domain as a host name: lower case, without the leading dot of a domain cookie.
std::string bare_domain(std::string_view domain) { return lower(without_leading_dots(domain)); }

// The Public Suffix List: the system's copy when it is newer than the library's own (Debian's publicsuffix
// package keeps it current), else the library's. Read once, kept for the process.
const psl_ctx_t* suffix_list() {
  static const psl_ctx_t* const list = [] {
    const psl_ctx_t* latest = psl_latest(nullptr);
    return latest ? latest : psl_builtin();
  }();
  return list;
}

bool is_ip_address(const std::string& host) {
  if (host.find(':') != std::string::npos) return true;  // IPv6, bracketed or not: no host name has a colon
  in_addr v4{};
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1;
}

// The site of an engine line's cookie.
std::string site_of(std::string_view line) {
  auto parsed = parse_line(line);
  return parsed ? cookie_site(parsed->domain()) : std::string();
}

// A cookie's identity in the engine: domain, path and name.
std::string identity(const CookieLine& c) {
  std::string key = bare_domain(c.domain());
  key += c.subdomains() ? "\t*\t" : "\t\t";
  key.append(c.path()).append("\t").append(c.name());
  return key;
}

// Whether a request to `host` carries a cookie of this domain.
bool domain_matches(std::string_view host, const CookieLine& c) {
  const std::string domain = bare_domain(c.domain());
  if (host == domain) return true;
  return c.subdomains() && host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

constexpr std::string_view kHexSuffix = "Hex";

std::string to_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
    if (ec != std::errc() || end != hex.data() + i + 2) return std::nullopt;
    out += static_cast<char>(value);
  }
  return out;
}

// Reads the jar's records as they stream past, without building the document: each record becomes its
// line at its end. Fields as the document would give them: the last of a repeated key counts, a field of
// another type counts as missing (a flag as false), and what a record holds besides is skipped.
struct JarReader : nlohmann::json_sax<nlohmann::json> {
  enum Field { domain, path, name, value, expires, host_only, secure, http_only, other };
  std::vector<std::string> lines;
  bool is_jar = false;

  bool null() override { return scalar(); }
  bool boolean(bool b) override {
    if (in_record() && field_ >= host_only && field_ < other) flags_[field_] = b;
    return scalar();
  }
  bool number_integer(number_integer_t n) override { return number(n); }
  bool number_unsigned(number_unsigned_t n) override { return number(static_cast<std::int64_t>(n)); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool string(string_t& s) override {
    if (in_record() && field_ < expires) {
      if (!hex_) text_[field_] = std::move(s);
      else if (auto bytes = from_hex(s)) text_[field_] = std::move(*bytes);
      else text_[field_] = std::string("\t");  // not hex: a field that leaves the record out
    }
    return scalar();
  }
  bool binary(binary_t&) override { return scalar(); }
  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override {
    if (--depth_ == 1 && !skipping_) finish_record();
    if (depth_ < skipping_) skipping_ = 0;
    return true;
  }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override {
    if (--depth_ < skipping_) skipping_ = 0;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ != 2 || skipping_) return true;
    static constexpr std::string_view names[] = {"domain", "path",     "name",   "value",
                                                 "expires", "hostOnly", "secure", "httpOnly"};
    field_ = other;
    // A text field may come as its bytes in hex ("valueHex"); either form stands for the field.
    const std::string_view key = k;
    hex_ = key.ends_with(kHexSuffix);
    const std::string_view bare = hex_ ? key.substr(0, key.size() - kHexSuffix.size()) : key;
    for (int f = 0; f < other; ++f)
      if (bare == names[f] && (!hex_ || f < expires)) field_ = static_cast<Field>(f);
    // A later value of the key replaces an earlier one, whatever it is.
    if (field_ < expires) text_[field_].reset();
    else if (field_ == expires) expires_.reset();
    else if (field_ != other) flags_[field_] = false;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool in_record() const { return depth_ == 2 && !skipping_; }
  bool scalar() const { return depth_ > 0; }  // at the top: the whole text is one value, no array
  bool number(std::int64_t n) {
    if (in_record() && field_ == expires) expires_ = n;
    return scalar();
  }
  bool open(bool object) {
    if (depth_ == 0 && object) return false;
    if (depth_ == 0) is_jar = true;
    ++depth_;
    // A record is an object in the array; anything deeper, or any other value there, is skipped.
    if (!skipping_ && (depth_ > 2 || (depth_ == 2 && !object))) skipping_ = depth_;
    if (depth_ == 2 && object) {
      for (auto& t : text_) t.reset();
      expires_.reset();
      for (auto& f : flags_) f = false;
      field_ = other;
    }
    return true;
  }
  void finish_record() {
    for (const auto& t : text_)
      // Tabs, line breaks and NULs would break the line form; such records are not ours.
      if (!t || t->find_first_of(std::string_view("\t\r\n\0", 4)) != std::string::npos) return;
    if (!expires_) return;
    const bool only_host = flags_[host_only];
    // A domain cookie's line form is its domain behind one dot.
    std::string d = only_host ? *text_[domain] : "." + std::string(without_leading_dots(*text_[domain]));
    lines.push_back((flags_[http_only] ? "#HttpOnly_" : "") + d + "\t" + (only_host ? "FALSE" : "TRUE") + "\t" +
                    *text_[path] + "\t" + (flags_[secure] ? "TRUE" : "FALSE") + "\t" + std::to_string(*expires_) +
                    "\t" + *text_[name] + "\t" + *text_[value]);
  }

  std::size_t depth_ = 0;
  std::size_t skipping_ = 0;  // the depth of the value being skipped, 0 when none
  Field field_ = other;
  bool hex_ = false;  // the current key is a text field's hex form
  std::optional<std::string> text_[4];
  std::optional<std::int64_t> expires_;
  bool flags_[other] = {};
};

}  // namespace

std::optional<std::vector<std::string>> jar_lines_from_json(std::string_view text) {
  JarReader reader;
  if (!nlohmann::json::sax_parse(text, &reader) || !reader.is_jar) return std::nullopt;
  return std::move(reader.lines);
}

std::string jar_json_from_lines(const std::vector<std::string>& netscape_lines) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (std::string_view line : netscape_lines) {
    const auto c = parse_line(line);
    if (!c) continue;
    const auto& f = c->fields;
    std::int64_t expires = 0;
    std::from_chars(f[4].data(), f[4].data() + f[4].size(), expires);
    const bool host_only = !c->subdomains();
    nlohmann::ordered_json record;
    // A JSON string holds UTF-8 only; other bytes go as hex, never replaced.
    const auto text = [&](const char* key, std::string_view bytes) {
      if (sys::is_valid_utf8(bytes)) record[key] = std::string(bytes);
      else record[std::string(key).append(kHexSuffix)] = to_hex(bytes);
    };
    text("domain", host_only ? f[0] : without_leading_dots(f[0]));
    record["hostOnly"] = host_only;
    text("path", f[2]);
    record["secure"] = parse_bool(f[3]);
    record["expires"] = expires;
    text("name", f[5]);
    text("value", f[6]);
    record["httpOnly"] = c->http_only;
    out.push_back(std::move(record));
  }
  return out.dump();
}

std::string cookie_site(std::string_view domain) {
  std::string host = bare_domain(domain);
  if (host.find('.') == std::string::npos || is_ip_address(host)) return host;
  const psl_ctx_t* list = suffix_list();
  const char* registrable = list ? psl_registrable_domain(list, host.c_str()) : nullptr;
  // No registrable domain: the domain is a public suffix itself (or no list could be had), a site of its own.
  return registrable ? std::string(registrable) : host;
}

std::expected<std::filesystem::path, std::string> set_aside_damaged_jar(const std::filesystem::path& jar) {
  for (unsigned n = 1;; ++n) {
    auto aside = jar;
    aside += ".damaged-" + std::to_string(n);
    auto moved = sys::rename_no_replace(jar, aside);
    if (!moved) return std::unexpected(moved.error());
    if (*moved) return aside;
  }
}

bool has_expired(std::string_view line, std::int64_t now) {
  const auto c = parse_line(line);
  if (!c) return false;
  const auto f = c->fields[4];
  std::int64_t expires = 0;
  std::from_chars(f.data(), f.data() + f.size(), expires);
  return expires > 0 && expires <= now;
}

std::string deleting_line(std::string_view line) {
  const auto c = parse_line(line);
  if (!c) return {};
  std::string out = c->http_only ? "#HttpOnly_" : "";
  for (std::size_t i = 0; i < c->fields.size(); ++i) {
    if (i) out += '\t';
    out += i == 4 ? std::string_view("1") : c->fields[i];
  }
  return out;
}

std::vector<bool> within_bounds(const std::vector<std::string>& lines_by_use) {
  std::vector<bool> keep(lines_by_use.size(), false);
  std::unordered_map<std::string, std::size_t> per_site;
  std::size_t kept = 0;
  for (std::size_t i = lines_by_use.size(); i-- > 0 && kept < MAX_COOKIES;) {
    auto& count = per_site[site_of(lines_by_use[i])];
    if (count == MAX_COOKIES_PER_SITE) continue;
    ++count;
    ++kept;
    keep[i] = true;
  }
  return keep;
}

void CookieUse::loaded(const std::vector<std::string>& lines) {
  std::lock_guard lock(m_);
  for (const auto& line : lines) {
    const auto c = parse_line(line);
    if (!c) continue;
    ++clock_;
    entries_[identity(*c)] = Entry{clock_, clock_, pass_, line};
  }
}

void CookieUse::sent(std::string_view host, std::string_view cookies) {
  const std::string h = lower(host);
  std::lock_guard lock(m_);
  const std::uint64_t now = ++clock_;
  while (!cookies.empty()) {
    const auto end = cookies.find(';');
    std::string_view pair = cookies.substr(0, end);
    cookies.remove_prefix(end == std::string_view::npos ? cookies.size() : end + 1);
    while (pair.starts_with(' ')) pair.remove_prefix(1);
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    auto& list = sent_[std::string(pair.substr(0, eq))];
    const std::string_view value = pair.substr(eq + 1);
    // One note per host and value: the list stays as small as the jar however often a request goes out.
    auto it = std::find_if(list.begin(), list.end(), [&](const Sent& s) { return s.host == h && s.value == value; });
    if (it == list.end()) list.push_back(Sent{h, std::string(value), now});
    else it->when = now;
  }
}

std::vector<std::string> CookieUse::order(const std::vector<std::string>& lines) {
  std::lock_guard lock(m_);
  const std::uint64_t pass = ++pass_;
  struct Item {
    const std::string* line;
    const Entry* entry;
  };
  std::vector<Item> items;
  items.reserve(lines.size());
  for (const auto& line : lines) {
    const auto c = parse_line(line);
    if (!c) continue;
    auto [it, fresh] = entries_.try_emplace(identity(*c));
    Entry& e = it->second;
    if (fresh) e.made = ++clock_;
    if (fresh || e.line != line) {
      e.used = ++clock_;
      e.line = line;
    }
    if (const auto s = sent_.find(std::string(c->name())); s != sent_.end())
      for (const auto& note : s->second)
        if (note.value == c->value() && domain_matches(note.host, *c)) e.used = std::max(e.used, note.when);
    e.pass = pass;
    items.push_back({&line, &e});
  }
  sent_.clear();
  std::erase_if(entries_, [&](const auto& kv) { return kv.second.pass != pass; });
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.entry->used != b.entry->used) return a.entry->used < b.entry->used;
    return a.entry->made > b.entry->made;
  });
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(*item.line);
  return out;
}

}  // namespace fenu::host
