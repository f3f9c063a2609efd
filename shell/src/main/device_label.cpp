/*
 * Builds a one-line device label from registry values. reg_query_value runs reg once per value
 * through a RegRunner and picks the REG_SZ text out of its output. clean_bios_value trims that
 * text and drops placeholders. compose_device_label then turns the manufacturer into a vendor
 * name, picks a model from the product name or the version or family, and appends the Windows
 * generation taken from the build number. The runner is a parameter, so parsing and composing can
 * run without the real reg.
 */
#include "main/device_label.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

#include "sys/utf8.hpp"

namespace fenu {
namespace {

constexpr std::string_view kCurrentVersionKey = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr std::string_view kBiosKey = "HKLM\\HARDWARE\\DESCRIPTION\\System\\BIOS";
constexpr std::string_view kRegSz = "REG_SZ";
// Builds from 22000 up count as Windows 11.
constexpr std::uint32_t kWindows11Build = 22000;
constexpr std::size_t kModelCodeMaxBytes = 12;
constexpr std::size_t kMaxLabelChars = 80;
// A middle dot between two spaces, written as its UTF-8 bytes.
constexpr std::string_view kGenerationSeparator = " \xC2\xB7 ";

// Each entry is compared with the whole trimmed value, ignoring ASCII case; a match means the
// firmware gave no real value.
constexpr std::array<std::string_view, 10> kPlaceholders = {
    "system product name", "system version", "system manufacturer", "to be filled by o.e.m.", "default string",
    "not applicable",      "not specified",  "none",                "n/a",                    "o.e.m.",
};

struct VendorRow {
  std::string_view needle, name;
};
// Searched in order as substrings of the lowercased manufacturer, and the first hit gives the
// name. For example, "Micro-Star International Co., Ltd." becomes "MSI".
constexpr std::array<VendorRow, 11> kVendors = {{
    {"asus", "ASUS"},
    {"micro-star", "MSI"},
    {"hewlett", "HP"},
    {"hp inc", "HP"},
    {"lenovo", "Lenovo"},
    {"dell", "Dell"},
    {"acer", "Acer"},
    {"huawei", "HUAWEI"},
    {"xiaomi", "Xiaomi"},
    {"samsung", "Samsung"},
    {"gigabyte", "GIGABYTE"},
}};

// Lowercase words dropped from a manufacturer that kVendors does not match, compared after their
// dots are trimmed.
constexpr std::array<std::string_view, 8> kCompanySuffixes = {
    "inc", "co", "ltd", "corp", "corporation", "computer", "company", "limited",
};

// Unicode white space (the White_Space property).
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The character that starts at byte `i` of valid UTF-8 text, and its length in bytes.
std::pair<char32_t, std::size_t> char_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length: below 0x80 one byte, below 0xE0 two, below 0xF0 three,
  // otherwise four. The loop never reads past the end of the text.
  const std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  char32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
  for (std::size_t k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, n};
}

// Length in bytes of the character that ends just before byte `end`.
std::size_t last_char_length(std::string_view s, std::size_t end) {
  std::size_t n = 1;
  while (n < end && (static_cast<unsigned char>(s[end - n]) & 0xC0) == 0x80) ++n;
  return n;
}

template <class Pred>
std::string_view trim_chars(std::string_view s, Pred drop) {
  // Drops matching code points from the front, then from the back, one whole character at a time.
  while (!s.empty()) {
    const auto [cp, n] = char_at(s, 0);
    if (!drop(cp)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    const std::size_t n = last_char_length(s, s.size());
    if (!drop(char_at(s, s.size() - n).first)) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string_view trim(std::string_view s) { return trim_chars(s, is_space); }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // The sizes must match first; only A..Z are folded, so other bytes compare exactly.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

bool is_model_code(std::string_view product) {
  // For example, "20XW0055US" (10 bytes, no space, has digits) is a model code, while "ThinkPad
  // X1" is not, because it holds a space.
  return product.size() <= kModelCodeMaxBytes && product.find(' ') == std::string_view::npos &&
         std::any_of(product.begin(), product.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::string> vendor_of(const std::optional<std::string>& manufacturer) {
  if (!manufacturer) return std::nullopt;
  const std::string lower = sys::utf8_lower(*manufacturer);
  for (const auto& row : kVendors)
    if (lower.find(row.needle) != std::string::npos) return std::string(row.name);
  std::string joined;
  // A manufacturer that no table row matches becomes its words without company suffixes: "Acme
  // Co., Ltd." gives "Acme".
  for (const auto& word : vendor_words(*manufacturer)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  // A name made only of suffixes, such as "Inc.", gives no vendor.
  if (joined.empty()) return std::nullopt;
  return joined;
}

}  // namespace

RegRunner system_reg_runner() {
  return [](const std::vector<std::string>& args) {
    return sys::run_and_wait("reg", args, sys::CREATE_NO_WINDOW_FLAG);
  };
}

std::optional<std::string> reg_query_value(const RegRunner& reg, std::string_view key, std::string_view name) {
  // Runs `reg query <key> /v <name>`; an error from the runner gives nothing.
  auto run = reg({"query", std::string(key), "/v", std::string(name)});
  if (!run) return std::nullopt;
  // Decoded leniently, so bytes that are not valid UTF-8 do not stop the search.
  const std::string text = sys::utf8_lossy(run->out);
  std::string_view rest = text;
  // Reads the output line by line, with LF or CRLF endings. A line that starts with the name and
  // holds REG_SZ gives the text after the type, cut at any later REG_SZ and trimmed: "
  // SystemManufacturer    REG_SZ    LENOVO" gives "LENOVO". Lines of other types are skipped.
  while (true) {
    const auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    line = trim(line);
    if (line.starts_with(name)) {
      if (const auto type = line.find(kRegSz); type != std::string_view::npos) {
        std::string_view data = line.substr(type + kRegSz.size());
        data = data.substr(0, data.find(kRegSz));
        return std::string(trim(data));
      }
    }
    // The last line may have no newline; it is checked before the loop ends.
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  return std::nullopt;
}

std::optional<std::string> clean_bios_value(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  // White space, then NUL padding, then white space again, since each may hide the other. "HP
  // \0\0" loses its NULs in the second step and its space in the third, giving "HP".
  std::string_view v = trim(*value);
  v = trim_chars(v, [](char32_t c) { return c == 0; });
  v = trim(v);
  if (v.empty()) return std::nullopt;
  // A placeholder such as "To Be Filled By O.E.M." gives nothing, just as an empty value does.
  for (const auto placeholder : kPlaceholders)
    if (equals_ignoring_ascii_case(v, placeholder)) return std::nullopt;
  return std::string(v);
}

std::vector<std::string> vendor_words(std::string_view manufacturer) {
  std::vector<std::string> words;
  // Keeps each piece as written, dots included, unless the piece, stripped of dots and lowercased,
  // is a company suffix.
  const auto take = [&](std::string_view piece) {
    const std::string_view bare = trim_chars(piece, [](char32_t c) { return c == '.'; });
    if (bare.empty()) return;
    const std::string lower = sys::utf8_lower(bare);
    if (std::find(kCompanySuffixes.begin(), kCompanySuffixes.end(), lower) != kCompanySuffixes.end()) return;
    words.emplace_back(piece);
  };
  std::size_t start = 0;
  // Splits at every white-space code point and every comma. In "Co., Ltd." the comma and the space
  // produce an empty piece, which take ignores.
  for (std::size_t i = 0; i < manufacturer.size();) {
    const auto [cp, n] = char_at(manufacturer, i);
    if (is_space(cp) || cp == ',') {
      take(manufacturer.substr(start, i - start));
      start = i + n;
    }
    i += n;
  }
  take(manufacturer.substr(start));
  return words;
}

std::string windows_generation(const std::optional<std::string>& build_number) {
  if (build_number) {
    std::string_view digits = *build_number;
    // One leading plus is accepted. Any other non-digit character gives Windows 10.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint32_t build = 0;
    const bool all_digits =
        !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (all_digits) {
      // A value too large for 32 bits makes from_chars fail and reads as Windows 10. For example,
      // "22631" gives Windows 11 and "19045" gives Windows 10.
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), build);
      if (ec == std::errc() && end == digits.data() + digits.size() && build >= kWindows11Build) return "Windows 11";
    }
  }
  return "Windows 10";
}

std::string compose_device_label(const std::optional<std::string>& build_number, const FirmwareValues& firmware) {
  const std::string generation = windows_generation(build_number);
  const auto vendor = vendor_of(clean_bios_value(firmware.manufacturer));

  const auto product = clean_bios_value(firmware.product_name);
  // The alternative is the version, or the family when the version is absent or a placeholder.
  auto alternative = clean_bios_value(firmware.version);
  if (!alternative) alternative = clean_bios_value(firmware.family);
  std::optional<std::string> model;
  if (!product) model = alternative;
  else if (!alternative) model = product;
  else model = is_model_code(*product) || vendor == "Lenovo" ? alternative : product;

  std::string label;
  // The vendor goes in front unless the model already starts with it, compared in lowercase. So
  // "HP" and "HP EliteBook 840" give "HP EliteBook 840".
  if (vendor && model) label = sys::utf8_lower(*model).starts_with(sys::utf8_lower(*vendor)) ? *model : *vendor + " " + *model;
  else if (model) label = *model;
  else if (vendor) label = *vendor;

  // With neither vendor nor model, the answer is the generation alone. The whole answer is cut to
  // kMaxLabelChars by utf8_prefix.
  const std::string answer = label.empty() ? generation : label + std::string(kGenerationSeparator) + generation;
  return std::string(sys::utf8_prefix(answer, kMaxLabelChars));
}

std::string device_label(const RegRunner& reg) {
  // Each value is a separate reg run. A failed run just leaves that value absent, so the poorest
  // answer is "Windows 10".
  const auto build = reg_query_value(reg, kCurrentVersionKey, "CurrentBuildNumber");
  FirmwareValues firmware;
  firmware.manufacturer = reg_query_value(reg, kBiosKey, "SystemManufacturer");
  firmware.product_name = reg_query_value(reg, kBiosKey, "SystemProductName");
  firmware.version = reg_query_value(reg, kBiosKey, "SystemVersion");
  firmware.family = reg_query_value(reg, kBiosKey, "SystemFamily");
  return compose_device_label(build, firmware);
}

std::string device_label() { return device_label(system_reg_runner()); }

}  // namespace fenu
