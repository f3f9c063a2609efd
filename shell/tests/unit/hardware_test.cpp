/*
 * Tests of how the hardware query's output becomes GPU records. read_hardware_output turns the
 * printed text into one JSON value, or null if it cannot. parse_gpus turns the "gpus" part into
 * GpuInfo entries, using the applied adapter id and renderer to set the active flags.
 * query_hardware runs PowerShell through an injected ProcessRunner. The tests build answers with
 * the helpers below and compare whole records.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "perf/hardware.hpp"

namespace fenu::perf {
namespace {
using namespace std::string_literals;

// PowerShell's answer with the given "gpus" text, as its converter prints it (& as \u0026).
std::string answer(const std::string& gpus) {
  // cpu and mem stay fixed so only the gpus text varies between cases. The trailing CR LF is white
  // space the reader must accept.
  return R"({"gpus":)" + gpus + R"(,"cpu":"AMD Ryzen 7 5800X 8-Core Processor","mem":34282844160})" "\r\n";
}

std::string adapter(const std::string& name_json, const std::string& pnp) {
  // name_json is pasted in unquoted, so a case can pass null, a number or a string with JSON
  // escapes. AdapterRAM is present, but no expected record carries it.
  return R"({"Name":)" + name_json + R"(,"PNPDeviceID":")" + pnp + R"(","AdapterRAM":4293918720})";
}

const std::string NV = R"(PCI\\VEN_10DE\u0026DEV_2484\u0026SUBSYS_146B10DE\u0026REV_A1\\4\u00262A8C4C5F\u00260\u00260008)";
const std::string UHD = R"(PCI\\VEN_8086\u0026DEV_9BC5\u0026SUBSYS_22C017AA\u0026REV_05\\3\u002611583659\u00260\u002610)";
const std::string BASIC = R"(PCI\\VEN_1414\u0026DEV_008C\u0026SUBSYS_00000000\u0026REV_00)";
const std::string SVGA = R"(PCI\\VEN_15AD\u0026DEV_0405\u0026SUBSYS_040515AD\u0026REV_00\\3\u002661AAA01\u00260\u002678)";

// Fields in order: active, device id, discrete, the "vendor:device" id in lower-case four-digit
// hex, name, vendor name, vendor id. Only the active flag differs between calls.
GpuInfo nvidia(bool active) { return {active, 0x2484, true, "10de:2484", "NVIDIA GeForce RTX 3070", "NVIDIA", 0x10de}; }
GpuInfo uhd(bool active) { return {active, 0x9bc5, false, "8086:9bc5", "Intel(R) UHD Graphics 630", "Intel", 0x8086}; }

TEST(ParseGpus, CapturedAnswers) {
  struct Case {
    const char* what;
    // Reading rules shown by the rows: vendor and device are the four characters after the first
    // VEN_ and DEV_, read as hex in either case. A leading plus is accepted ("+10D" gives 0x010d)
    // but a minus is refused. An adapter whose digits fail is dropped, as are the BASIC and SVGA
    // adapters and any whose device text is not a string. The gpus value may be one object or an
    // array.
    std::string output;
    // Active rules: an applied renderer of "cpu" clears every flag. Otherwise an adapter is active
    // when its id equals applied_gpu exactly, case included, or, with no applied gpu, when it is
    // the only adapter kept. Duplicates of the applied id are therefore all active.
    std::string applied_gpu, applied_renderer;
    // A name that is missing, not a string or only white space falls back to the vendor name,
    // followed by the device digits in brackets. For an unknown vendor the fallback is "0x" and
    // its four hex digits instead. Other names are trimmed of Unicode white space.
    std::vector<GpuInfo> expected;
  } cases[] = {
      {"one NVIDIA adapter, nothing applied", answer("[" + adapter(R"("NVIDIA GeForce RTX 3070")", NV) + "]"), "", "",
       {nvidia(true)}},
      {"lower-case digits read alike",
       answer("[" + adapter(R"("NVIDIA GeForce RTX 3070")", R"(PCI\\VEN_10de\u0026DEV_2484)") + "]"), "", "auto",
       {nvidia(true)}},
      {"one object instead of an array", answer(adapter(R"("NVIDIA GeForce RTX 3070")", NV)), "", "gpu",
       {nvidia(true)}},
      {"bad digits after the first VEN_, a good one later",
       answer("[" + adapter(R"("x")", R"(PCI\\VEN_10DG\u0026DEV_2484\u0026VEN_10DE)") + "," +
              adapter(R"("Intel(R) UHD Graphics 630")", UHD) + "]"),
       "", "auto", {uhd(true)}},
      {"fewer than four characters after VEN_", answer("[" + adapter(R"("x")", R"(PCI\\DEV_2484\u0026VEN_10D)") + "]"),
       "", "auto", {}},
      {"bad digits after the first DEV_",
       answer("[" + adapter(R"("x")", R"(PCI\\VEN_10DE\u0026DEV_24 4\u0026DEV_2484)") + "]"), "", "auto", {}},
      {"no DEV_ at all", answer("[" + adapter(R"("x")", R"(PCI\\VEN_10DE)") + "]"), "", "auto", {}},
      {"a plus sign and three digits",
       answer("[" + adapter("null", R"(PCI\\VEN_+10D\u0026DEV_+abc)") + "]"), "", "auto",
       {{true, 0x0abc, false, "010d:0abc", "0x010d (0abc)", "0x010d", 0x010d}}},
      {"a minus sign is no digit", answer("[" + adapter("null", R"(PCI\\VEN_-10D\u0026DEV_0abc)") + "]"), "", "auto",
       {}},
      {"Microsoft and VMware only", answer("[" + adapter(R"("Microsoft Basic Display Adapter")", BASIC) + "," +
                                           adapter(R"("VMware SVGA 3D")", SVGA) + "]"),
       "", "auto", {}},
      {"Microsoft dropped, the one kept adapter is the single one",
       answer("[" + adapter(R"("Microsoft Basic Display Adapter")", BASIC) + "," +
              adapter(R"("Intel(R) UHD Graphics 630")", UHD) + "]"),
       "", "auto", {uhd(true)}},
      {"names trimmed of Unicode white space",
       answer("[" + adapter(R"("\u00a0 Intel(R) UHD Graphics 630\t\u3000")", UHD) + "]"), "", "auto", {uhd(true)}},
      {"unknown vendor without a name",
       answer("[" + adapter("null", R"(PCI\\VEN_1AF4\u0026DEV_1050\u0026SUBSYS_11001AF4\u0026REV_01)") + "]"), "",
       "auto", {{true, 0x1050, false, "1af4:1050", "0x1af4 (1050)", "0x1af4", 0x1af4}}},
      {"a name of white space only takes the fallback",
       answer("[" + adapter(R"("   ")", R"(PCI\\VEN_10DE\u0026DEV_1C82)") + "]"), "", "auto",
       {{true, 0x1c82, true, "10de:1c82", "NVIDIA (1c82)", "NVIDIA", 0x10de}}},
      {"a name that is not a text",
       answer("[" + adapter("42", R"(PCI\\VEN_8086\u0026DEV_3E92)") + "]"), "", "auto",
       {{true, 0x3e92, false, "8086:3e92", "Intel (3e92)", "Intel", 0x8086}}},
      {"a device text that is not a text is dropped", answer(R"([{"Name":"x","PNPDeviceID":7}])"), "", "auto", {}},
      {"applied cpu: none active", answer("[" + adapter(R"("NVIDIA GeForce RTX 3070")", NV) + "]"), "", "cpu",
       {nvidia(false)}},
      {"applied cpu with the applied gpu listed",
       answer("[" + adapter(R"("NVIDIA GeForce RTX 3070")", NV) + "]"), "10de:2484", "cpu", {nvidia(false)}},
      {"two adapters, no applied gpu: none active",
       answer("[" + adapter(R"("NVIDIA GeForce RTX 3070")", NV) + "," + adapter(R"("Intel(R) UHD Graphics 630")", UHD) +
              "]"),
       "", "auto", {nvidia(false), uhd(false)}},
      {"two adapters, the applied gpu active",
       answer("[" + adapter(R"("NVIDIA GeForce RTX 3070")", NV) + "," + adapter(R"("Intel(R) UHD Graphics 630")", UHD) +
              "]"),
       "8086:9bc5", "", {nvidia(false), uhd(true)}},
      {"one adapter, another applied gpu: not active",
       answer("[" + adapter(R"("NVIDIA GeForce RTX 3070")", NV) + "]"), "8086:9bc5", "auto", {nvidia(false)}},
      {"the applied gpu in upper case matches nothing",
       answer("[" + adapter(R"("NVIDIA GeForce RTX 3070")", NV) + "]"), "10DE:2484", "auto", {nvidia(false)}},
      {"duplicate ids are all active",
       answer("[" + adapter(R"("NVIDIA GeForce RTX 3070")", NV) + "," + adapter(R"("NVIDIA GeForce RTX 3070")", NV) +
              "," + adapter(R"("Intel(R) UHD Graphics 630")", UHD) + "]"),
       "10de:2484", "gpu", {nvidia(true), nvidia(true), uhd(false)}},
      {"gpus null", answer("null"), "", "auto", {}},
      {"gpus a text", answer(R"("none")"), "", "auto", {}},
      {"no gpus key", R"({"cpu":"x","mem":1})", "", "auto", {}},
      {"a key differing in case", R"({"GPUS":[)" + adapter(R"("x")", NV) + "]}", "", "auto", {}},
      {"a bare number", "42\r\n", "", "auto", {}},
      {"the query failed", "", "", "auto", {}},
  };
  for (const auto& c : cases) {
    // Cases without a usable gpus array expect an empty list, not a failure; this includes output
    // the reader turns into null. The "GPUS" row shows the key is matched with its letter case.
    EXPECT_EQ(parse_gpus(read_hardware_output(c.output), c.applied_gpu, c.applied_renderer), c.expected) << c.what;
  }
}

// The rows show vendor 10de adapters are always discrete and vendor 1af4 never is, whatever the
// name. Vendor 8086 device 56A0 is discrete under both of its names in any letter case. Each
// device id of vendors 1002 and 1022 keeps one answer however it is named.
TEST(ParseGpus, DiscreteByVendorAndName) {
  struct Case {
    const char* pnp;
    const char* name;  // JSON
    bool discrete;
  } cases[] = {
      {"VEN_10DE&DEV_1F99", "null", true},
      {"VEN_10DE&DEV_1F99", R"("NVIDIA T1000")", true},
      {"VEN_8086&DEV_56A0", R"("Intel(R) Arc(TM) A770 Graphics")", true},
      {"VEN_8086&DEV_56A0", R"("INTEL ARC A380")", true},
      {"VEN_8086&DEV_46A6", R"("Intel(R) Iris(R) Xe Graphics")", false},
      {"VEN_8086&DEV_46A6", "null", false},
      {"VEN_1002&DEV_1638", R"("AMD Radeon(TM) Graphics")", false},
      {"VEN_1002&DEV_1638", R"("AMD Radeon(TM) Graphics RX")", false},
      {"VEN_1022&DEV_1638", R"("AMD Radeon Graphics")", false},
      {"VEN_1002&DEV_15DD", R"("AMD Radeon(TM) Vega 8 Graphics")", false},
      {"VEN_1002&DEV_15DD", R"("Radeon Vega Mobile")", false},
      {"VEN_1002&DEV_687F", R"("Radeon RX Vega 56")", true},
      {"VEN_1002&DEV_73BF", R"("AMD Radeon RX 6800 XT")", true},
      {"VEN_1022&DEV_73BF", R"("AMD Radeon Pro W6800")", true},
      {"VEN_1002&DEV_73BF", "null", true},
      {"VEN_1002&DEV_73BF", R"("")", true},
      {"VEN_1AF4&DEV_1050", R"("Virtio GPU RTX")", false},
  };
  for (const auto& c : cases) {
    const auto facts = nlohmann::json::parse(std::string(R"({"gpus":[{"Name":)") + c.name +
                                             R"(,"PNPDeviceID":"PCI\\)" + c.pnp + R"("}]})");
    // One adapter, no applied gpu and renderer auto give exactly one record, so the size check
    // also shows no row was dropped.
    const auto gpus = parse_gpus(facts, "", "auto");
    ASSERT_EQ(gpus.size(), 1u) << c.pnp << " " << c.name;
    EXPECT_EQ(gpus[0].discrete, c.discrete) << c.pnp << " " << c.name;
  }
}

TEST(ParseGpus, WrittenWithSortedKeys) {
  const auto facts = read_hardware_output(answer("[" + adapter(R"("NVIDIA GeForce RTX 3070")", NV) + "]"));
  const nlohmann::json gpus = parse_gpus(facts, "", "auto");
  // Worked numbers: deviceId 9348 is 0x2484 and vendorId 4318 is 0x10de. The keys come out sorted
  // alphabetically.
  EXPECT_EQ(gpus.dump(), R"([{"active":true,"deviceId":9348,"discrete":true,"id":"10de:2484",)"
                         R"("name":"NVIDIA GeForce RTX 3070","vendor":"NVIDIA","vendorId":4318}])");
}

TEST(HardwareOutput, OneJsonValueThenWhiteSpace) {
  struct Case {
    std::string out;
    nlohmann::json expected;
  } cases[] = {
      {"{\"cpu\":\"A\\u0026B\",\"mem\":1}\r\n", {{"cpu", "A&B"}, {"mem", 1}}},
      {" \t\n{\"mem\":null} \r\n\t ", {{"mem", nullptr}}},
      {"7", 7},
      {"", nullptr},
      {"\r\n", nullptr},
      {"{\"mem\":1} x", nullptr},
      {"{\"mem\":1}{}", nullptr},
      {"{\"mem\":1}\f", nullptr},
      {"{\"mem\":1}\0"s, nullptr},
      {"\xEF\xBB\xBF{\"mem\":1}", nullptr},
      {"{\"cpu\":\"\xE9\"}", nullptr},
      {"{\"cpu\":\"Caf\xC3\xA9\"}", {{"cpu", "Caf\xC3\xA9"}}},
      {"{\"cpu\":", nullptr},
      {"Get-CimInstance : Invalid class", nullptr},
  };
  // Exactly one JSON value, surrounded only by spaces, tabs, CR and LF, is accepted. Any of these
  // gives null: text after the value, a form feed, a NUL, bytes before the opening brace, invalid
  // UTF-8, truncated text or empty output.
  for (const auto& c : cases) EXPECT_EQ(read_hardware_output(c.out), c.expected) << c.out;
}

TEST(HardwareQuery, RunsPowerShellHiddenAndReadsItsOutput) {
  struct Call {
    std::string program;
    std::vector<std::string> args;
    std::uint32_t flags;
  };
  std::vector<Call> calls;
  // Each runner copies its canned result and records every call into the shared vector, so one
  // list covers all three queries below.
  const auto runner = [&](std::expected<sys::ProcessResult, std::string> result) -> ProcessRunner {
    return [&calls, result](std::string_view p, const std::vector<std::string>& a, std::uint32_t f) {
      calls.push_back({std::string(p), a, f});
      return result;
    };
  };
  // The exit status and the error output play no part.
  EXPECT_EQ(query_hardware(runner(sys::ProcessResult{1, "{\"mem\":2}\r\n", "warning"})), nlohmann::json({{"mem", 2}}));
  // A failed start gives null. So does empty output, even when the error stream holds JSON.
  EXPECT_EQ(query_hardware(runner(std::unexpected(std::string("No such file or directory")))), nullptr);
  EXPECT_EQ(query_hardware(runner(sys::ProcessResult{0, "", "{\"mem\":2}"})), nullptr);
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& call : calls) {
    EXPECT_EQ(call.program, "powershell");
    EXPECT_EQ(call.flags, 0x08000000u);
    ASSERT_EQ(call.args.size(), 4u);
    // Only the length of the fourth argument is pinned, so any edit to it fails here.
    EXPECT_EQ(call.args[3].size(), 271u);
  }
}

}  // namespace
}  // namespace fenu::perf
