/*
 * Tests of the performance commands. perf_snapshot builds a PerfInfo from the applied record, the
 * stored shell.json, the hardware facts and the processor count. apply_perf_patch merges a patch
 * into shell.json, sets or deletes the registry GPU preference through reg, then answers a fresh
 * snapshot. Both take their inputs through PerfSources, which Machine fills with values of its
 * own, and the _task forms turn the result into JSON or null.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "perf/commands.hpp"
#include "sys/paths.hpp"
#include "test_support.hpp"

namespace fenu::perf {
namespace {

using nlohmann::json;

// Three adapters: the 10de one is discrete, the 8086 one is integrated, and parse_gpus drops the
// third, so snapshots list two.
const json FACTS = json::parse(R"({"gpus":[
  {"Name":"NVIDIA GeForce RTX 3070","PNPDeviceID":"PCI\\VEN_10DE&DEV_2484&SUBSYS_146B10DE&REV_A1","AdapterRAM":null},
  {"Name":"Intel(R) UHD Graphics 630","PNPDeviceID":"PCI\\VEN_8086&DEV_9BC5&SUBSYS_22C017AA&REV_05","AdapterRAM":1073741824},
  {"Name":"Microsoft Basic Display Adapter","PNPDeviceID":"PCI\\VEN_1414&DEV_008C","AdapterRAM":0}],
  "cpu":"AMD Ryzen 7 5800X 8-Core Processor","mem":17179869184})");

const char* KEY = "HKCU\\Software\\Microsoft\\DirectX\\UserGpuPreferences";

// A machine of the test's own: shell.json in a temporary folder, the facts, the applied record and a reg
// that records its calls together with what shell.json held when it ran.
struct Machine {
  test::TempDir dir;
  test::EnvGuard env{{"APPDATA"}};
  json facts = FACTS;
  std::optional<Cfg> applied = Cfg{"auto", "", false};
  unsigned processors = 8;
  // Counts facts calls, so a test can tell the lookup for a chosen adapter apart from the one each
  // answer makes.
  int queries = 0;
  std::vector<std::vector<std::string>> reg_calls;
  std::vector<std::string> file_at_reg;

  // APPDATA points at the temporary folder, so shell.json lands where file() spells out.
  Machine() { env.set("APPDATA", dir.path().string()); }
  std::filesystem::path file() const { return dir.path() / "app.fenu.desktop" / "shell.json"; }
  std::string content() const { return std::filesystem::exists(file()) ? test::read(file()) : "<none>"; }
  void store(const std::optional<std::string>& text) {
    // A nullopt text leaves no file, which is how cases start with nothing stored.
    if (!text) return;
    std::filesystem::create_directories(file().parent_path());
    test::write(file(), *text);
  }
  PerfSources sources() {
    return {[this] { return applied; },
            [this] {
              ++queries;
              return facts;
            },
            [this] { return processors; },
            [this](std::string_view program, const std::vector<std::string>& args, std::uint32_t flags) {
              EXPECT_EQ(program, "reg");
              EXPECT_EQ(flags, 0x08000000u);
              reg_calls.push_back(args);
              // Every reg call fails with exit 1, and the expected files show the write goes ahead
              // regardless.
              file_at_reg.push_back(content());
              return std::expected<sys::ProcessResult, std::string>(sys::ProcessResult{1, "", "ERROR"});
            }};
  }
};

const std::string EXE = sys::executable_path()->string();
// The registry value is named by this executable's path, and the data text carries the preference.
std::vector<std::string> reg_add(const char* data) { return {"add", KEY, "/v", EXE, "/t", "REG_SZ", "/d", data, "/f"}; }
std::vector<std::string> reg_delete() { return {"delete", KEY, "/v", EXE, "/f"}; }

TEST(PerfSnapshot, ExactAnswer) {
  Machine m;
  m.applied = Cfg{"auto", "8086:9bc5", false};
  // Worked numbers: 17179869184 bytes is 16 GiB, so memGb is 16.0. restartNeeded is true because
  // the absent file reads as gpu "" while the applied gpu is 8086:9bc5. That applied gpu also
  // makes only the 8086 adapter active.
  EXPECT_EQ(json(perf_snapshot(m.sources())).dump(),
            R"({"appliedRenderer":"auto","fallback":false,"gpu":"","gpus":[)"
            R"({"active":false,"deviceId":9348,"discrete":true,"id":"10de:2484","name":"NVIDIA GeForce RTX 3070","vendor":"NVIDIA","vendorId":4318},)"
            R"({"active":true,"deviceId":39877,"discrete":false,"id":"8086:9bc5","name":"Intel(R) UHD Graphics 630","vendor":"Intel","vendorId":32902}],)"
            R"("hw":{"cpu":"AMD Ryzen 7 5800X 8-Core Processor","memGb":16.0,"onBattery":false,"platform":"windows","threads":8},)"
            R"("renderer":"auto","restartNeeded":true})");
  // A snapshot only reads: it writes no file and queries the facts once.
  EXPECT_FALSE(std::filesystem::exists(m.file()));
  EXPECT_EQ(m.queries, 1);
}

TEST(PerfSnapshot, HardwareObject) {
  struct Case {
    const char* what;
    json facts;
    unsigned processors;
    HwInfo expected;
  } cases[] = {
      {"16 GiB", {{"mem", 17179869184ull}, {"cpu", "CPU"}}, 8, {"CPU", 16.0, false, "windows", 8}},
      {"17,094,770,688 bytes", {{"mem", 17094770688ull}}, 8, {"", 15.9, false, "windows", 8}},
      {"a half rounds away from zero", {{"mem", 268435456}}, 8, {"", 0.3, false, "windows", 8}},
      {"a negative half too", {{"mem", -268435456}}, 8, {"", -0.3, false, "windows", 8}},
      {"a floating-point figure", {{"mem", 17179869184.0}}, 8, {"", 16.0, false, "windows", 8}},
      {"no memory figure", {{"mem", nullptr}, {"cpu", nullptr}}, 8, {"", 0, false, "windows", 8}},
      {"memory as a text", {{"mem", "17179869184"}}, 8, {"", 0, false, "windows", 8}},
      {"cpu white space folded",
       {{"cpu", "  AMD  Ryzen 9\t5900X\xC2\xA0\xE2\x80\x83 12-Core Processor   \n"}},
       4,
       {"AMD Ryzen 9 5900X 12-Core Processor", 0, false, "windows", 4}},
      {"cpu of white space only", {{"cpu", " \t "}}, 4, {"", 0, false, "windows", 4}},
      {"cpu not a text", {{"cpu", 5}}, 4, {"", 0, false, "windows", 4}},
      {"no processors reported", json::object(), 0, {"", 0, false, "windows", 1}},
      {"the query failed", nullptr, 16, {"", 0, false, "windows", 16}},
      {"facts not an object", json::array({1}), 16, {"", 0, false, "windows", 16}},
  };
  // memGb is bytes divided by 2^30, rounded to one decimal with halves away from zero. So
  // 17094770688 gives 15.92, which rounds to 15.9, and 268435456 is exactly 0.25, which rounds to
  // 0.3 (negative values likewise to -0.3). A value that is not a number gives 0, and zero
  // processors are reported as 1. The cpu text has runs of white space, Unicode ones included,
  // folded into single spaces and trimmed.
  for (const auto& c : cases) {
    Machine m;
    m.facts = c.facts;
    m.processors = c.processors;
    EXPECT_EQ(perf_snapshot(m.sources()).hw, c.expected) << c.what;
  }
  Machine m;
  m.facts = {{"mem", 17179869184ull}};
  // The dump shows memGb stays a floating value, 16.0 or 0.0, never an integer.
  EXPECT_EQ(json(perf_snapshot(m.sources()).hw)["memGb"].dump(), "16.0");
  m.facts = json::object();
  EXPECT_EQ(json(perf_snapshot(m.sources()).hw)["memGb"].dump(), "0.0");
}

TEST(PerfSnapshot, RestartNeededAndActiveAdapter) {
  struct Case {
    const char* what;
    std::optional<std::string> stored;
    std::optional<Cfg> applied;
    bool restart;
    std::vector<bool> active;  // NVIDIA, Intel
  } cases[] = {
      {"first start, nothing applied", std::nullopt, std::nullopt, false, {false, false}},
      {"first start", std::nullopt, Cfg{"auto", "", false}, false, {false, false}},
      {"auto to gpu", R"({"renderer":"gpu"})", Cfg{"auto", "", false}, false, {false, false}},
      {"auto to cpu", R"({"renderer":"cpu"})", Cfg{"auto", "", false}, true, {false, false}},
      {"cpu to auto", R"({"renderer":"auto"})", Cfg{"cpu", "", false}, true, {false, false}},
      {"cpu stored, nothing applied", R"({"renderer":"cpu"})", std::nullopt, true, {false, false}},
      {"same adapter, discrete differs", R"({"gpu":"10de:2484","discrete":true})", Cfg{"gpu", "10de:2484", false},
       false, {true, false}},
      {"adapter chosen", R"({"gpu":"10de:2484"})", Cfg{"auto", "", false}, true, {false, false}},
      {"adapter cleared", R"({"gpu":""})", Cfg{"auto", "8086:9bc5", true}, true, {false, true}},
      {"adapter in another case", R"({"gpu":"10DE:2484"})", Cfg{"auto", "10de:2484", false}, true, {true, false}},
      {"applied cpu", R"({"renderer":"cpu","gpu":"10de:2484"})", Cfg{"cpu", "10de:2484", false}, false,
       {false, false}},
      {"invalid file reads as defaults", R"({"renderer":"cpu","gpu":null})", Cfg{"auto", "", false}, false,
       {false, false}},
  };
  // The rows show a restart is needed when the renderer moves to or from cpu, or when the gpu id
  // differs, case included. Auto to gpu and a changed discrete flag do not need one. Nothing
  // applied compares as the defaults, and a file with a wrongly typed field reads wholly as
  // defaults.
  for (const auto& c : cases) {
    Machine m;
    m.store(c.stored);
    m.applied = c.applied;
    const PerfInfo info = perf_snapshot(m.sources());
    EXPECT_EQ(info.restart_needed, c.restart) << c.what;
    EXPECT_EQ(info.applied_renderer, c.applied ? c.applied->renderer : "") << c.what;
    ASSERT_EQ(info.gpus.size(), 2u);
    // Active flags follow the applied gpu, not the stored one, and an applied cpu renderer clears
    // them all.
    EXPECT_EQ((std::vector<bool>{info.gpus[0].active, info.gpus[1].active}), c.active) << c.what;
  }
}

TEST(ApplyPerfPatch, Patches) {
  const std::string dflt = R"({"renderer":"auto","gpu":"","discrete":false})";
  const std::string intel_cpu_spaced = " {\"renderer\": \"cpu\", \"gpu\": \"8086:9bc5\", \"discrete\": true}\r\n";
  const std::string intel_cpu = R"({"renderer":"cpu","gpu":"8086:9bc5","discrete":true})";
  struct Case {
    const char* what;
    std::optional<std::string> before;
    json patch;
    std::string after;
    std::vector<std::vector<std::string>> reg;
    // queries is 1 when the patch names no adapter to look up. It is 2 when a non-empty gpu id
    // must be matched against the facts before the answer makes its own query.
    int queries;
  } cases[] = {
      {"null, no file", std::nullopt, nullptr, dflt, {}, 1},
      {"a number", intel_cpu_spaced, 5, intel_cpu, {}, 1},
      {"a text", intel_cpu_spaced, "GPU", intel_cpu, {}, 1},
      {"an array", intel_cpu_spaced, json::array({"gpu", "10de:2484", true}), intel_cpu, {}, 1},
      {"renderer GPU ignored", intel_cpu_spaced, {{"renderer", "GPU"}}, intel_cpu, {}, 1},
      {"renderer and gpu null ignored", intel_cpu_spaced, {{"renderer", nullptr}, {"gpu", nullptr}}, intel_cpu, {}, 1},
      {"keys in another case ignored", std::nullopt, {{"Renderer", "cpu"}, {"GPU", ""}}, dflt, {}, 1},
      {"gpu a number ignored", intel_cpu_spaced, {{"gpu", 7}}, intel_cpu, {}, 1},
      {"renderer cpu", std::nullopt, {{"renderer", "cpu"}}, R"({"renderer":"cpu","gpu":"","discrete":false})", {}, 1},
      {"renderer over an invalid file", "{bad", {{"renderer", "gpu"}}, R"({"renderer":"gpu","gpu":"","discrete":false})",
       {}, 1},
      {"gpu cleared", intel_cpu_spaced, {{"gpu", ""}}, R"({"renderer":"cpu","gpu":"","discrete":false})",
       {reg_delete()}, 1},
      {"gpu cleared with nothing chosen", std::nullopt, {{"gpu", ""}}, dflt, {reg_delete()}, 1},
      {"discrete adapter chosen", std::nullopt, {{"gpu", "10de:2484"}},
       R"({"renderer":"auto","gpu":"10de:2484","discrete":true})", {reg_add("GpuPreference=2;")}, 2},
      {"integrated adapter chosen", intel_cpu_spaced, {{"gpu", "8086:9bc5"}},
       R"({"renderer":"cpu","gpu":"8086:9bc5","discrete":false})", {reg_add("GpuPreference=1;")}, 2},
      {"an id in upper case matches nothing", intel_cpu_spaced, {{"gpu", "10DE:2484"}}, intel_cpu, {}, 2},
      {"a Microsoft adapter matches nothing", intel_cpu_spaced, {{"gpu", "1414:008c"}}, intel_cpu, {}, 2},
      {"both keys, adapter unmatched", std::nullopt, {{"renderer", "cpu"}, {"gpu", "0000:0000"}},
       R"({"renderer":"cpu","gpu":"","discrete":false})", {}, 2},
      {"both keys", intel_cpu_spaced, {{"renderer", "gpu"}, {"gpu", "10de:2484"}, {"other", 1}},
       R"({"renderer":"gpu","gpu":"10de:2484","discrete":true})", {reg_add("GpuPreference=2;")}, 2},
  };
  for (const auto& c : cases) {
    Machine m;
    m.store(c.before);
    const std::string before = m.content();
    // Ignored parts of a patch: non-object patches, unknown keys, keys in another case, and values
    // of the wrong type or case. The file is still rewritten in compact form every time. gpu ""
    // deletes the registry value, and a matched id adds GpuPreference 2 for discrete or 1 for
    // integrated. An unmatched id changes neither the registry nor the gpu field.
    const PerfInfo answer = apply_perf_patch(c.patch, m.sources());
    EXPECT_EQ(m.content(), c.after) << c.what;
    EXPECT_EQ(m.reg_calls, c.reg) << c.what;
    // The registry is changed before the file is written.
    for (const auto& seen : m.file_at_reg) EXPECT_EQ(seen, before) << c.what;
    EXPECT_EQ(m.queries, c.queries) << c.what;
    // The answer's renderer and gpu must equal the stored record, and the whole answer must equal
    // a fresh snapshot, so it reflects the disk after the write.
    const auto stored = parse_shell_settings(c.after);
    EXPECT_EQ(answer.renderer, stored->renderer) << c.what;
    EXPECT_EQ(answer.gpu, stored->gpu) << c.what;
    EXPECT_EQ(answer, perf_snapshot(m.sources())) << c.what;
  }
}

TEST(ApplyPerfPatch, FirstOfTwoIdenticalIdsDecides) {
  const json arc = {{"Name", "Intel(R) Arc(TM) A770 Graphics"}, {"PNPDeviceID", "PCI\\VEN_8086&DEV_56A0"}};
  const json plain = {{"Name", "Intel(R) Graphics"}, {"PNPDeviceID", "PCI\\VEN_8086&DEV_56A0"}};
  struct Case {
    json gpus;
    const char* data;
    bool discrete;
  } cases[] = {{json::array({arc, plain}), "GpuPreference=2;", true}, {json::array({plain, arc}), "GpuPreference=1;", false}};
  for (const auto& c : cases) {
    Machine m;
    m.facts = {{"gpus", c.gpus}};
    const PerfInfo answer = apply_perf_patch({{"gpu", "8086:56a0"}}, m.sources());
    EXPECT_EQ(m.reg_calls, (std::vector<std::vector<std::string>>{reg_add(c.data)}));
    EXPECT_EQ(parse_shell_settings(m.content())->discrete, c.discrete);
    EXPECT_EQ(answer.gpu, "8086:56a0");
  }
}

TEST(ApplyPerfPatch, FailedQueryAndUnwritableFile) {
  {
    Machine m;
    m.facts = nullptr;
    // Without the facts the adapter cannot be chosen: the change answers its error and stores nothing.
    const auto changed = apply_perf_patch_task({{"renderer", "cpu"}, {"gpu", "10de:2484"}}, m.sources());
    ASSERT_FALSE(changed.has_value());
    EXPECT_NE(changed.error().find("not changed"), std::string::npos);
    EXPECT_TRUE(m.reg_calls.empty());
    EXPECT_EQ(m.content(), "<none>");
    const PerfInfo answer = perf_snapshot(m.sources());
    EXPECT_TRUE(answer.gpus.empty());
    // The failed query leaves no adapters and default hardware, with threads still taken from the
    // processor count.
    EXPECT_EQ(answer.hw, (HwInfo{"", 0, false, "windows", 8}));
  }
  {
    // The data folder cannot be made (a file stands in its place): the answer shows what the disk holds.
    Machine m;
    test::write(m.dir.path() / "app.fenu.desktop", "x");
    const PerfInfo answer = apply_perf_patch({{"renderer", "cpu"}}, m.sources());
    // The write fails, yet apply_perf_patch still answers, with the defaults the disk yields, not
    // the requested cpu.
    EXPECT_EQ(answer.renderer, "auto");
    EXPECT_FALSE(answer.restart_needed);
  }
}

TEST(ApplyPerfPatch, OverlappingChangesLeaveOneWholeRecord) {
  // Records of different lengths written at the same time must not leave one's tail behind the other.
  const std::vector<json> patches = {{{"renderer", "cpu"}, {"gpu", ""}},
                                     {{"renderer", "auto"}, {"gpu", "10de:2484"}},
                                     {{"renderer", "gpu"}, {"gpu", "8086:9bc5"}}};
  const std::vector<Cfg> possible = {{"cpu", "", false}, {"auto", "10de:2484", true}, {"gpu", "8086:9bc5", false}};
  Machine m;
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  // Twelve threads each apply forty patches, starting at different patches, so writes of the three
  // lengths overlap.
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&, t] {
      PerfSources s = m.sources();
      // Replacing run and facts keeps the threads off Machine's unsynchronised reg_calls,
      // file_at_reg and queries.
      s.run = [](std::string_view, const std::vector<std::string>&, std::uint32_t) {
        return std::expected<sys::ProcessResult, std::string>(sys::ProcessResult{});
      };
      s.facts = [&] { return m.facts; };
      for (int i = 0; i < 40; ++i) {
        const PerfInfo answer = apply_perf_patch(patches[(t + i) % patches.size()], s);
        // An answer counts as whole only if its renderer and gpu pair is one of the three records
        // the patches write.
        const bool whole = std::ranges::any_of(possible, [&](const Cfg& c) {
          return answer.renderer == c.renderer && answer.gpu == c.gpu;
        });
        if (!whole) ++torn;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(torn.load(), 0);
  // The last record on disk must also parse and equal one of the three records in full, discrete
  // flag included.
  const auto stored = parse_shell_settings(m.content());
  ASSERT_TRUE(stored.has_value()) << m.content();
  EXPECT_NE(std::ranges::find(possible, *stored), possible.end()) << m.content();
}

TEST(PerfTasks, AnswerNullWhenTheWorkFails) {
  Machine m;
  // perf_snapshot_task gives the snapshot as JSON, and apply_perf_patch_task wraps its answer in
  // an expected.
  EXPECT_EQ(perf_snapshot_task(m.sources()), json(perf_snapshot(m.sources())));
  EXPECT_EQ((*apply_perf_patch_task({{"renderer", "cpu"}}, m.sources()))["renderer"], "cpu");
  auto broken = m.sources();
  // When the facts throw, both tasks answer JSON null instead of letting the exception through.
  broken.facts = []() -> json { throw std::runtime_error("gone"); };
  EXPECT_EQ(perf_snapshot_task(broken), nullptr);
  // This patch needs no adapter lookup, so the file is written before the answer's snapshot calls
  // the throwing facts.
  EXPECT_EQ(*apply_perf_patch_task({{"renderer", "gpu"}}, broken), nlohmann::json(nullptr));
  EXPECT_EQ(parse_shell_settings(m.content())->renderer, "gpu");  // the work had written the file
}

}  // namespace
}  // namespace fenu::perf
