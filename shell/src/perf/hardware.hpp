#pragma once
// The machine's graphics adapters, processor and memory, as Windows PowerShell reports them, and the
// adapter list built from that answer.
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sys/process.hpp"

namespace fenu::perf {

// Starts a program and waits for it, as sys::run_and_wait does; tests put their own in its place.
using ProcessRunner = std::function<std::expected<sys::ProcessResult, std::string>(
    std::string_view program, const std::vector<std::string>& args, std::uint32_t flags)>;

// The one-line script that asks the CIM classes for the adapters, the first processor's name and the
// total physical memory, printed as one compact JSON text.
inline constexpr std::string_view HARDWARE_QUERY_SCRIPT =
    "$g=@(Get-CimInstance Win32_VideoController|Select-Object Name,PNPDeviceID,AdapterRAM);"
    "$c=(Get-CimInstance Win32_Processor|Select-Object -First 1).Name;"
    "$m=(Get-CimInstance Win32_ComputerSystem).TotalPhysicalMemory;"
    "@{gpus=$g;cpu=$c;mem=$m}|ConvertTo-Json -Compress -Depth 4";

// The arguments PowerShell is started with.
std::vector<std::string> hardware_query_args();

// The hardware facts: PowerShell's answer as one JSON value, or null when it cannot be started or its
// output is empty, not UTF-8 or not exactly one JSON value followed by JSON white space.
nlohmann::json query_hardware(const ProcessRunner& run = sys::run_and_wait);
// Reads PowerShell's standard output by the rule above.
nlohmann::json read_hardware_output(std::string_view out);

// One graphics adapter. Written as JSON with its keys in ascending byte order.
struct GpuInfo {
  bool active = false;
  std::uint16_t device_id = 0;
  bool discrete = false;
  std::string id;  // "vvvv:dddd", lower-case hexadecimal
  std::string name;
  std::string vendor;
  std::uint16_t vendor_id = 0;
  friend bool operator==(const GpuInfo&, const GpuInfo&) = default;
};
void to_json(nlohmann::json& j, const GpuInfo& gpu);

// The vendor's name, or "0x" and the id as four lower-case hexadecimal digits.
std::string vendor_name(std::uint16_t vendor_id);

// The adapters of the facts' "gpus", in the answer's order, without those that carry no readable vendor and
// device id and without Microsoft's and VMware's. `applied_gpu` and `applied_renderer` are those the
// running process started with (empty texts when none were applied).
std::vector<GpuInfo> parse_gpus(const nlohmann::json& facts, std::string_view applied_gpu,
                                std::string_view applied_renderer);

}  // namespace fenu::perf
