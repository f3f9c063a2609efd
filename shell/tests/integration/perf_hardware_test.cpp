#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "perf/commands.hpp"
#include "sys/paths.hpp"
#include "test_support.hpp"

namespace fenu::perf {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string SCRIPT =
    "$g=@(Get-CimInstance Win32_VideoController|Select-Object Name,PNPDeviceID,AdapterRAM);$c=(Get-CimInstance "
    "Win32_Processor|Select-Object -First 1).Name;$m=(Get-CimInstance Win32_ComputerSystem).TotalPhysicalMemory;@{gpus="
    "$g;cpu=$c;mem=$m}|ConvertTo-Json -Compress -Depth 4";
const std::vector<std::string> QUERY_ARGS = {"-NoProfile", "-NonInteractive", "-Command", SCRIPT};
const char* KEY = "HKCU\\Software\\Microsoft\\DirectX\\UserGpuPreferences";

// A private search path holding the fixture programs under the names the shell starts, a log of their
// starts, and the shell data folder.
struct Fixtures {
  test::TempDir dir;
  // The guard covers every variable read here. nullopt leaves a name without a value, so nothing
  // from the surrounding environment changes a fixture's answer or the compat root.
  test::EnvGuard env{{"PATH", "APPDATA", "PERF_FIXTURE_LOG", "PERF_FIXTURE_PS_OUTPUT", "PERF_FIXTURE_PS_EXIT",
                      "PERF_FIXTURE_REG_EXIT", "FENU_COMPAT_ROOT"}};
  fs::path bin = dir.path() / "bin";

