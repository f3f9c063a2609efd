/*
 * Tests for staging a downloaded update. update_stage takes the response headers, the payload and
 * a folder resolver, and answers either the staged installer's path or an error text.
 * version_header picks the version out of the headers, and lies_directly_in decides whether a path
 * sits directly in a folder. The cases fix the order of the checks: version, payload kind, size,
 * first two bytes, and only then the resolver. So a rejected download never creates the folder and
 * never even asks for it.
 */
#include <gtest/gtest.h>

#include <optional>

#include "main/update.hpp"
#include "test_support.hpp"

namespace fenu {
namespace {

namespace fs = std::filesystem;

// Builds a raw body of `size` bytes, all 0x90 except the first two, which default to 'M','Z'. The
// size guards let bodies of 0 and 1 bytes be built without writing past the end; size 1 holds only
// `first`.
host::Payload raw_installer(std::size_t size, char first = 'M', char second = 'Z') {
  host::RawBody body(size, 0x90);
  if (size > 0) body[0] = static_cast<std::uint8_t>(first);
  if (size > 1) body[1] = static_cast<std::uint8_t>(second);
  return host::Payload{std::move(body)};
}

host::Headers version_headers(std::optional<std::string> version) {
  // With no version the list still holds a content type, so the case tests a missing version
  // header rather than an empty header list.
  if (!version) return {{"content-type", "application/octet-stream"}};
  return {{"content-type", "application/octet-stream"}, {"x-version", *version}};
}

// The name must match exactly but regardless of case, so "x-versions" and "version" give "". The
// value comes back unchanged when every byte is a tab or lies between space and '~'. DEL, a
// newline, any byte above 0x7F or an embedded NUL empties it.
TEST(UpdateVersionHeader, IsFoundWithoutRegardToCaseAndEmptiedByBytesOutsideVisibleAscii) {
  struct Case {
    host::Headers headers;
    std::string expected;
  } cases[] = {
      {{{"x-version", "1.2.3"}}, "1.2.3"},
      {{{"X-Version", "1.2.3"}}, "1.2.3"},
      {{{"X-VERSION", "4.5"}}, "4.5"},
      {{{"x-versions", "1.2"}}, ""},
      {{{"version", "1.2"}}, ""},
      {{}, ""},
      {{{"x-version", "1.2\t3"}}, "1.2\t3"},
      {{{"x-version", "1.2 3"}}, "1.2 3"},
      {{{"x-version", "1.2~"}}, "1.2~"},
      {{{"x-version", "1.2\x7f"}}, ""},
      {{{"x-version", "1.2\n"}}, ""},
      {{{"x-version", "1.2\xc3\xa9"}}, ""},
      {{{"x-version", std::string("1.2\0", 4)}}, ""},
  };
  for (const auto& c : cases) {
    const std::string shown = c.headers.empty() ? "<none>" : c.headers[0].name + ": " + c.headers[0].value;
    EXPECT_EQ(version_header(c.headers), c.expected) << shown;
  }
}

// Only ASCII digits count, so the Arabic-Indic digit is refused. The groups must be joined by
// single dots, with no empty group and no leading or trailing dot, and the whole text may have at
// most 20 characters.
TEST(UpdateStage, AcceptsOnlyDigitGroupsJoinedBySingleDots) {
  struct Case {
    std::optional<std::string> version;
    bool accepted;
  } cases[] = {
      {"1.2.3", true},
      {"0", true},
      {"10.0.19045.3803", true},
      {"1234567890.234567890", true},   // 20 characters
      {"1234567890.2345678901", false},  // 21 characters
      {"123456789012345678901", false},
      {std::nullopt, false},
      {"", false},
      {".1", false},
      {"1.", false},
      {".", false},
      {"1..2", false},
      {"1.2a", false},
      {"a1.2", false},
      {"v1.2", false},
      {"1.2-beta", false},
      {" 1.2", false},
      {"1.2\t", false},
      {"1,2", false},
      {"1.2\xc3\xa9", false},
      {"\xd9\xa1.2", false},  // an Arabic-Indic digit one
  };
  for (const auto& c : cases) {
    // Each case gets a fresh temporary folder, so a rejected case can be checked not to have
    // created `folder`.
    test::TempDir dir;
    const fs::path folder = dir.path() / "update";
    // The resolver names a folder that does not exist yet. On success the answer is that folder
    // joined with "Fenu_<version>_x64-setup.exe"; for "1.2.3" that is Fenu_1.2.3_x64-setup.exe.
    auto result = update_stage(version_headers(c.version), raw_installer(4096), [&] { return folder; });
    const std::string shown = c.version.value_or("<missing>");
    if (c.accepted) {
      ASSERT_TRUE(result.has_value()) << shown << ": " << result.error();
      EXPECT_EQ(*result, (folder / ("Fenu_" + *c.version + "_x64-setup.exe")).string());
    } else {
      // Every refused version gives the same "bad version" text and leaves no folder behind.
      EXPECT_EQ(result, std::unexpected(std::string("bad version"))) << shown;
      EXPECT_FALSE(fs::exists(folder)) << shown;
    }
  }
}

// Each case passes the earlier checks and fails one later check, so the expected text shows which
// check runs first. "bad version" wins over a JSON payload and over a 10-byte body. A size under
// 4096 wins over a wrong start. The start check is case-sensitive and applies only to bodies of
// 4096 bytes or more.
TEST(UpdateStage, ChecksTheVersionThenThePayloadThenItsSizeThenItsStartBeforeTouchingTheFolder) {
  // A JSON payload is not raw bytes, even when it holds "MZ" as a string.
  const host::Payload json_payload{host::Json{{"bytes", "MZ"}}};
  struct Case {
    std::string name;
    std::optional<std::string> version;
    host::Payload payload;
    std::string expected;
  } cases[] = {
      {"json payload, valid version", "1.2.3", json_payload, "expected the installer as raw bytes"},
      {"json payload, no header", std::nullopt, json_payload, "bad version"},
      {"json payload, bad version", "1..2", json_payload, "bad version"},
      {"raw null body", "1.2.3", host::Payload{host::Json(nullptr)}, "expected the installer as raw bytes"},
      {"bad version and bad size", "x", raw_installer(10), "bad version"},
      {"empty body", "1.2.3", raw_installer(0), "bad installer size"},
      {"one byte", "1.2.3", raw_installer(1), "bad installer size"},
      {"4095 bytes", "1.2.3", raw_installer(4095), "bad installer size"},
      {"4095 bytes not starting MZ", "1.2.3", raw_installer(4095, 'P', 'K'), "bad installer size"},
      {"ZM start", "1.2.3", raw_installer(4096, 'Z', 'M'), "this is not a Windows installer"},
      {"PK start", "1.2.3", raw_installer(4096, 'P', 'K'), "this is not a Windows installer"},
      {"lower-case mz", "1.2.3", raw_installer(4096, 'm', 'z'), "this is not a Windows installer"},
      {"MM start", "1.2.3", raw_installer(8192, 'M', 'M'), "this is not a Windows installer"},
  };
  for (const auto& c : cases) {
    // Records whether the resolver was called; it must stay false for every failed check.
    bool resolved = false;
    auto result = update_stage(version_headers(c.version), c.payload, [&]() -> std::expected<fs::path, std::string> {
      resolved = true;
      return std::unexpected(std::string("unknown path"));
    });
    EXPECT_EQ(result, std::unexpected(c.expected)) << c.name;
    EXPECT_FALSE(resolved) << c.name;
  }
}

// Once all byte checks pass, the resolver's own error text is passed back unchanged.
TEST(UpdateStage, AnswersTheFolderResolversErrorOnceTheBytesPass) {
  auto result = update_stage(version_headers("1.2.3"), raw_installer(4096),
                             []() -> std::expected<fs::path, std::string> { return std::unexpected(std::string("unknown path")); });
  EXPECT_EQ(result, std::unexpected(std::string("unknown path")));
}

// The path's parent must equal the folder once repeated separators, "." parts and a trailing
// separator are ignored. ".." is not resolved, so "update/../update" is refused even though it
// names the same place. The comparison is case-sensitive. A relative path, the folder itself, a
// sub-folder, "" and "/" are all refused.
TEST(UpdateInstallPath, ComparesTheParentComponentByComponent) {
  struct Case {
    std::string path;
    std::string folder;
    bool inside;
  } cases[] = {
      {"/data/app/update/Fenu_1_x64-setup.exe", "/data/app/update", true},
      {"/data//app///update/Fenu_1_x64-setup.exe", "/data/app/update", true},
      {"/data/./app/update/./Fenu_1_x64-setup.exe", "/data/app/update", true},
      {"/data/app/update/Fenu_1_x64-setup.exe", "/data/app/update/", true},
      {"/data/app/update/Fenu_1_x64-setup.exe", "/data/app//update/.", true},
      {"/data/app/update/Fenu_1_x64-setup.exe/", "/data/app/update", true},  // the file test then refuses it
      {"/data/app/update/../update/Fenu_1_x64-setup.exe", "/data/app/update", false},
      {"/data/app/other/../update/Fenu_1_x64-setup.exe", "/data/app/update", false},
      {"/data/app/update/sub/Fenu_1_x64-setup.exe", "/data/app/update", false},
      {"/data/app/update", "/data/app/update", false},
      {"/data/app/Fenu_1_x64-setup.exe", "/data/app/update", false},
      {"data/app/update/Fenu_1_x64-setup.exe", "/data/app/update", false},
      {"Fenu_1_x64-setup.exe", "/data/app/update", false},
      {"/data/app/Update/Fenu_1_x64-setup.exe", "/data/app/update", false},
      {"", "/data/app/update", false},
      {"/", "/data/app/update", false},
  };
  for (const auto& c : cases) EXPECT_EQ(lies_directly_in(c.path, c.folder), c.inside) << c.path << " in " << c.folder;
}

}  // namespace
}  // namespace fenu
