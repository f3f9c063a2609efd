/*
 * Checks the shell settings, a Cfg of renderer, gpu and discrete, as they are read from JSON,
 * written back, located on disk, and loaded and saved through that file. parse_shell_settings
 * returns nothing for any text it rejects, and default_cfg supplies the fallback.
 * serialize_shell_settings writes text that parses back to the same value.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "perf/settings.hpp"
#include "test_support.hpp"

namespace fenu::perf {
namespace {

// Accepts an object, or an array of up to three values by position. A renderer other than exactly
// cpu, gpu or auto becomes auto while the other fields are kept, unknown keys (even nested ones)
// are ignored, and key names are case-sensitive. Wrong types, null, duplicate keys, trailing text,
// a trailing comma, a byte-order mark, invalid UTF-8, an embedded NUL, empty text and a root that
// is neither object nor array reject the whole text.
TEST(ShellSettings, StrictReading) {
  const Cfg defaults{"auto", "", false};
  struct Case {
    std::string text;
    std::optional<Cfg> expected;  // nothing: invalid, so the defaults apply
  } cases[] = {
      {R"({"renderer":"cpu","gpu":"10de:2484","discrete":true})", Cfg{"cpu", "10de:2484", true}},
      {R"( {"discrete":true,"renderer":"gpu"} )" "\n\t\r", Cfg{"gpu", "", true}},
      {R"({"renderer":"cpu"})", Cfg{"cpu", "", false}},
      {R"({"renderer":"GPU","gpu":"x","discrete":true})", Cfg{"auto", "x", true}},
      {R"({"renderer":"Auto"})", Cfg{"auto", "", false}},
      {R"({"renderer":"cpu "})", Cfg{"auto", "", false}},
      {R"({"renderer":"cpu","gpu":null})", std::nullopt},
      {R"({"discrete":"true"})", std::nullopt},
      {R"({"renderer":"cpu","renderer":"gpu"})", std::nullopt},
      {R"({"extra":{"a":[1,{"b":null}]},"renderer":"cpu"})", Cfg{"cpu", "", false}},
      {R"({"Renderer":"cpu"})", Cfg{"auto", "", false}},
      {R"({"renderer":"cpu"} x)", std::nullopt},
      {R"({"renderer":"cpu"}{})", std::nullopt},
      {"\xEF\xBB\xBF{\"renderer\":\"cpu\"}", std::nullopt},
      {"", std::nullopt},
      {R"(["cpu"])", Cfg{"cpu", "", false}},
      {R"(["cpu","1002:73bf",true])", Cfg{"cpu", "1002:73bf", true}},
      {R"(["cpu","",false,1])", std::nullopt},
      {R"([1])", std::nullopt},
      {"null", std::nullopt},
      {"\"cpu\"", std::nullopt},
      {"7", std::nullopt},
      {"{\"gpu\":\"\xFF\"}", std::nullopt},
      {R"({"renderer":"cpu",})", std::nullopt},
      {std::string("{\"renderer\":\"cpu\"}\0x", 19), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_shell_settings(c.text), c.expected) << c.text;
  }
  EXPECT_EQ(default_cfg(), defaults);
}

TEST(ShellSettings, WritesCompactAndReadsBack) {
  EXPECT_EQ(serialize_shell_settings({"auto", "", false}), R"({"renderer":"auto","gpu":"","discrete":false})");
  const Cfg odd{"cpu", "a\"b\\c\n\x01\x1f/é", true};
  EXPECT_EQ(serialize_shell_settings(odd), "{\"renderer\":\"cpu\",\"gpu\":\"a\\\"b\\\\c\\n\\u0001\\u001f/é\",\"discrete\":true}");
  EXPECT_EQ(parse_shell_settings(serialize_shell_settings(odd)), odd);
}

// The folder comes from APPDATA, then XDG_DATA_HOME, then HOME/.local/share. A variable that is
// set but empty stops the search and leaves a relative path, and with none set and TMPDIR unset
// the folder goes under /tmp.
TEST(ShellSettings, DataFolderFollowsTheEnvironment) {
  test::EnvGuard env({"APPDATA", "XDG_DATA_HOME", "HOME", "TMPDIR"});
  env.set("TMPDIR", std::nullopt);
  struct Case {
    std::optional<std::string> appdata, xdg, home;
    std::string expected;
  } cases[] = {
      {"/a", "/x", "/h", "/a/app.fenu.desktop"},
      {std::nullopt, "/x", "/h", "/x/app.fenu.desktop"},
      {std::nullopt, std::nullopt, "/h", "/h/.local/share/app.fenu.desktop"},
      {"", "/x", "/h", "app.fenu.desktop"},
      {std::nullopt, "", "/h", "app.fenu.desktop"},
  };
  for (const auto& c : cases) {
    env.set("APPDATA", c.appdata);
    env.set("XDG_DATA_HOME", c.xdg);
    env.set("HOME", c.home);
    EXPECT_EQ(shell_data_dir().string(), c.expected);
    // In every case the settings file is shell.json inside that folder.
    EXPECT_EQ(shell_config_path(), shell_data_dir() / "shell.json");
  }
  env.set("APPDATA", std::nullopt);
  env.set("XDG_DATA_HOME", std::nullopt);
  env.set("HOME", std::nullopt);
  EXPECT_EQ(shell_data_dir(), std::filesystem::path("/tmp") / "app.fenu.desktop");
}

TEST(ShellSettings, LoadAndSaveThroughTheFile) {
  test::TempDir dir;
  test::EnvGuard env({"APPDATA"});
  env.set("APPDATA", dir.path().string());
  // With no file present, loading gives the defaults.
  EXPECT_EQ(load_shell_settings(), default_cfg());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "app.fenu.desktop"));  // loading creates nothing
  save_shell_settings({"cpu", "10de:2484", true});
  EXPECT_EQ(load_shell_settings(), (Cfg{"cpu", "10de:2484", true}));
  // A folder that cannot be made: the failure is ignored.
  env.set("APPDATA", (dir.path() / "file").string());
  test::write(dir.path() / "file", "x");
  save_shell_settings({"gpu", "", false});
  // Saving where the folder would have to sit under a regular file fails without an error, so
  // loading afterwards finds nothing and gives the defaults.
  EXPECT_EQ(load_shell_settings(), default_cfg());
}

}  // namespace
}  // namespace fenu::perf
