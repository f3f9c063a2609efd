// A stand-in for Windows PowerShell that knows one command: the shell's hardware query. It prints what
// PowerShell would print for it (one compact JSON text, with the converter's escapes), built from what
// Linux publishes: the PCI display controllers under /sys/bus/pci/devices, their names from the PCI name
// database, the processor's model name and the physical memory. Any other command line fails.
//
// FENU_COMPAT_ROOT, when set, is a folder that stands for "/" for every file read, so that tests can offer
// a machine of their own.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr const char* HARDWARE_QUERY =
    "$g=@(Get-CimInstance Win32_VideoController|Select-Object Name,PNPDeviceID,AdapterRAM);"
    "$c=(Get-CimInstance Win32_Processor|Select-Object -First 1).Name;"
    "$m=(Get-CimInstance Win32_ComputerSystem).TotalPhysicalMemory;"
    "@{gpus=$g;cpu=$c;mem=$m}|ConvertTo-Json -Compress -Depth 4";

std::filesystem::path root_path(const std::string& absolute) {
  const char* root = std::getenv("FENU_COMPAT_ROOT");
  if (!root || !*root) return absolute;
  return std::filesystem::path(root) / absolute.substr(1);
}

std::optional<std::string> read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string trim(std::string s) {
  const auto not_space = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_space));
  s.erase(std::find_if(s.rbegin(), s.rend(), not_space).base(), s.end());
  return s;
}

// A sysfs number such as "0x10de\n".
std::optional<unsigned long> read_hex(const std::filesystem::path& p) {
  auto text = read_text(p);
  if (!text) return std::nullopt;
  const std::string t = trim(*text);
  if (t.empty()) return std::nullopt;
  try {
    std::size_t used = 0;
    const unsigned long v = std::stoul(t, &used, 16);
    if (used != t.size()) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

// JSON text with the escapes of PowerShell's own converter: the usual ones, and &, ', < and > as \u
// sequences.
std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == '&' || c == '\'' || c == '<' || c == '>') {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string json_or_null(const std::optional<std::string>& s) { return s ? json_string(*s) : "null"; }

// The PCI name database: vendor and device names by id.
struct PciNames {
  std::map<unsigned, std::string> vendors;
  std::map<std::pair<unsigned, unsigned>, std::string> devices;
};

bool hex_id(const std::string& s, std::size_t at, unsigned& value) {
  if (s.size() < at + 4) return false;
  value = 0;
  for (std::size_t k = at; k < at + 4; ++k) {
    const char c = s[k];
    const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return false;
    value = value * 16 + static_cast<unsigned>(d);
  }
  return true;
}

PciNames load_pci_names() {
  PciNames names;
  std::ifstream in(root_path("/usr/share/misc/pci.ids"));
  std::string line;
  long vendor = -1;  // the vendor whose devices follow, or -1
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    unsigned id = 0;
    if (line[0] != '\t') {
      // A vendor line, or the start of another section (device classes), which ends the vendors.
      vendor = -1;
      if (hex_id(line, 0, id) && line.size() > 6 && line.compare(4, 2, "  ") == 0) {
        vendor = id;
        names.vendors[id] = trim(line.substr(6));
      }
    } else if (vendor >= 0 && line.size() > 1 && line[1] != '\t') {
      if (hex_id(line, 1, id) && line.size() > 7 && line.compare(5, 2, "  ") == 0)
        names.devices[{static_cast<unsigned>(vendor), id}] = trim(line.substr(7));
    }
  }
  return names;
}

struct Controller {
  unsigned vendor, device, subsys_vendor, subsys_device, revision;
};

std::vector<Controller> display_controllers() {
  std::vector<std::filesystem::path> dirs;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(root_path("/sys/bus/pci/devices"), ec))
    dirs.push_back(e.path());
  std::sort(dirs.begin(), dirs.end());
  std::vector<Controller> out;
  for (const auto& d : dirs) {
    const auto cls = read_hex(d / "class");
    const auto vendor = read_hex(d / "vendor");
    const auto device = read_hex(d / "device");
    if (!cls || ((*cls >> 16) & 0xFF) != 0x03 || !vendor || !device) continue;
    out.push_back({static_cast<unsigned>(*vendor), static_cast<unsigned>(*device),
                   static_cast<unsigned>(read_hex(d / "subsystem_vendor").value_or(0)),
                   static_cast<unsigned>(read_hex(d / "subsystem_device").value_or(0)),
                   static_cast<unsigned>(read_hex(d / "revision").value_or(0))});
  }
  return out;
}

std::optional<std::string> processor_name() {
  std::ifstream in(root_path("/proc/cpuinfo"));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("model name")) continue;
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    // The value as the system has it, only the separator's space removed.
    std::string value = line.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    return value;
  }
  return std::nullopt;
}

std::optional<unsigned long long> physical_memory() {
  std::ifstream in(root_path("/proc/meminfo"));
  std::string key, unit;
  unsigned long long kib = 0;
  while (in >> key >> kib) {
    std::getline(in, unit);
    if (key == "MemTotal:") return kib * 1024;
  }
  if (std::getenv("FENU_COMPAT_ROOT")) return std::nullopt;
  const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return std::nullopt;
  return static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(page);
}

std::string hardware_json() {
  const PciNames names = load_pci_names();
  std::string gpus = "[";
  for (const auto& c : display_controllers()) {
    char id[64];
    std::snprintf(id, sizeof id, "PCI\\VEN_%04X&DEV_%04X&SUBSYS_%04X%04X&REV_%02X", c.vendor, c.device,
                  c.subsys_device, c.subsys_vendor, c.revision);
    std::optional<std::string> name;
    if (auto it = names.devices.find({c.vendor, c.device}); it != names.devices.end()) {
      const auto v = names.vendors.find(c.vendor);
      name = (v != names.vendors.end() ? v->second + " " : std::string()) + it->second;
    }
    if (gpus.size() > 1) gpus += ",";
    gpus += "{\"Name\":" + json_or_null(name) + ",\"PNPDeviceID\":" + json_string(id) + ",\"AdapterRAM\":null}";
  }
  gpus += "]";
  const auto mem = physical_memory();
  return "{\"gpus\":" + gpus + ",\"cpu\":" + json_or_null(processor_name()) +
         ",\"mem\":" + (mem ? std::to_string(*mem) : std::string("null")) + "}";
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const std::vector<std::string> known = {"-NoProfile", "-NonInteractive", "-Command", HARDWARE_QUERY};
  if (args != known) {
    std::cerr << "powershell: this stand-in answers only the hardware query\n";
    return 1;
  }
  std::cout << hardware_json() << "\r\n";
  return std::cout.good() ? 0 : 1;
}
