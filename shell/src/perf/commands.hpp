#pragma once
// The renderer and adapter commands' work: the snapshot of the settings, adapters and hardware that
// perf_get answers, and the change that perf_set makes before answering the same snapshot.
#include <expected>
#include <functional>
#include <stdexcept>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "perf/hardware.hpp"
#include "perf/settings.hpp"

namespace fenu::perf {

// The hardware part of the answer. Written with its keys in ascending byte order.
struct HwInfo {
  std::string cpu;
  double mem_gb = 0;
  bool on_battery = false;
  std::string platform = "windows";
  unsigned threads = 1;
  friend bool operator==(const HwInfo&, const HwInfo&) = default;
};

// The answer of perf_get and perf_set. Written with its keys in ascending byte order.
struct PerfInfo {
  std::string applied_renderer;
  bool fallback = false;
  std::string gpu;
  std::vector<GpuInfo> gpus;
  HwInfo hw;
  std::string renderer;
  bool restart_needed = false;
  friend bool operator==(const PerfInfo&, const PerfInfo&) = default;
};
void to_json(nlohmann::json& j, const HwInfo& hw);
void to_json(nlohmann::json& j, const PerfInfo& info);

// Where the commands get their facts and start reg; an empty member takes the system's own.
struct PerfSources {
  std::function<std::optional<Cfg>()> applied;  // clone_cfg()
  std::function<nlohmann::json()> facts;  // query_hardware()
  std::function<unsigned()> processors;   // sys::logical_processor_count()
  ProcessRunner run;                      // sys::run_and_wait, for reg
};

// memGb: bytes in GiB to one decimal place, halves away from zero; 0 when `mem` is not a number.
double memory_gib(const nlohmann::json& mem);
// Whether a restart would apply the stored record: its renderer class or its adapter differs.
bool restart_needed(const Cfg& stored, const std::string& applied_renderer, const std::string& applied_gpu);

PerfInfo perf_snapshot(const PerfSources& sources = {});
// Applies the renderer and adapter of an object patch, writes shell.json and answers a new snapshot.
PerfInfo apply_perf_patch(const nlohmann::json& patch, const PerfSources& sources = {});
// Writes the per-program adapter preference for `adapter`, or deletes it when there is none.
void set_gpu_preference(const std::optional<GpuInfo>& adapter, const ProcessRunner& run = sys::run_and_wait);

// A change that cannot be made: nothing of it is stored, and the call answers the text.
struct PerfError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The jobs of perf_get and perf_set: the snapshot as JSON, or null when the work ends abnormally; for
// perf_set, the text of a PerfError.
nlohmann::json perf_snapshot_task(const PerfSources& sources = {});
std::expected<nlohmann::json, std::string> apply_perf_patch_task(const nlohmann::json& patch,
                                                                  const PerfSources& sources = {});

}  // namespace fenu::perf
