/*
 * Windows-only checks of the pieces behind the device label. utf8_lower is checked for
 * lower-casing beyond ASCII, and reg_query_value for reading values through the system's reg
 * program. device_label is checked to end with the generation derived from this system's build
 * number. The registry test writes its own values with "reg add" first, reads them back, then
 * deletes its key.
 */
#include <gtest/gtest.h>

#include "main/device_label.hpp"
#include "sys/process.hpp"
#include "sys/utf8.hpp"

namespace fenu {
namespace {

TEST(WindowsUtf8Lower, LowerCasesAllOfUnicode) {
  struct Case {
    std::string in, expected;
  } cases[] = {
      {"ASCII Text 123", "ascii text 123"},
      {"\xC3\x80\xC3\x89\xC3\x8E\xC3\x96\xC3\x9C", "\xC3\xA0\xC3\xA9\xC3\xAE\xC3\xB6\xC3\xBC"},  // ÀÉÎÖÜ
      {"\xD0\x9F\xD0\xA0\xD0\x98", "\xD0\xBF\xD1\x80\xD0\xB8"},                              // ПРИ
      {"\xC4\xB0", "i\xCC\x87"},                                                              // İ
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},              // ΟΔΟΣ
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},                                              // ΣΑ
  };
  for (const auto& c : cases) EXPECT_EQ(sys::utf8_lower(c.in), c.expected) << c.in;
}

// The query output of the system's own reg.exe, read back through the runner.
TEST(WindowsRegQuery, ReadsWhatRegExeWrote) {
  // The key lies under the current user, so writing it needs no elevated rights.
  const std::string key = "HKCU\\Software\\FenuLabelTest";
  struct Case {
    std::string name, data;
  } cases[] = {
      {"SystemFamily", "Gaming  Series"},
      {"SystemVersion", ""},
  };
  for (const auto& c : cases) {
    auto added = sys::run_and_wait("reg", {"add", key, "/v", c.name, "/t", "REG_SZ", "/d", c.data, "/f"},
                                   sys::CREATE_NO_WINDOW_FLAG);
    ASSERT_TRUE(added) << added.error();
    ASSERT_EQ(added->exit_code, 0) << added->err;
  }
  const auto reg = system_reg_runner();
  EXPECT_EQ(reg_query_value(reg, key, "SystemFamily"), "Gaming  Series");
  EXPECT_EQ(reg_query_value(reg, key, "SystemVersion"), "");
  // A value that does not exist reads as nullopt, distinct from the empty string above.
  EXPECT_EQ(reg_query_value(reg, key, "SystemManufacturer"), std::nullopt);
  (void)sys::run_and_wait("reg", {"delete", key, "/f"}, sys::CREATE_NO_WINDOW_FLAG);
}

TEST(WindowsDeviceLabel, EndsWithTheGenerationOfThisSystem) {
  const auto build = reg_query_value(system_reg_runner(), "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                                     "CurrentBuildNumber");
  ASSERT_TRUE(build.has_value());
  // The label is either the generation alone or ends with it after the separator.
  const std::string generation = windows_generation(build);
  const std::string label = device_label();
  EXPECT_TRUE(label == generation || label.ends_with(" \xC2\xB7 " + generation)) << label;
}

}  // namespace
}  // namespace fenu