  explicit Fixtures(bool with_powershell = true, bool with_reg = true) {
    fs::create_directories(bin);
    if (with_powershell) fs::create_symlink(fs::path(FENU_FIXTURE_DIR) / "perf_powershell", bin / "powershell");
    if (with_reg) fs::create_symlink(fs::path(FENU_FIXTURE_DIR) / "perf_reg", bin / "reg");
    env.set("PATH", bin.string());
    env.set("APPDATA", dir.path().string());
    env.set("PERF_FIXTURE_LOG", (dir.path() / "log").string());
    env.set("PERF_FIXTURE_PS_OUTPUT", (dir.path() / "out").string());
    env.set("PERF_FIXTURE_PS_EXIT", std::nullopt);
    env.set("PERF_FIXTURE_REG_EXIT", std::nullopt);
    env.set("FENU_COMPAT_ROOT", std::nullopt);
  }
  void powershell_prints(const std::string& text) { test::write(dir.path() / "out", text); }
  // Each start as [program, arguments...].
  std::vector<std::vector<std::string>> starts() const {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(dir.path() / "log");
    for (std::string line; std::getline(in, line);) {
      const auto j = json::parse(line);
      std::vector<std::string> start{j["program"].get<std::string>()};
      for (const auto& a : j["args"]) start.push_back(a.get<std::string>());
      out.push_back(std::move(start));
    }
    return out;
  }
  std::string stored() const { return test::read(dir.path() / "app.fenu.desktop" / "shell.json"); }
};

using Starts = std::vector<std::vector<std::string>>;

std::vector<std::string> with_program(const char* program, std::vector<std::string> args) {
  args.insert(args.begin(), program);
  return args;
}

// Two adapters in compressed JSON with a trailing CRLF, which query_hardware must accept.
const std::string TWO_ADAPTERS =
    R"({"gpus":[{"Name":"NVIDIA GeForce RTX 3070","PNPDeviceID":"PCI\\VEN_10DE\u0026DEV_2484\u0026SUBSYS_146B10DE\u0026REV_A1\\4\u00262A8C4C5F\u00260\u00260008","AdapterRAM":4293918720},)"
    R"({"Name":"Intel(R) UHD Graphics 630","PNPDeviceID":"PCI\\VEN_8086\u0026DEV_9BC5\u0026SUBSYS_22C017AA\u0026REV_05\\3\u002611583659\u00260\u002610","AdapterRAM":1073741824}],)"
    R"("cpu":"Intel(R) Core(TM) i7-10750H CPU @ 2.60GHz","mem":17094770688})"
    "\r\n";

TEST(HardwareQueryProcess, StartsPowerShellWithTheQueryAndReadsItsAnswer) {
  Fixtures f;
  f.powershell_prints(TWO_ADAPTERS);
  f.env.set("PERF_FIXTURE_PS_EXIT", "3");  // the exit status is not looked at
  const json facts = query_hardware();
  EXPECT_EQ(facts, json::parse(TWO_ADAPTERS));
  EXPECT_EQ(f.starts(), (Starts{with_program("powershell", QUERY_ARGS)}));
  EXPECT_EQ(parse_gpus(facts, "", "auto").size(), 2u);
}

TEST(HardwareQueryProcess, FailuresGiveNull) {
  struct Case {
    const char* what;
    bool installed;
    std::string output;
  } cases[] = {
      {"PowerShell missing", false, TWO_ADAPTERS},
      {"no output", true, ""},
      {"content after the value", true, "{\"mem\":1}\r\nPS> "},
      {"an error message", true, "Get-CimInstance : Access denied\r\n"},
      {"UTF-16 output", true, std::string("\xFF\xFE{\0}\0", 6)},
      {"not UTF-8", true, "{\"cpu\":\"Intel\xAE Core\",\"mem\":1}"},
  };
  for (const auto& c : cases) {
    Fixtures f(c.installed);
    f.powershell_prints(c.output);
    EXPECT_EQ(query_hardware(), nullptr) << c.what;
    EXPECT_EQ(perf_snapshot().gpus.size(), 0u) << c.what;
  }
}

TEST(PerfCommandsProcess, AdapterChoiceRunsRegAndPowerShell) {
  Fixtures f;
  f.powershell_prints(TWO_ADAPTERS);
  f.env.set("PERF_FIXTURE_REG_EXIT", "1");  // reg's failure is ignored
  const std::string exe = sys::executable_path()->string();

  // The expected starts are a query, a reg add keyed by this executable's path, and another query.
  PerfInfo answer = apply_perf_patch({{"gpu", "10de:2484"}, {"renderer", "cpu"}});
  EXPECT_EQ(f.stored(), R"({"renderer":"cpu","gpu":"10de:2484","discrete":true})");
  EXPECT_EQ(answer.gpu, "10de:2484");
  EXPECT_EQ(answer.hw.cpu, "Intel(R) Core(TM) i7-10750H CPU @ 2.60GHz");
  // 15.9 fits 17094770688 bytes divided by 2^30, about 15.92, rounded to one decimal.
  EXPECT_EQ(answer.hw.mem_gb, 15.9);
  EXPECT_GE(answer.hw.threads, 1u);
  const auto add = with_program("reg", {"add", KEY, "/v", exe, "/t", "REG_SZ", "/d", "GpuPreference=2;", "/f"});
  EXPECT_EQ(f.starts(), (Starts{with_program("powershell", QUERY_ARGS), add, with_program("powershell", QUERY_ARGS)}));

  // An empty id clears the choice: discrete turns false, and the fourth start deletes the registry
  // value instead of adding one.
  answer = apply_perf_patch({{"gpu", ""}});
  EXPECT_EQ(f.stored(), R"({"renderer":"cpu","gpu":"","discrete":false})");
  const auto del = with_program("reg", {"delete", KEY, "/v", exe, "/f"});
  EXPECT_EQ(f.starts().size(), 5u);
  EXPECT_EQ(f.starts()[3], del);
  EXPECT_EQ(f.starts()[4], with_program("powershell", QUERY_ARGS));

  // An id that matches nothing rewrites the file and leaves the registry alone.
  test::write(f.dir.path() / "app.fenu.desktop" / "shell.json", " [\"gpu\"] ");
  answer = apply_perf_patch({{"gpu", "10de:9999"}});
  // The file held an array, not an object. The result shows renderer gpu and an empty id, and the
  // only new starts are two queries.
  EXPECT_EQ(f.stored(), R"({"renderer":"gpu","gpu":"","discrete":false})");
  const auto starts = f.starts();
  ASSERT_EQ(starts.size(), 7u);
  EXPECT_EQ(starts[5], with_program("powershell", QUERY_ARGS));
  EXPECT_EQ(starts[6], with_program("powershell", QUERY_ARGS));
}

TEST(PerfCommandsProcess, RegMissingIsIgnored) {
  Fixtures f(true, false);
  f.powershell_prints(TWO_ADAPTERS);
  const PerfInfo answer = apply_perf_patch({{"gpu", "8086:9bc5"}});
  // Without reg on the path the choice is still stored and returned, here with discrete false.
  EXPECT_EQ(f.stored(), R"({"renderer":"auto","gpu":"8086:9bc5","discrete":false})");
  EXPECT_EQ(answer.gpu, "8086:9bc5");
}

// The stand-in on a machine of the test's own.
struct FakeMachine {
  test::TempDir root;
  void device(const std::string& slot, std::vector<std::pair<std::string, std::string>> files) {
    // Each device is a folder named by its slot with one file per attribute, each value ending in
    // a newline.
    const auto d = root.path() / "sys/bus/pci/devices" / slot;
    fs::create_directories(d);
    for (const auto& [name, value] : files) test::write(d / name, value + "\n");
  }
  void file(const std::string& rel, const std::string& text) {
    fs::create_directories((root.path() / rel).parent_path());
    test::write(root.path() / rel, text);
  }
};

std::string run_stand_in(const std::vector<std::string>& args, int* exit_code = nullptr) {
  auto r = sys::run_and_wait((fs::path(FENU_COMPAT_DIR) / "powershell").string(), args, sys::CREATE_NO_WINDOW_FLAG);
  EXPECT_TRUE(r.has_value());
  if (exit_code) *exit_code = r->exit_code;
  return r->out;
}

TEST(PowerShellStandIn, ReportsTheDisplayControllers) {
  Fixtures f(false, false);
  FakeMachine m;
  // Of the five devices, only those whose class begins 0x03 appear in the answer. The 0x060100
  // device is left out.
  m.device("0000:00:02.0", {{"class", "0x030000"}, {"vendor", "0x8086"}, {"device", "0x9bc5"},
                            {"subsystem_vendor", "0x17aa"}, {"subsystem_device", "0x22c0"}, {"revision", "0x05"}});
  m.device("0000:00:1f.0", {{"class", "0x060100"}, {"vendor", "0x8086"}, {"device", "0x068d"}});
  m.device("0000:01:00.0", {{"class", "0x030000"}, {"vendor", "0x10de"}, {"device", "0x2484"},
                            {"subsystem_vendor", "0x10de"}, {"subsystem_device", "0x146b"}, {"revision", "0xa1"}});
  m.device("0000:02:00.0", {{"class", "0x038000"}, {"vendor", "0x1af4"}, {"device", "0x1050"}});
  m.device("0000:03:00.0", {{"class", "0x030200"}, {"vendor", "0x1234"}, {"device", "0x1111"}});
  // A Name joins the vendor line and the device line, and the subsystem line under 2484 goes
  // unused. Device 1050 has no line, so its Name is null.
  m.file("usr/share/misc/pci.ids",
         "# comment\n"
         "10de  NVIDIA Corporation\n"
         "\t2484  GA104 [GeForce RTX 3070]\n"
         "\t\t10de 146b  GA104 [GeForce RTX 3070 Founders Edition]\n"
         "1234  Tom & Jerry's <Labs>\n"
         "\t1111  \"Q\" \\ GPU\n"
         "1af4  Red Hat, Inc.\n"
         "\t1041  Virtio network device\n"
         "8086  Intel Corporation\n"
         "\t9bc5  CometLake-H GT2 [UHD Graphics 630]\n"
         "C 03  Display controller\n"
         "\t00  VGA compatible controller\n");
  m.file("proc/cpuinfo",
         "processor\t: 0\nmodel name\t: Intel(R) Core(TM) i7-10750H CPU @ 2.60GHz  \nflags\t\t: fpu\n\n"
         "processor\t: 1\nmodel name\t: other\n");
  // MemTotal is in kB: 16694936 × 1024 = 17095614464 bytes, the mem expected below.
  m.file("proc/meminfo", "MemTotal:       16694936 kB\nMemFree:         1000 kB\n");
  f.env.set("FENU_COMPAT_ROOT", m.root.path().string());

  const std::string out = run_stand_in(QUERY_ARGS);
  EXPECT_EQ(out,
            R"({"gpus":[{"Name":"Intel Corporation CometLake-H GT2 [UHD Graphics 630]","PNPDeviceID":"PCI\\VEN_8086\u0026DEV_9BC5\u0026SUBSYS_22C017AA\u0026REV_05","AdapterRAM":null},)"
            R"({"Name":"NVIDIA Corporation GA104 [GeForce RTX 3070]","PNPDeviceID":"PCI\\VEN_10DE\u0026DEV_2484\u0026SUBSYS_146B10DE\u0026REV_A1","AdapterRAM":null},)"
            R"({"Name":null,"PNPDeviceID":"PCI\\VEN_1AF4\u0026DEV_1050\u0026SUBSYS_00000000\u0026REV_00","AdapterRAM":null},)"
            R"({"Name":"Tom \u0026 Jerry\u0027s \u003cLabs\u003e \"Q\" \\ GPU","PNPDeviceID":"PCI\\VEN_1234\u0026DEV_1111\u0026SUBSYS_00000000\u0026REV_00","AdapterRAM":null}],)"
            R"("cpu":"Intel(R) Core(TM) i7-10750H CPU @ 2.60GHz  ","mem":17095614464})"
            "\r\n");

  // Through the shell's own query, found on the search path.
  f.env.set("PATH", FENU_COMPAT_DIR);
  const auto gpus = parse_gpus(query_hardware(), "", "auto");
  ASSERT_EQ(gpus.size(), 4u);
  EXPECT_EQ(gpus[0], (GpuInfo{false, 0x9bc5, false, "8086:9bc5", "Intel Corporation CometLake-H GT2 [UHD Graphics 630]",
                              "Intel", 0x8086}));
  EXPECT_EQ(gpus[1].id, "10de:2484");
  EXPECT_TRUE(gpus[1].discrete);
  // A null Name gives a name built from vendor and device ids. A vendor the parser doesn't know
  // stays in hex, as in 0x1af4 (1050).
  EXPECT_EQ(gpus[2].name, "0x1af4 (1050)");
  EXPECT_EQ(gpus[3].name, "Tom & Jerry's <Labs> \"Q\" \\ GPU");
  const PerfInfo info = perf_snapshot();
  EXPECT_EQ(info.hw.cpu, "Intel(R) Core(TM) i7-10750H CPU @ 2.60GHz");
  EXPECT_EQ(info.hw.mem_gb, 15.9);
}

