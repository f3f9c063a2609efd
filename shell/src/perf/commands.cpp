/*
 * Builds the performance answer and applies changes to it. perf_snapshot combines the applied
 * renderer and adapter, the record in shell.json and the hardware facts. apply_perf_patch resolves
 * a chosen adapter against the facts, then updates shell.json and the GPU preference under
 * settings_mutex and answers a fresh snapshot. Each empty PerfSources member falls back to the
 * system source.
 */
#include "perf/commands.hpp"

#include <cmath>
#include <filesystem>
#include <mutex>

#include "perf/text.hpp"
#include "sys/cpu.hpp"
#include "sys/paths.hpp"
#include "sys/utf8.hpp"

namespace fenu::perf {
namespace {

constexpr const char* GPU_PREFERENCES_KEY = "HKCU\\Software\\Microsoft\\DirectX\\UserGpuPreferences";

// Taken while shell.json is read or changed, so that no reader sees a record half written.
std::mutex settings_mutex;

struct Applied {
  std::string renderer, gpu;
};

Applied applied(const PerfSources& s) {
  // With nothing applied, both fields stay empty, and restart_needed compares them against the
  // stored record as they are.
  if (auto cfg = s.applied ? s.applied() : clone_cfg()) return {cfg->renderer, cfg->gpu};
  return {};
}

nlohmann::json facts_of(const PerfSources& s) { return s.facts ? s.facts() : query_hardware(); }

const ProcessRunner& runner_of(const PerfSources& s) {
  // The function-local static is built once and outlives the call, so a reference to it can be
  // returned.
  static const ProcessRunner system_runner = sys::run_and_wait;
  return s.run ? s.run : system_runner;
}

// The path as UTF-8 text; what is not valid text becomes U+FFFD.
std::string path_text(const std::filesystem::path& p) {
#ifdef _WIN32
  const std::wstring& w = p.native();
  std::string out;
  const auto put = [&](char32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  };
  for (std::size_t i = 0; i < w.size(); ++i) {
    const char32_t c = static_cast<char16_t>(w[i]);
    // A high surrogate joins the following low one: 0xD801 0xDC00 gives 0x10000 + (1 << 10) + 0 =
    // 0x10400. Unpaired surrogates become U+FFFD.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < w.size() && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF) {
      put(0x10000 + ((c - 0xD800) << 10) + (static_cast<char16_t>(w[++i]) - 0xDC00));
    } else {
      put(c >= 0xD800 && c <= 0xDFFF ? 0xFFFD : c);
    }
  }
  return out;
#else
  return sys::utf8_lossy(p.native());
#endif
}

// Only "cpu" stays cpu; "gpu", "auto" and anything else count as gpu, so a switch between gpu and
// auto alone needs no restart.
std::string renderer_class(const std::string& renderer) { return renderer == "cpu" ? "cpu" : "gpu"; }

nlohmann::json guarded(const std::function<PerfInfo()>& work) {
  try {
    return work();
  } catch (const PerfError&) {
    throw;
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

void to_json(nlohmann::json& j, const HwInfo& hw) {
  j = nlohmann::json::object();
  j["cpu"] = hw.cpu;
  j["memGb"] = hw.mem_gb;
  j["onBattery"] = hw.on_battery;
  j["platform"] = hw.platform;
  j["threads"] = hw.threads;
}

void to_json(nlohmann::json& j, const PerfInfo& info) {
  j = nlohmann::json::object();
  j["appliedRenderer"] = info.applied_renderer;
  j["fallback"] = info.fallback;
  j["gpu"] = info.gpu;
  j["gpus"] = info.gpus;
  j["hw"] = info.hw;
  j["renderer"] = info.renderer;
  j["restartNeeded"] = info.restart_needed;
}

double memory_gib(const nlohmann::json& mem) {
  if (!mem.is_number()) return 0;
  // 0x1p-30 is 1/2^30, which turns bytes into GiB. For example, 1342177280 bytes is 1.25 GiB, so
  // 12.5 rounds to 13, giving 1.3.
  const double gib = mem.get<double>() * 0x1p-30;
  return std::round(gib * 10) / 10;
}

bool restart_needed(const Cfg& stored, const std::string& applied_renderer, const std::string& applied_gpu) {
  return renderer_class(stored.renderer) != renderer_class(applied_renderer) || stored.gpu != applied_gpu;
}

PerfInfo perf_snapshot(const PerfSources& sources) {
  const Applied now = applied(sources);
  const Cfg stored = [] {
    std::lock_guard lock(settings_mutex);
    return load_shell_settings();
  }();
  const nlohmann::json facts = facts_of(sources);

  PerfInfo info;
  info.gpus = parse_gpus(facts, now.gpu, now.renderer);
  const unsigned threads = sources.processors ? sources.processors() : sys::logical_processor_count();
  // A processor count of 0 is reported as 1.
  info.hw.threads = threads == 0 ? 1 : threads;
  if (facts.is_object()) {
    if (auto it = facts.find("mem"); it != facts.end()) info.hw.mem_gb = memory_gib(*it);
    if (auto it = facts.find("cpu"); it != facts.end() && it->is_string())
      info.hw.cpu = fold_unicode_space(it->get<std::string>());
  }
  info.restart_needed = restart_needed(stored, now.renderer, now.gpu);
  // renderer and gpu report the stored choice and appliedRenderer the running one; fallback keeps
  // its default false.
  info.renderer = stored.renderer;
  info.gpu = stored.gpu;
  info.applied_renderer = now.renderer;
  return info;
}

PerfInfo apply_perf_patch(const nlohmann::json& patch, const PerfSources& sources) {
  const std::string* renderer = nullptr;
  const std::string* gpu = nullptr;
  // A renderer outside gpu, cpu and auto, or a member that is not a string, is ignored without
  // error.
  if (patch.is_object()) {
    if (auto it = patch.find("renderer"); it != patch.end() && it->is_string()) {
      const auto& r = it->get_ref<const std::string&>();
      if (r == "gpu" || r == "cpu" || r == "auto") renderer = &r;
    }
    if (auto it = patch.find("gpu"); it != patch.end() && it->is_string()) gpu = &it->get_ref<const std::string&>();
  }
  // The adapter is looked up before the settings are taken, so PowerShell runs side by side.
  std::optional<GpuInfo> match;
  if (gpu && !gpu->empty()) {
    const Applied now = applied(sources);
    const nlohmann::json facts = facts_of(sources);
    // Without the facts no adapter can be told from an unknown one; dropping the choice would answer a
    // change that was not made.
    if (!facts.is_object()) throw PerfError("the display adapters could not be read, so the adapter was not changed");
    // An id not among the parsed adapters leaves match empty, so the stored adapter stays as it
    // was and no error is raised.
    for (auto& g : parse_gpus(facts, now.gpu, now.renderer)) {
      if (g.id != *gpu) continue;
      match = std::move(g);
      break;
    }
  }
  {
    // Overlapping changes take turns, so each one sees the last one's record and shell.json always holds
    // one whole record; the registry value and the file end with the same change.
    std::lock_guard lock(settings_mutex);
    Cfg cfg = load_shell_settings();
    if (renderer) cfg.renderer = *renderer;
    // An empty gpu clears the choice and deletes the preference; a matched one writes it with the
    // adapter's discrete flag.
    if (gpu && gpu->empty()) {
      cfg.gpu.clear();
      cfg.discrete = false;
      set_gpu_preference(std::nullopt, runner_of(sources));
    } else if (match) {
      cfg.gpu = *gpu;
      cfg.discrete = match->discrete;
      set_gpu_preference(match, runner_of(sources));
    }
    save_shell_settings(cfg);
  }
  // The snapshot is taken after the lock is released, because perf_snapshot takes the same mutex
  // to read.
  return perf_snapshot(sources);
}

void set_gpu_preference(const std::optional<GpuInfo>& adapter, const ProcessRunner& run) {
  const auto exe = sys::executable_path();
  // Without the executable's path there is no value name, so nothing is written.
  if (!exe) return;
  const std::string path = path_text(*exe);
  std::vector<std::string> args;
  if (adapter) {
    // A discrete adapter is written as GpuPreference=2 and any other as GpuPreference=1, under a
    // value named by the executable's path.
    const std::string data = std::string("GpuPreference=") + (adapter->discrete ? "2" : "1") + ";";
    args = {"add", GPU_PREFERENCES_KEY, "/v", path, "/t", "REG_SZ", "/d", data, "/f"};
  } else {
    args = {"delete", GPU_PREFERENCES_KEY, "/v", path, "/f"};
  }
  (void)run("reg", args, sys::CREATE_NO_WINDOW_FLAG);
}

nlohmann::json perf_snapshot_task(const PerfSources& sources) {
  return guarded([&] { return perf_snapshot(sources); });
}

std::expected<nlohmann::json, std::string> apply_perf_patch_task(const nlohmann::json& patch,
                                                                  const PerfSources& sources) {
  try {
    return guarded([&] { return apply_perf_patch(patch, sources); });
  } catch (const PerfError& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace fenu::perf
