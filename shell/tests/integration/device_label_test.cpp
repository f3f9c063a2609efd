// The device label through the real process runner: a canned reg on a private search path, no reg at all,
// and this host's own reg.
#include <gtest/gtest.h>

#include <filesystem>

#include "main/device_label.hpp"
#include "main/dispatcher.hpp"
#include "sys/process.hpp"
#include "test_support.hpp"

namespace fenu {
namespace {

namespace fs = std::filesystem;

// The registry keys as they appear in the fake reg's calls file and in its canned output. The
// build-number answer in ValuesPresent names the long HKEY_LOCAL_MACHINE form instead, and the
// label still comes out right.
const std::string kBios = "HKLM\\HARDWARE\\DESCRIPTION\\System\\BIOS";
const std::string kCurrentVersion = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// Keeps the one answer the dispatcher gives. `result` stays empty until `answer` runs, so an
// unanswered request is visible as `has_value() == false`.
struct Captured : host::Responder::Sink {
  std::optional<std::pair<bool, host::Json>> result;
  void answer(bool ok, host::Json v) override { result = std::pair(ok, std::move(v)); }
};

// Calls the command as the page does, through the dispatcher.
host::Json call_device_label() {
  // The sink is shared so that the responder inside the request can hold it. On no answer the
  // function returns a null Json, so the label comparisons fail instead of the test crashing.
  auto sink = std::make_shared<Captured>();
  host::InvokeRequest req;
  req.cmd = "device_label";
  req.payload.value = host::Json::object();
  req.responder = host::Responder(sink);
  EXPECT_TRUE(invoke_handler(req));
  EXPECT_TRUE(sink->result.has_value());
  if (!sink->result) return nullptr;
  EXPECT_TRUE(sink->result->first) << sink->result->second.dump();
  return sink->result->second;
}

// Builds text in the layout of a reg query: a blank line, the key, the indented name, type and
// data, then a blank line. For example, ("…BIOS", "SystemFamily", "MAG B550") gives "\r\n…BIOS\r\n
// SystemFamily    REG_SZ    MAG B550\r\n\r\n".
std::string query_output(const std::string& key, const std::string& name, const std::string& data) {
  return "\r\n" + key + "\r\n    " + name + "    REG_SZ    " + data + "\r\n\r\n";
}

// PATH holds only `bin_`, so a test finds `reg` only after it links one there. FENU_FAKE_REG
// points the fake at `answers_`, where it reads its answers and appends to `calls`.
class DeviceLabelCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("PATH", bin_.path().string());
    env_.set("FENU_FAKE_REG", answers_.path().string());
    sys::set_process_observer([this](const sys::ProcessCall& c) { seen_.push_back(c); });
  }
  // The observer captures `this`, so it must be cleared before the fixture goes away.
  void TearDown() override { sys::set_process_observer(nullptr); }
  void use_fake_reg() { fs::create_symlink(fs::path(FENU_FIXTURE_DIR) / "fake_reg", bin_.path() / "reg"); }
  // Writes `<name>.out`, `<name>.exit` and, only if given, `<name>.err`. A value with no files
  // written is one the label treats as absent; AValueMissing relies on this.
  void answer(const std::string& name, const std::string& out, int status = 0, const std::string& err = "") {
    test::write(answers_.path() / (name + ".out"), out);
    test::write(answers_.path() / (name + ".exit"), std::to_string(status));
    if (!err.empty()) test::write(answers_.path() / (name + ".err"), err);
  }
  std::string calls() const { return test::read(answers_.path() / "calls"); }

  test::TempDir bin_, answers_;
  // The guard restores all five variables after each test, including the ones only
  // WithThisHostsReg changes.
  test::EnvGuard env_{{"PATH", "FENU_FAKE_REG", "FENU_COMPAT_DMI_DIR", "HOME", "XDG_CONFIG_HOME"}};
  std::vector<sys::ProcessCall> seen_;
};

// The order the command queries in: the build number first, then the four BIOS values. The calls
// file holds one `|`-joined line per run.
const std::string kFiveCalls = "query|" + kCurrentVersion + "|/v|CurrentBuildNumber\n" +  //
                               "query|" + kBios + "|/v|SystemManufacturer\n" +              //
                               "query|" + kBios + "|/v|SystemProductName\n" +               //
                               "query|" + kBios + "|/v|SystemVersion\n" +                   //
                               "query|" + kBios + "|/v|SystemFamily\n";