TEST(PowerShellStandIn, OneOrNoAdapterAndNoNameDatabase) {
  Fixtures f(false, false);
  FakeMachine m;
  f.env.set("FENU_COMPAT_ROOT", m.root.path().string());
  // An empty root gives no adapters and null cpu and mem, not a failure.
  EXPECT_EQ(run_stand_in(QUERY_ARGS), "{\"gpus\":[],\"cpu\":null,\"mem\":null}\r\n");

  m.device("0000:01:00.0", {{"class", "0x030000"}, {"vendor", "0x10de"}, {"device", "0x2484"}});
  const std::string out = run_stand_in(QUERY_ARGS);
  EXPECT_EQ(out, R"({"gpus":[{"Name":null,"PNPDeviceID":"PCI\\VEN_10DE\u0026DEV_2484\u0026SUBSYS_00000000\u0026REV_00","AdapterRAM":null}],"cpu":null,"mem":null})"
                 "\r\n");
  const auto gpus = parse_gpus(read_hardware_output(out), "", "auto");
  ASSERT_EQ(gpus.size(), 1u);
  EXPECT_TRUE(gpus[0].active);
  EXPECT_EQ(gpus[0].name, "NVIDIA (2484)");
}

TEST(PowerShellStandIn, RefusesEveryOtherCommandLine) {
  Fixtures f(false, false);
  auto extra = QUERY_ARGS;
  extra.push_back("-Verbose");
  // Each line differs from QUERY_ARGS by its script, a missing or extra switch, or letter case.
  // Each must give no output and a non-zero status.
  const std::vector<std::vector<std::string>> cases = {
      {}, {"-NoProfile", "-NonInteractive", "-Command", "Get-Date"}, {"-NoProfile", "-Command", SCRIPT}, extra,
      {"-noprofile", "-NonInteractive", "-Command", SCRIPT}};
  for (const auto& args : cases) {
    int code = 0;
    EXPECT_EQ(run_stand_in(args, &code), "");
    EXPECT_NE(code, 0);
  }
}

