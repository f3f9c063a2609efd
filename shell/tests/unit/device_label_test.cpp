/*
 * Tests the steps that turn registry values into a short device label: reading one value out of
 * the text reg query prints, cleaning firmware strings, splitting a vendor name into words,
 * picking the Windows generation from the build number, composing the label, and lowercasing
 * UTF-8. Every runner here is a lambda that returns prepared output, so no process is started and
 * the arguments each query used can be recorded. The last label test runs device_label twice to
 * show that the five queries are made anew on every call and not remembered.
 */
#include <gtest/gtest.h>

#include <map>

#include "main/device_label.hpp"
#include "sys/utf8.hpp"

namespace fenu {
namespace {

using Opt = std::optional<std::string>;

// A reg runner that answers every query with the same captured output (or cannot start).
RegRunner canned(std::optional<std::string> out, int status = 0) {
  // The lambda copies out and status, so it stays valid after canned returns; it ignores its
  // arguments, and an absent output stands for a runner that could not start, reported as an error
  // string.
  return [out, status](const std::vector<std::string>&) -> std::expected<sys::ProcessResult, std::string> {
    if (!out) return std::unexpected(std::string("No such file or directory"));
    return sys::ProcessResult{status, *out, ""};
  };
}

// Bytes that are not valid UTF-8 are replaced with U+FFFD, one per bad sequence, as the invalid
// case shows.
TEST(RegQueryValue, ReadsTheTextOfTheFirstQualifyingLine) {
  // head imitates the blank line and key path that reg prints above the values, which the parser
  // must pass over.
  const std::string head = "\r\nHKEY_LOCAL_MACHINE\\HARDWARE\\DESCRIPTION\\System\\BIOS\r\n";
  struct Case {
    std::string what, name;
    Opt out;
    Opt expected;
  } cases[] = {
      {"present", "SystemManufacturer", head + "    SystemManufacturer    REG_SZ    LENOVO\r\n\r\n", "LENOVO"},
      {"line feeds only", "SystemManufacturer",
       "\nHKEY_LOCAL_MACHINE\\HARDWARE\\DESCRIPTION\\System\\BIOS\n    SystemManufacturer    REG_SZ    Dell Inc.\n\n",
       "Dell Inc."},
      {"no final break", "SystemFamily", "    SystemFamily    REG_SZ    ThinkPad X1", "ThinkPad X1"},
      {"tabs around", "SystemFamily", "\tSystemFamily\tREG_SZ\tYoga \t\r\n", "Yoga"},
      {"inner spaces kept", "SystemProductName", head + "    SystemProductName    REG_SZ    Inspiron  15   3511  \r\n",
       "Inspiron  15   3511"},
      {"empty after the type", "SystemVersion", head + "    SystemVersion    REG_SZ\r\n\r\n", ""},
      {"only spaces after the type", "SystemVersion", head + "    SystemVersion    REG_SZ        \r\n", ""},
      {"two types in a line", "SystemFamily", head + "    SystemFamily    REG_SZ    Gaming REG_SZ Series\r\n", "Gaming"},
      {"type text at the data's end", "SystemFamily", "SystemFamily REG_SZ A REG_SZ", "A"},
      {"the name as a prefix of another name", "SystemVersion",
       head + "    SystemVersionEx    REG_SZ    first\r\n    SystemVersion    REG_SZ    second\r\n", "first"},
      {"another name first", "SystemVersion",
       head + "    SystemFamily    REG_SZ    other\r\n    SystemVersion    REG_SZ    1.0\r\n", "1.0"},
      {"a line of the name without the type is passed over", "CurrentBuildNumber",
       "    CurrentBuildNumber    REG_DWORD    0x585a\r\n    CurrentBuildNumber    REG_SZ    22631\r\n", "22631"},
      {"names compare with their letter case", "SystemManufacturer", head + "    systemmanufacturer    REG_SZ    x\r\n",
       std::nullopt},
      {"a carriage return inside a line stays", "SystemFamily", "SystemFamily REG_SZ a\rb\r\n", "a\rb"},
      {"invalid UTF-8", "SystemProductName", head + "    SystemProductName    REG_SZ    Caf\xE9 \xF0\x9F\x98\r\n",
       "Caf\xEF\xBF\xBD \xEF\xBF\xBD"},
      {"no qualifying line", "SystemFamily", head + "\r\n", std::nullopt},
      {"nothing written", "SystemFamily", "", std::nullopt},
      {"reg cannot be started", "SystemFamily", std::nullopt, std::nullopt},
  };
  // Only the ends are trimmed: tabs and spaces around the value go, while inner runs of spaces and
  // a carriage return inside the line stay, and text after a second type word is dropped. A line
  // whose name only begins with the queried name is still taken, and the first line that carries
  // REG_SZ wins.
  for (const auto& c : cases)
    EXPECT_EQ(reg_query_value(canned(c.out), "HKLM\\HARDWARE\\DESCRIPTION\\System\\BIOS", c.name), c.expected) << c.what;
  // The exit status is not looked at.
  EXPECT_EQ(reg_query_value(canned("SystemFamily REG_SZ Box\r\n", 1), "K", "SystemFamily"), "Box");
}

// Nul bytes and Unicode spaces such as no-break and em space are trimmed from both ends only, so
// an inner nul survives; after trimming, a value that equals a placeholder, compared without
// letter case, becomes absent, while near misses such as a missing final dot or an added letter
// are kept.
TEST(CleanBiosValue, TrimsAndDropsPlaceholders) {
  struct Case {
    Opt in, expected;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"  \t ", std::nullopt},
      {std::string("\0\0", 2), std::nullopt},
      {std::string(" \0 \0 ", 5), std::nullopt},
      {std::string(" \0Dell Inc.\0\0\n", 14), "Dell Inc."},
      {std::string("\0 a b \0", 7), "a b"},
      {std::string("a\0", 2), "a"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"\xC2\xA0" "Acme\xE2\x80\x83", "Acme"},
      {"To Be Filled By O.E.M.", std::nullopt},
      {"DEFAULT STRING", std::nullopt},
      {"  default string  ", std::nullopt},
      {"System Product Name", std::nullopt},
      {"system version", std::nullopt},
      {"System manufacturer", std::nullopt},
      {"Not Applicable", std::nullopt},
      {"Not Specified", std::nullopt},
      {"None", std::nullopt},
      {"N/A", std::nullopt},
      {"O.E.M.", std::nullopt},
      {"O.E.M", "O.E.M"},
      {"Default Strings", "Default Strings"},
      {"NoneSuch", "NoneSuch"},
      {"ThinkPad X1", "ThinkPad X1"},
  };
  // value_or gives the absent input a readable name in the failure message.
  for (const auto& c : cases) EXPECT_EQ(clean_bios_value(c.in), c.expected) << c.in.value_or("<absent>");
}

// Words are split at whitespace, including a no-break space, and at commas. A word equal to a
// company suffix, with or without a dot and in any case, is dropped, while dots inside or around
// other words stay and a word of only dots goes.
TEST(VendorWords, DropsCompanySuffixesAndKeepsTheRest) {
  using Words = std::vector<std::string>;
  struct Case {
    std::string in;
    Words expected;
  } cases[] = {
      {"Acme Computer Co., Ltd.", {"Acme"}},
      {"Computer Inc.", {}},
      {"INC CO LTD CORP CORPORATION COMPUTER COMPANY LIMITED", {}},
      {"Foo.Bar Inc", {"Foo.Bar"}},
      {"..Acme.., Corp.", {"..Acme.."}},
      {"Big\tSoft\xC2\xA0" "Corporation,,Labs", {"Big", "Soft", "Labs"}},
      {"Incorporated Things", {"Incorporated", "Things"}},
      {"...", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(vendor_words(c.in), c.expected) << c.in;
}

// The build must be all decimal digits with at most one leading plus and must fit an unsigned
// 32-bit number; 22000 through 4294967295 give Windows 11, and anything absent, malformed or
// larger falls back to Windows 10.
TEST(WindowsGeneration, ElevenFromBuild22000AsAnUnsigned32BitNumber) {
  struct Case {
    Opt build;
    std::string expected;
  } cases[] = {
      {std::nullopt, "Windows 10"},  {"21999", "Windows 10"},      {"22000", "Windows 11"},
      {"+22631", "Windows 11"},      {"0022000", "Windows 11"},    {"4294967295", "Windows 11"},
      {"4294967296", "Windows 10"},  {"99999999999", "Windows 10"}, {"", "Windows 10"},
      {"+", "Windows 10"},           {"++22000", "Windows 10"},    {"-22000", "Windows 10"},
      {" 22000", "Windows 10"},      {"22000 ", "Windows 10"},     {"22000a", "Windows 10"},
      {"22_000", "Windows 10"},      {"19045", "Windows 10"},
  };
  for (const auto& c : cases) EXPECT_EQ(windows_generation(c.build), c.expected) << c.build.value_or("<absent>");
}

TEST(DeviceLabel, BuildsTheLabelFromTheFirmwareValues) {
  // 75 bytes of M plus the three-character separator reach 78 characters, so only two letters of
  // the generation fit under the 80-character limit.
  const std::string long_model(75, 'M');
  std::string wide_model;
  // 85 two-byte characters exceed the limit on their own: the label is cut to 80 characters, which
  // is 160 bytes, with no separator left.
  for (int i = 0; i < 85; ++i) wide_model += "\xC3\xA9";  // é
  std::string wide_79;
  // 79 characters plus the separator's space make exactly 80, so the middle dot is cut off.
  for (int i = 0; i < 79; ++i) wide_79 += "\xC3\xA9";
  struct Case {
    std::string what;
    Opt build;
    FirmwareValues fw;
    std::string expected;
  } cases[] = {
      {"nothing readable", std::nullopt, {}, "Windows 10"},
      {"only the build", "22631", {}, "Windows 11"},
      {"Micro-Star", "22631", {"Micro-Star International Co., Ltd.", "MAG B550 TOMAHAWK (MS-7C91)", "2.0", {}},
       "MSI MAG B550 TOMAHAWK (MS-7C91) \xC2\xB7 Windows 11"},
      {"Hewlett-Packard, model starts with the vendor", {}, {"Hewlett-Packard", "HP Compaq 8200 Elite SFF PC", {}, {}},
       "HP Compaq 8200 Elite SFF PC \xC2\xB7 Windows 10"},
      {"HP Inc.", "22000", {"HP Inc.", "HP Laptop 15s-fq2xxx", "Type1ProductConfigId", {}},
       "HP Laptop 15s-fq2xxx \xC2\xB7 Windows 11"},
      {"Acme Computer Co., Ltd.", {}, {"Acme Computer Co., Ltd.", "Rocket 3000", {}, {}},
       "Acme Rocket 3000 \xC2\xB7 Windows 10"},
      {"a vendor of words as the model's start", {}, {"Acme Computer Co., Ltd.", "ACME Rocket", {}, {}},
       "ACME Rocket \xC2\xB7 Windows 10"},
      {"non-ASCII vendor as the model's start", {}, {"\xC3\x9CNITED Works", "\xC3\xBCnited works Box", {}, {}},
       "\xC3\xBCnited works Box \xC2\xB7 Windows 10"},
      {"Computer Inc.: no vendor", {}, {"Computer Inc.", "Box 1", {}, {}}, "Box 1 \xC2\xB7 Windows 10"},
      {"Lenovo with a model code", "22000", {"LENOVO", "20XW0055GE", "ThinkPad X1 Carbon Gen 9", "ThinkPad X1"},
       "Lenovo ThinkPad X1 Carbon Gen 9 \xC2\xB7 Windows 11"},
      {"Lenovo takes the version over any product", {}, {"LENOVO", "Some Name", "IdeaPad 5", {}},
       "Lenovo IdeaPad 5 \xC2\xB7 Windows 10"},
      {"Lenovo without version and family", {}, {"LENOVO", "20XW0055GE", "Not Specified", {}},
       "Lenovo 20XW0055GE \xC2\xB7 Windows 10"},
      {"Dell: a product with spaces stays", {}, {"Dell Inc.", "Inspiron 15 3511", "1.0.0", {}},
       "Dell Inspiron 15 3511 \xC2\xB7 Windows 10"},
      {"model code of 12 bytes", {}, {"Dell Inc.", "ABCDEFGHIJ12", "Latitude", {}}, "Dell Latitude \xC2\xB7 Windows 10"},
      {"13 bytes is no model code", {}, {"Dell Inc.", "ABCDEFGHIJK12", "Latitude", {}},
       "Dell ABCDEFGHIJK12 \xC2\xB7 Windows 10"},
      {"no digit is no model code", {}, {"Dell Inc.", "Optiplex", "Latitude", {}}, "Dell Optiplex \xC2\xB7 Windows 10"},
      {"X570 with Default String and Gaming Series", {},
       {"To Be Filled By O.E.M.", "X570", "Default String", "Gaming Series"}, "Gaming Series \xC2\xB7 Windows 10"},
      {"the family when the version is absent", {}, {"Dell Inc.", "X570", {}, "Gaming Series"},
       "Dell Gaming Series \xC2\xB7 Windows 10"},
      {"the version before the family", {}, {{}, "X570", "Rev 1", "Gaming Series"}, "Rev 1 \xC2\xB7 Windows 10"},
      {"only a vendor", "22631", {"ASUSTeK COMPUTER INC.", {}, {}, {}}, "ASUS \xC2\xB7 Windows 11"},
      {"only placeholders", {}, {"System manufacturer", "System Product Name", "System Version", "Default string"},
       "Windows 10"},
      {"vendor table order: the first needle wins", {}, {"Samsung by Dell", {}, {}, {}}, "Dell \xC2\xB7 Windows 10"},
      {"75 characters are cut inside the generation", {}, {{}, long_model, {}, {}}, long_model + " \xC2\xB7 Wi"},
      {"non-ASCII cut after the 80th character", {}, {{}, wide_model, {}, {}}, wide_model.substr(0, 160)},
      {"the cut keeps the separator's space", {}, {{}, wide_79, {}, {}}, wide_79 + " "},
  };
  // The cases show the vendor replaced by a short form from a table searched in order, the vendor
  // dropped when the model already starts with its words in any letter case, a product that looks
  // like a model code (at most 12 bytes with a digit) giving way to the version or else the
  // family, and placeholders ignored.
  for (const auto& c : cases) {
    const std::string answer = compose_device_label(c.build, c.fw);
    EXPECT_EQ(answer, c.expected) << c.what;
    // utf8_length counts characters, not bytes, so this bound holds for the multi-byte cases too.
    EXPECT_LE(sys::utf8_length(answer), 80u) << c.what;
  }
}

TEST(DeviceLabel, QueriesTheFiveValuesInOrderEveryCall) {
  std::vector<std::vector<std::string>> calls;
  const std::map<std::string, std::string> values = {
      {"CurrentBuildNumber", "22631"},
      {"SystemManufacturer", "LENOVO"},
      {"SystemProductName", "20XW0055GE"},
      {"SystemFamily", "ThinkPad X1 Carbon Gen 9"},
  };
  // args.at(3) is the value name, after query, the key path and /v; a name missing from the map
  // gets exit status 1 and an error text, as SystemVersion does here.
  RegRunner reg = [&](const std::vector<std::string>& args) -> std::expected<sys::ProcessResult, std::string> {
    calls.push_back(args);
    const auto it = values.find(args.at(3));
    if (it == values.end()) return sys::ProcessResult{1, "", "ERROR: not found\r\n"};
    // The output copies reg's layout, with the key path from args.at(1) as its header, so
    // reg_query_value parses it as real output.
    return sys::ProcessResult{0, "\r\n" + args.at(1) + "\r\n    " + it->first + "    REG_SZ    " + it->second + "\r\n\r\n", ""};
  };
  // Two rounds, with calls cleared between them, show that the five queries repeat on each call;
  // with SystemVersion absent and the product a model code, the family supplies the model name.
  for (int round = 0; round < 2; ++round) {
    calls.clear();
    EXPECT_EQ(device_label(reg), "Lenovo ThinkPad X1 Carbon Gen 9 \xC2\xB7 Windows 11");
    const std::string cv = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
    const std::string bios = "HKLM\\HARDWARE\\DESCRIPTION\\System\\BIOS";
    EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{
                         {"query", cv, "/v", "CurrentBuildNumber"},
                         {"query", bios, "/v", "SystemManufacturer"},
                         {"query", bios, "/v", "SystemProductName"},
                         {"query", bios, "/v", "SystemVersion"},
                         {"query", bios, "/v", "SystemFamily"},
                     }));
  }
}

TEST(Utf8Lower, LowerCasesAllOfUnicode) {
  struct Case {
    std::string in, expected;
  } cases[] = {
      {"ASCII Text 123", "ascii text 123"},
      {"\xC3\x80\xC3\x89\xC3\x8E\xC3\x96\xC3\x9C", "\xC3\xA0\xC3\xA9\xC3\xAE\xC3\xB6\xC3\xBC"},  // ÀÉÎÖÜ
      {"\xD0\x9F\xD0\xA0\xD0\x98", "\xD0\xBF\xD1\x80\xD0\xB8"},                              // ПРИ
      {"\xC4\xB0", "i\xCC\x87"},                                                              // İ: two characters
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},              // ΟΔΟΣ: final sigma
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},                                              // ΣΑ
      {"\xCE\xA3", "\xCF\x83"},                                                              // Σ alone
      {"\xE2\x84\xAA", "k"},                                                                 // KELVIN SIGN
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                                              // DESERET
      {"\xC2\xB7 \xE6\x97\xA5", "\xC2\xB7 \xE6\x97\xA5"},
  };
  for (const auto& c : cases) EXPECT_EQ(sys::utf8_lower(c.in), c.expected) << c.in;
}

}  // namespace
}  // namespace fenu
