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
    if (in_record() && field_ < expires) text_[field_] = std::move(s);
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
    for (int f = 0; f < other; ++f)
      if (k == names[f]) field_ = static_cast<Field>(f);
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
      // Tabs and line breaks would break the line form; such records are not ours.
      if (!t || t->find_first_of("\t\r\n") != std::string::npos) return;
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