std::string cpu_model_name() {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  return {};
}

TEST(PowerShellStandIn, ThisMachine) {
  Fixtures f(false, false);
  f.env.set("PATH", FENU_COMPAT_DIR);
  const json facts = query_hardware();
  ASSERT_TRUE(facts.is_object()) << facts;
  std::size_t displays = 0;
  for (const auto& d : fs::directory_iterator("/sys/bus/pci/devices"))
    if (test::read(d.path() / "class").rfind("0x03", 0) == 0) ++displays;
  ASSERT_TRUE(facts["gpus"].is_array());
  EXPECT_EQ(facts["gpus"].size(), displays);
  if (const auto name = cpu_model_name(); !name.empty()) {
    EXPECT_EQ(facts["cpu"], name);
  }
  // Physical memory as page count times page size. The check allows 64 MiB between this and the
  // answer's mem.
  const double bytes = static_cast<double>(::sysconf(_SC_PHYS_PAGES)) * static_cast<double>(::sysconf(_SC_PAGESIZE));
  ASSERT_TRUE(facts["mem"].is_number_unsigned());
  EXPECT_NEAR(facts["mem"].get<double>(), bytes, 64.0 * 1024 * 1024);
  EXPECT_GT(perf_snapshot().hw.mem_gb, 0.0);
}

}  // namespace
}  // namespace fenu::perf
