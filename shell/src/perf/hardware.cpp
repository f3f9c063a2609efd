/*
 * Reads the display adapters and hardware facts by running a PowerShell query and parsing its JSON
 * output. Each adapter's PNP device id becomes a GpuInfo holding the ids, vendor name, display
 * name, whether it is discrete and whether it is in use. query_hardware gives null for a failed
 * run or unreadable output. parse_gpus accepts "gpus" as an array or as a single object and skips
 * entries that lack either id, as well as Microsoft and VMware adapters.
 */
#include "perf/hardware.hpp"

#include <array>
#include <cstdio>
#include <optional>

#include "perf/text.hpp"
#include "sys/utf8.hpp"

namespace fenu::perf {
namespace {

constexpr std::uint16_t MICROSOFT = 0x1414;
constexpr std::uint16_t VMWARE = 0x15AD;
constexpr std::uint16_t NVIDIA = 0x10DE;
constexpr std::uint16_t INTEL = 0x8086;
constexpr std::uint16_t AMD = 0x1002;
constexpr std::uint16_t AMD_ALT = 0x1022;

std::string hex4(std::uint16_t v) {
  std::array<char, 8> buf{};
  // %04x writes four lower-case hexadecimal digits; for example, 0xab gives "00ab".
  std::snprintf(buf.data(), buf.size(), "%04x", static_cast<unsigned>(v));
  return buf.data();
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The id after the first occurrence of `marker`: four hexadecimal digits, or a plus sign and three.
std::optional<std::uint16_t> id_after(std::string_view text, std::string_view marker) {
  const auto at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  const auto digits = text.substr(at + marker.size());
  if (digits.size() < 4) return std::nullopt;
  unsigned value = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    // A leading plus sign takes the first of the four positions, so "DEV_+abc" reads as 0xabc.
    // Only four characters are read, so text after them, such as "&", does not matter.
    if (k == 0 && digits[0] == '+') continue;
    const int d = hex_digit(digits[k]);
    if (d < 0) return std::nullopt;
    value = value * 16 + static_cast<unsigned>(d);
  }
  return static_cast<std::uint16_t>(value);
}

// Lower-cases ASCII letters only. The names are searched for ASCII words, and no other character's
// lower-case form consists of those letters alone, so this finds the same words as full Unicode
// lower-casing would.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_discrete(std::uint16_t vendor_id, std::string_view raw_name) {
  const std::string name = lower_ascii(raw_name);
  const auto has = [&](std::string_view word) { return name.find(word) != std::string::npos; };
  switch (vendor_id) {
    case NVIDIA: return true;
    case INTEL: return has("arc");
    case AMD:
    case AMD_ALT:
      // AMD names containing "radeon graphics" or "radeon(tm) graphics" count as integrated, and a
      // Vega name is discrete only with "rx"; NVIDIA is always discrete, Intel only with "arc",
      // and any other vendor never.
      if (has("radeon(tm) graphics") || has("radeon graphics")) return false;
      if (has("vega")) return has("rx");
      return true;
    default: return false;
  }
}

struct Adapter {
  std::uint16_t vendor_id, device_id;
  std::string raw_name;
};

std::string string_member(const nlohmann::json& element, const char* key) {
  if (!element.is_object()) return {};
  const auto it = element.find(key);
  return it != element.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::vector<std::string> hardware_query_args() {
  return {"-NoProfile", "-NonInteractive", "-Command", std::string(HARDWARE_QUERY_SCRIPT)};
}

nlohmann::json read_hardware_output(std::string_view out) {
  // The parser would skip a byte-order mark and stop at a NUL byte; neither is JSON, so such output is
  // refused.
  if (out.empty() || out.starts_with("\xEF\xBB\xBF") || out.find('\0') != std::string_view::npos ||
      !sys::is_valid_utf8(out))
    return nullptr;
  // With exceptions turned off, parse marks bad input as discarded instead of throwing, and that
  // becomes null.
  auto value = nlohmann::json::parse(out.begin(), out.end(), nullptr, false);
  if (value.is_discarded()) return nullptr;
  return value;
}

nlohmann::json query_hardware(const ProcessRunner& run) {
  auto result = run("powershell", hardware_query_args(), sys::CREATE_NO_WINDOW_FLAG);
  if (!result) return nullptr;
  return read_hardware_output(result->out);
}

void to_json(nlohmann::json& j, const GpuInfo& gpu) {
  j = nlohmann::json::object();
  j["active"] = gpu.active;
  j["deviceId"] = gpu.device_id;
  j["discrete"] = gpu.discrete;
  j["id"] = gpu.id;
  j["name"] = gpu.name;
  j["vendor"] = gpu.vendor;
  j["vendorId"] = gpu.vendor_id;
}

std::string vendor_name(std::uint16_t vendor_id) {
  switch (vendor_id) {
    case AMD:
    case AMD_ALT: return "AMD";
    case NVIDIA: return "NVIDIA";
    case INTEL: return "Intel";
    // Other vendors are named by their id, so 0x1234 gives "0x1234".
    default: return "0x" + hex4(vendor_id);
  }
}

std::vector<GpuInfo> parse_gpus(const nlohmann::json& facts, std::string_view applied_gpu,
                                std::string_view applied_renderer) {
  std::vector<const nlohmann::json*> elements;
  if (facts.is_object()) {
    if (const auto it = facts.find("gpus"); it != facts.end()) {
      if (it->is_array())
        for (const auto& e : *it) elements.push_back(&e);
      else if (it->is_object())
        elements.push_back(&*it);
    }
  }

  std::vector<Adapter> adapters;
  for (const auto* e : elements) {
    const std::string device = string_member(*e, "PNPDeviceID");
    const auto vendor_id = id_after(device, "VEN_");
    const auto device_id = id_after(device, "DEV_");
    if (!vendor_id || !device_id || *vendor_id == MICROSOFT || *vendor_id == VMWARE) continue;
    adapters.push_back({*vendor_id, *device_id, trim_unicode_space(string_member(*e, "Name"))});
  }

  // With no applied adapter, a lone adapter counts as active; otherwise, only the adapter whose id
  // equals applied_gpu does.
  const bool single = applied_gpu.empty() && adapters.size() == 1;
  std::vector<GpuInfo> out;
  out.reserve(adapters.size());
  for (const auto& a : adapters) {
    GpuInfo g;
    g.vendor_id = a.vendor_id;
    g.device_id = a.device_id;
    // The id is vendor:device in lower-case hex, for example "1234:00ab", and apply_perf_patch
    // matches the patch's gpu against it.
    g.id = hex4(a.vendor_id) + ":" + hex4(a.device_id);
    g.vendor = vendor_name(a.vendor_id);
    // A nameless adapter shows vendor and device, for example "0x1234 (00ab)".
    g.name = a.raw_name.empty() ? g.vendor + " (" + hex4(a.device_id) + ")" : a.raw_name;
    // The cpu renderer marks no adapter active.
    g.active = applied_renderer != "cpu" && (g.id == applied_gpu || single);
    g.discrete = is_discrete(a.vendor_id, a.raw_name);
    out.push_back(std::move(g));
  }
  return out;
}

}  // namespace fenu::perf
