/*
 * Tests turning start-at-login on and off through background_set and background_get, which run a
 * reg program found on the search path. FakeReg puts a fixture reg first on a private path and
 * points it, through environment variables, at a JSON file of values and a log of each call's
 * arguments, so every test reads back both what was stored and how reg was run. A process observer
 * also records each start. The last test swaps in this host's reg and checks the autostart entry
 * it writes.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

#include "fixture_programs.hpp"
#include "main/background.hpp"
#include "sys/paths.hpp"
#include "sys/process.hpp"

namespace fenu {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Values in the fake store are keyed by this key plus "\\Fenu", the value name every command uses.
const std::string kKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// reg on a private path, answering from a JSON file of values.
class FakeReg {
 public:
  // The members are built before this body runs, so the temporary folder exists. Clearing the
  // refuse flag means each FakeReg starts out accepting writes.
  FakeReg() {
    path_.add_fixture("reg", "reg_store");
    env_.set("FENU_REG_STORE", store().string());
    env_.set("FENU_REG_LOG", log().string());
    env_.set("FENU_REG_REFUSE_WRITE", std::nullopt);
  }
  fs::path store() const { return files_.path() / "values.json"; }
  fs::path log() const { return files_.path() / "calls.log"; }
  // With no store file, the registry reads as holding nothing.
  json values() const { return fs::exists(store()) ? json::parse(test::read(store())) : json::object(); }
  void put(const std::string& data) { test::write(store(), json{{kKey + "\\Fenu", data}}.dump()); }
  void refuse_writes() { env_.set("FENU_REG_REFUSE_WRITE", "1"); }
  // Each record is one run's argv; no log means reg never ran.
  std::vector<json> calls() const { return fs::exists(log()) ? test::read_records(log()) : std::vector<json>{}; }

 private:
  test::PrivatePath path_;
  test::TempDir files_;
  test::EnvGuard env_{{"FENU_REG_STORE", "FENU_REG_LOG", "FENU_REG_REFUSE_WRITE"}};
};

// The executable path is quoted, so a path with spaces stays one program, and is followed by the
// flag that starts it hidden.
std::string expected_data() { return "\"" + sys::executable_path()->string() + "\" --hidden"; }

const json kQuery = test::argv_of({"reg", "query", kKey, "/v", "Fenu"});

TEST(Background, TurningOnWritesTheQuotedPathWithHiddenAndTurningOffRemovesIt) {
  FakeReg reg;
  std::vector<sys::ProcessCall> starts;
  sys::set_process_observer([&](const sys::ProcessCall& c) { starts.push_back(c); });

  EXPECT_EQ(background_set(true), true);
  EXPECT_EQ(reg.values(), (json{{kKey + "\\Fenu", expected_data()}}));
  EXPECT_TRUE(background_get());
  EXPECT_EQ(background_set(false), false);
  EXPECT_EQ(reg.values(), json::object());
  EXPECT_FALSE(background_get());
  sys::set_process_observer({});

  // Each background_set runs its change and then a query, and each background_get runs one query:
  // two sets and two gets give these six runs.
  EXPECT_EQ(reg.calls(), (std::vector<json>{
                             test::argv_of({"reg", "add", kKey, "/v", "Fenu", "/t", "REG_SZ", "/d", expected_data(), "/f"}),
                             kQuery,
                             kQuery,
                             test::argv_of({"reg", "delete", kKey, "/v", "Fenu", "/f"}),
                             kQuery,
                             kQuery,
                         }));
  ASSERT_EQ(starts.size(), 6u);
  for (const auto& s : starts) {
    EXPECT_EQ(s.program, "reg");
    // Every reg run starts without a window and is waited on, never detached.
    EXPECT_EQ(s.flags, sys::CREATE_NO_WINDOW_FLAG);
    EXPECT_FALSE(s.detached);
  }
}

TEST(Background, TheValuesPresenceIsWhatCounts) {
  FakeReg reg;
  EXPECT_FALSE(background_get());
  // Turning off with no value present answers false rather than failing.
  EXPECT_EQ(background_set(false), false);  // nothing to remove: no failure

  // Any Fenu value counts as on, even one naming another program; turning on overwrites it with
  // this executable's data, and doing so twice leaves the same value.
  reg.put("\"C:\\Other\\program.exe\"");
  EXPECT_TRUE(background_get());
  EXPECT_EQ(background_set(true), true);
  EXPECT_EQ(background_set(true), true);
  EXPECT_EQ(reg.values(), (json{{kKey + "\\Fenu", expected_data()}}));
}

TEST(Background, ARefusedChangeAnswersWhatTheRegistryStillHolds) {
  // Turning on that reg refuses answers its text without asking again; turning off that reg refuses
  // answers true, since the value is still there.
  struct Case {
    bool enabled;
    std::expected<bool, std::string> answer;
    std::size_t reg_runs;
  } cases[] = {
      {true, std::unexpected(std::string("could not write the start-up entry")), 1},
      {false, true, 2},
  };
  for (const auto& c : cases) {
    FakeReg reg;
    reg.put("\"C:\\Fenu\\Fenu.exe\" --hidden");
    const json before = reg.values();
    reg.refuse_writes();
    EXPECT_EQ(background_set(c.enabled), c.answer) << c.enabled;
    EXPECT_EQ(reg.calls().size(), c.reg_runs) << c.enabled;
    EXPECT_EQ(reg.values(), before) << c.enabled;
  }
}

TEST(Background, WithoutRegOffAndTheQueryAnswerFalseAndOnAnswersTheStartError) {
  test::PrivatePath empty;
  // On an empty path reg cannot start, so the start error is ENOENT. The query then reads as off,
  // and so turning off answers false.
  EXPECT_EQ(run_reg({"query", kKey}), std::unexpected(std::system_category().message(ENOENT)));
  EXPECT_FALSE(background_get());
  EXPECT_EQ(background_set(true), std::unexpected(std::system_category().message(ENOENT)));
  EXPECT_EQ(background_set(false), false);
}

}  // namespace
}  // namespace fenu

namespace fenu {
namespace {

// With this host's reg the value becomes a desktop entry in the user's autostart folder.
TEST(BackgroundWithHostReg, TheValueIsAnAutostartEntryThatStartsTheProgramHidden) {
  test::PrivatePath path;
  path.add_compat("reg");
  test::TempDir config;
  test::EnvGuard env({"XDG_CONFIG_HOME"});
  env.set("XDG_CONFIG_HOME", config.path().string());
  const fs::path entry = config.path() / "autostart" / "Fenu.desktop";
  const std::string exe = sys::executable_path()->string();

  EXPECT_FALSE(background_get());
  EXPECT_EQ(background_set(false), false);
  EXPECT_EQ(background_set(true), true);
  EXPECT_EQ(background_set(true), true);
  ASSERT_TRUE(fs::is_regular_file(entry));
  const std::string text = test::read(entry);
  // The Exec line holds the path unquoted, while another key keeps the registry data exactly as
  // given, quotes included.
  EXPECT_NE(text.find("\nExec=" + exe + " --hidden\n"), std::string::npos) << text;
  EXPECT_NE(text.find("=\"" + exe + "\" --hidden\n"), std::string::npos) << text;
  // Turning on twice still leaves a single file in the autostart folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator()), 1);
  EXPECT_TRUE(background_get());

  EXPECT_EQ(background_set(false), false);
  // Turning off deletes the entry file itself.
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(background_get());
}

}  // namespace
}  // namespace fenu