TEST_F(DeviceLabelCommand, ValuesPresent) {
  use_fake_reg();
  answer("CurrentBuildNumber", query_output("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                                            "CurrentBuildNumber", "22631"));
  answer("SystemManufacturer", query_output(kBios, "SystemManufacturer", "LENOVO"));
  answer("SystemProductName", query_output(kBios, "SystemProductName", "20XW0055GE"));
  answer("SystemVersion", query_output(kBios, "SystemVersion", "ThinkPad X1 Carbon Gen 9"));
  answer("SystemFamily", query_output(kBios, "SystemFamily", "ThinkPad X1"));
  // When SystemVersion is present, the label uses it after the vendor; family and product name are
  // left out. With a build number answered, the label ends in "Windows 11".
  EXPECT_EQ(call_device_label(), "Lenovo ThinkPad X1 Carbon Gen 9 \xC2\xB7 Windows 11");
  EXPECT_EQ(calls(), kFiveCalls);
  ASSERT_EQ(seen_.size(), 5u);
  for (const auto& c : seen_) {
    EXPECT_EQ(c.program, "reg");
    EXPECT_EQ(c.flags, sys::CREATE_NO_WINDOW_FLAG);
    EXPECT_FALSE(c.detached);
  }
  // Nothing is kept: the next call reads anew.
  answer("SystemVersion", query_output(kBios, "SystemVersion", "ThinkPad T14 Gen 3"));
  // Only SystemVersion changed, yet the label follows it, and the calls file doubles. Each call
  // runs all five queries again.
  EXPECT_EQ(call_device_label(), "Lenovo ThinkPad T14 Gen 3 \xC2\xB7 Windows 11");
  EXPECT_EQ(calls(), kFiveCalls + kFiveCalls);
}

TEST_F(DeviceLabelCommand, AValueMissing) {
  use_fake_reg();
  answer("SystemManufacturer", query_output(kBios, "SystemManufacturer", "Dell Inc."));
  answer("SystemProductName", query_output(kBios, "SystemProductName", "X570"));
  answer("SystemFamily", query_output(kBios, "SystemFamily", "Gaming Series"));
  // With SystemVersion unanswered, SystemFamily takes its place and the product name "X570" still
  // stays out. With no build number, the label falls back to "Windows 10".
  EXPECT_EQ(call_device_label(), "Dell Gaming Series \xC2\xB7 Windows 10");
  EXPECT_EQ(calls(), kFiveCalls);
}

TEST_F(DeviceLabelCommand, RegMissingEntirely) {
  // No `reg` is on PATH at all, so only the fallback system name remains.
  EXPECT_EQ(call_device_label(), "Windows 10");
  EXPECT_EQ(seen_.size(), 5u);  // every value is still tried
}

// A nonzero exit status or text on stderr does not discard what stdout held. SystemVersion's
// stdout is only an error line with no value row, so the family is used.
TEST_F(DeviceLabelCommand, RegEndingWithAFailureStatusStillCounts) {
  use_fake_reg();
  answer("SystemManufacturer", query_output(kBios, "SystemManufacturer", "Micro-Star International Co., Ltd."), 1,
         "ERROR: something\r\n");
  answer("SystemProductName", query_output(kBios, "SystemProductName", "MS-7C91"), 5);
  answer("SystemVersion", "ERROR: The system was unable to find the specified registry key or value.\r\n", 1);
  answer("SystemFamily", query_output(kBios, "SystemFamily", "MAG B550"), 255);
  EXPECT_EQ(call_device_label(), "MSI MAG B550 \xC2\xB7 Windows 10");
}

TEST_F(DeviceLabelCommand, WithThisHostsReg) {
  // The compat `reg` reads firmware strings from the folder named by FENU_COMPAT_DMI_DIR, not from
  // the registry.
  fs::create_symlink(fs::path(FENU_COMPAT_DIR) / "reg", bin_.path() / "reg");
  test::TempDir home, dmi;
  env_.set("HOME", home.path().string());
  env_.set("XDG_CONFIG_HOME", std::nullopt);
  env_.set("FENU_COMPAT_DMI_DIR", dmi.path().string());
  // An empty DMI folder yields the bare system name.
  EXPECT_EQ(call_device_label(), "Windows 10");
  test::write(dmi.path() / "sys_vendor", "Dell Inc.\n");
  test::write(dmi.path() / "product_name", "Inspiron 15 3511\n");
  // A product_version of just a newline counts as missing, so "Inspiron" from product_family fills
  // in.
  test::write(dmi.path() / "product_version", "\n");
  test::write(dmi.path() / "product_family", "Inspiron\n");
  EXPECT_EQ(call_device_label(), "Dell Inspiron 15 3511 \xC2\xB7 Windows 10");
  // product_family still says "Inspiron" from before; the non-empty product_version wins over it.
  test::write(dmi.path() / "sys_vendor", "LENOVO\n");
  test::write(dmi.path() / "product_name", "20XW0055GE\n");
  test::write(dmi.path() / "product_version", "ThinkPad X1 Carbon Gen 9\n");
  EXPECT_EQ(call_device_label(), "Lenovo ThinkPad X1 Carbon Gen 9 \xC2\xB7 Windows 10");
  // With the machine's own firmware strings, whatever they are; this system has no Windows build number.
  env_.set("FENU_COMPAT_DMI_DIR", std::nullopt);
  // With the variable unset, the real firmware is read, so only the label's ending can be checked.
  const std::string label = call_device_label();
  EXPECT_TRUE(label == "Windows 10" || label.ends_with(" \xC2\xB7 Windows 10")) << label;
}

}  // namespace
}  // namespace fenu
