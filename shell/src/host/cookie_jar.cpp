#include "host/cookie_jar.hpp"

#include <algorithm>
#include <charconv>
#include <numeric>

#include <nlohmann/json.hpp>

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

// The site a cookie's domain belongs to: its last two labels, or an IP address on its own.
std::string site_of(std::string_view line) {
  auto parsed = parse_line(line);
  if (!parsed) return {};
  std::string domain = bare_domain(parsed->domain());
  if (domain.find(':') != std::string::npos) return domain;  // IPv6
  const auto last = domain.rfind('.');
  if (last == std::string::npos) return domain;
  const std::string_view top = std::string_view(domain).substr(last + 1);
  if (!top.empty() && std::all_of(top.begin(), top.end(), [](unsigned char c) { return std::isdigit(c); }))
    return domain;  // IPv4
  const auto before = domain.rfind('.', last - 1);
  return before == std::string::npos ? domain : domain.substr(before + 1);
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

}  // namespace

std::optional<std::vector<std::string>> jar_lines_from_json(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return std::nullopt;
  std::vector<std::string> lines;
  for (const auto& c : j) {
    if (!c.is_object()) continue;
    const auto str = [&](const char* k) -> std::optional<std::string> {
      auto it = c.find(k);
      if (it == c.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    const auto flag = [&](const char* k) {
      auto it = c.find(k);
      return it != c.end() && it->is_boolean() && it->get<bool>();
    };
    auto domain = str("domain"), path = str("path"), name = str("name"), value = str("value");
    auto exp = c.find("expires");
    if (!domain || !path || !name || !value || exp == c.end() || !exp->is_number_integer()) continue;
    // Tabs and line breaks would break the line form; such records are not ours.
    const auto breaks_line = [](const std::string* s) { return s->find_first_of("\t\r\n") != std::string::npos; };
    if (breaks_line(&*domain) || breaks_line(&*path) || breaks_line(&*name) || breaks_line(&*value)) continue;
    const bool host_only = flag("hostOnly");
    // A domain cookie's line form is its domain behind one dot.
    std::string d = *domain;
    if (!host_only) d = "." + std::string(without_leading_dots(d));
    lines.push_back((flag("httpOnly") ? "#HttpOnly_" : "") + d + "\t" + (host_only ? "FALSE" : "TRUE") + "\t" + *path +
                    "\t" + (flag("secure") ? "TRUE" : "FALSE") + "\t" + std::to_string(exp->get<std::int64_t>()) +
                    "\t" + *name + "\t" + *value);
  }
  return lines;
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
    record["domain"] = std::string(host_only ? f[0] : without_leading_dots(f[0]));
    record["hostOnly"] = host_only;
    record["path"] = std::string(f[2]);
    record["secure"] = parse_bool(f[3]);
    record["expires"] = expires;
    record["name"] = std::string(f[5]);
    record["value"] = std::string(f[6]);
    record["httpOnly"] = c->http_only;
    out.push_back(std::move(record));
  }
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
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
