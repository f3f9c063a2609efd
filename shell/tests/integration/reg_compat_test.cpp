// This host's reg, run as a program with a private home.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>

#include <nlohmann/json.hpp>

#include "sys/process.hpp"
#include "test_support.hpp"

namespace fenu {
namespace {

namespace fs = std::filesystem;

// Runs the compat reg program as a child process, with HOME, XDG_CONFIG_HOME and
// FENU_COMPAT_DMI_DIR pointed at temporary folders. Its stdout, stderr and exit code are checked
// against exact texts with CRLF line ends. Firmware values under the BIOS key come from files in
// the DMI folder and cannot be written. Other user values live in a JSON file under the config
// folder, and the Run key maps to desktop entries in the autostart folder. Other tests cover
// letter case, damaged files, concurrent writers and refused argument forms. kReg is an absolute
// path, so no PATH search is involved.
const std::string kReg = std::string(FENU_COMPAT_DIR) + "/reg";
const std::string kRun = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const std::string kGpu = "HKCU\\Software\\Microsoft\\DirectX\\UserGpuPreferences";
const std::string kBios = "HKLM\\HARDWARE\\DESCRIPTION\\System\\BIOS";
constexpr std::string_view kDone = "The operation completed successfully.\r\n";
constexpr std::string_view kNotFound = "ERROR: The system was unable to find the specified registry key or value.\r\n";

// A failure to start is recorded as a test failure. The helper then returns exit code -1 with
// empty streams, so callers' checks fail instead of reading an empty result.
sys::ProcessResult reg(const std::vector<std::string>& args) {
  auto r = sys::run_and_wait(kReg, args, sys::CREATE_NO_WINDOW_FLAG);
  EXPECT_TRUE(r) << r.error();
  return r ? *r : sys::ProcessResult{-1, "", ""};
}

// The exact shape of a query answer. shown("K", "n", "d") is "\r\nK\r\n    n    REG_SZ
// d\r\n\r\n".
std::string shown(const std::string& key, const std::string& name, const std::string& data) {
  return "\r\n" + key + "\r\n    " + name + "    REG_SZ    " + data + "\r\n\r\n";
}

class Reg : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", home_.path().string());
    env_.set("XDG_CONFIG_HOME", (home_.path() / "config").string());
    env_.set("FENU_COMPAT_DMI_DIR", dmi_.path().string());
  }
  // Mirrors the XDG_CONFIG_HOME set in SetUp.
  fs::path config() const { return home_.path() / "config"; }
  test::TempDir home_, dmi_;
  test::EnvGuard env_{{"HOME", "XDG_CONFIG_HOME", "FENU_COMPAT_DMI_DIR"}};
};

TEST_F(Reg, FirmwareValuesComeFromTheDmiFiles) {
  test::write(dmi_.path() / "sys_vendor", "LENOVO\n");
  test::write(dmi_.path() / "product_name", "20XW0055GE\n");
  test::write(dmi_.path() / "product_version", "ThinkPad X1 Carbon Gen 9\n");
  // A blank file gives a value with empty data, not an absent one. The trailing newlines on the
  // other files are not part of the data.
  test::write(dmi_.path() / "product_family", "\n");
  struct Case {
    std::string key, name;
    std::optional<std::string> expected;  // absent: not found
  } cases[] = {
      {kBios, "SystemManufacturer", shown("HKEY_LOCAL_MACHINE\\HARDWARE\\DESCRIPTION\\System\\BIOS", "SystemManufacturer", "LENOVO")},
      {"HKEY_LOCAL_MACHINE\\HARDWARE\\DESCRIPTION\\System\\BIOS", "SystemProductName",
       shown("HKEY_LOCAL_MACHINE\\HARDWARE\\DESCRIPTION\\System\\BIOS", "SystemProductName", "20XW0055GE")},
      {"hklm\\hardware\\description\\system\\bios", "systemversion",
       shown("HKEY_LOCAL_MACHINE\\hardware\\description\\system\\bios", "SystemVersion", "ThinkPad X1 Carbon Gen 9")},
      {kBios, "SystemFamily", shown("HKEY_LOCAL_MACHINE\\HARDWARE\\DESCRIPTION\\System\\BIOS", "SystemFamily", "")},
      {kBios, "BIOSVendor", std::nullopt},
      {"HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "CurrentBuildNumber", std::nullopt},
      {"HKLM\\HARDWARE\\DESCRIPTION\\System", "SystemManufacturer", std::nullopt},
  };
  // The answer spells the hive in full, keeps the rest of the key as the caller typed it, and
  // gives the value name in its canonical case ("systemversion" becomes "SystemVersion"). Names
  // without a file, and keys other than BIOS, including its parent, are not found.
  for (const auto& c : cases) {
    const auto r = reg({"query", c.key, "/v", c.name});
    if (c.expected) {
      EXPECT_EQ(r.exit_code, 0) << c.name;
      EXPECT_EQ(r.out, *c.expected) << c.name;
      EXPECT_EQ(r.err, "") << c.name;
    } else {
      EXPECT_EQ(r.exit_code, 1) << c.key << " " << c.name;
      EXPECT_EQ(r.out, "") << c.name;
      EXPECT_EQ(r.err, kNotFound) << c.name;
    }
  }
  // An absent file is an absent value.
  fs::remove(dmi_.path() / "sys_vendor");
  EXPECT_EQ(reg({"query", kBios, "/v", "SystemManufacturer"}).exit_code, 1);
  // The machine's values cannot be changed.
  const auto denied = reg({"add", kBios, "/v", "SystemManufacturer", "/t", "REG_SZ", "/d", "x", "/f"});
  EXPECT_EQ(denied.exit_code, 1);
  EXPECT_EQ(denied.err, "ERROR: Access is denied.\r\n");
}

TEST_F(Reg, UserValuesAreAddedQueriedAndDeleted) {
  const std::string name = "/home/me/My Apps/fenu";
  const std::string shown_key = "HKEY_CURRENT_USER\\Software\\Microsoft\\DirectX\\UserGpuPreferences";
  // Before any add there is neither a value nor a file.
  EXPECT_EQ(reg({"query", kGpu, "/v", name}).err, kNotFound);

  auto r = reg({"add", kGpu, "/v", name, "/t", "REG_SZ", "/d", "GpuPreference=2;", "/f"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, kDone);
  r = reg({"query", kGpu, "/v", name});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, shown(shown_key, name, "GpuPreference=2;"));

  // Keys and names match ignoring letter case; the stored name keeps its own.
  r = reg({"add", "HKEY_CURRENT_USER\\SOFTWARE\\microsoft\\directx\\usergpupreferences", "/V", "/HOME/ME/MY APPS/FENU",
           "/T", "reg_sz", "/D", "GpuPreference=1;", "/F"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  r = reg({"query", "hkcu\\software\\microsoft\\directx\\usergpupreferences", "/v", name});
  // The second add overwrote the first, matching regardless of case. The name keeps the case it
  // was first stored with, while the shown key follows the query's spelling.
  EXPECT_EQ(r.out, shown("HKEY_CURRENT_USER\\software\\microsoft\\directx\\usergpupreferences", name, "GpuPreference=1;"));

  // Data as it was given: quotes, spaces, non-ASCII, nothing at all.
  for (const std::string data : {"\"C:\\a b\\c.exe\" --x \"y z\"", "  spaced  ", "Gr\xC3\xBC\xC3\x9F" "e", ""}) {
    // /t is left out here, and the value is still shown as REG_SZ. Each round overwrites v, so the
    // file finally holds v as "".
    ASSERT_EQ(reg({"add", "HKCU\\Software\\Fenu Test", "/v", "v", "/d", data, "/f"}).exit_code, 0);
    EXPECT_EQ(reg({"query", "HKCU\\Software\\Fenu Test", "/v", "v"}).out,
              shown("HKEY_CURRENT_USER\\Software\\Fenu Test", "v", data));
  }

  // The file: the user's own, written whole.
  const fs::path file = config() / "fenu-compat" / "registry.json";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Only the owner may read or write the file and its folder.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const auto doc = nlohmann::json::parse(test::read(file));
  EXPECT_EQ(doc, nlohmann::json::parse(R"({
    "HKEY_CURRENT_USER\\Software\\Microsoft\\DirectX\\UserGpuPreferences": {"/home/me/My Apps/fenu": "GpuPreference=1;"},
    "HKEY_CURRENT_USER\\Software\\Fenu Test": {"v": ""}})"));
  // Only the value file and its lock may remain, so writing the whole file leaves no temporary
  // files behind.
  for (const auto& e : fs::directory_iterator(file.parent_path()))
    EXPECT_TRUE(e.path().filename() == "registry.json" || e.path().filename() == "registry.lock") << e.path();

  r = reg({"delete", kGpu, "/v", name, "/f"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, kDone);
  // A second delete of the same value reports not found with exit code 1.
  r = reg({"delete", kGpu, "/v", name, "/f"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, kNotFound);
  EXPECT_EQ(reg({"query", kGpu, "/v", name}).exit_code, 1);
}

TEST_F(Reg, TheUserFolderComesFromTheEnvironment) {
  // With XDG_CONFIG_HOME unset, the file goes under HOME/.config.
  env_.set("XDG_CONFIG_HOME", std::nullopt);
  ASSERT_EQ(reg({"add", kGpu, "/v", "p", "/d", "GpuPreference=2;", "/f"}).exit_code, 0);
  EXPECT_TRUE(fs::exists(home_.path() / ".config" / "fenu-compat" / "registry.json"));
  // A relative XDG_CONFIG_HOME is ignored, so the value added under HOME/.config is still found.
  env_.set("XDG_CONFIG_HOME", "relative/ignored");
  EXPECT_EQ(reg({"query", kGpu, "/v", "p"}).exit_code, 0);
}

TEST_F(Reg, AFileThatCannotBeWrittenOrReadIsNeverOverwritten) {
  // The configuration folder is a plain file: nothing can be created below it.
  test::write(home_.path() / "config", "not a folder");
  auto r = reg({"add", kGpu, "/v", "p", "/d", "x", "/f"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("ERROR: ")) << r.err;
  EXPECT_EQ(r.out, "");
  fs::remove(home_.path() / "config");

  const fs::path file = config() / "fenu-compat" / "registry.json";
  fs::create_directories(file.parent_path());
  // Damaged documents are truncated JSON, a top-level array, a non-string value and a key that
  // maps to a string. None may be replaced by an add or delete, and a query treats them as not
  // found.
  for (const std::string damaged : {"{\"k\": ", "[]", "{\"k\": {\"v\": 1}}", "{\"k\": \"v\"}"}) {
    test::write(file, damaged);
    r = reg({"add", kGpu, "/v", "p", "/d", "x", "/f"});
    EXPECT_EQ(r.exit_code, 1) << damaged;
    EXPECT_EQ(test::read(file), damaged);
    EXPECT_EQ(reg({"delete", kGpu, "/v", "p", "/f"}).exit_code, 1) << damaged;
    EXPECT_EQ(test::read(file), damaged);
    EXPECT_EQ(reg({"query", kGpu, "/v", "p"}).err, kNotFound) << damaged;
  }
}

TEST_F(Reg, RunsAtTheSameTimeLoseNoChange) {
  std::vector<std::future<sys::ProcessResult>> runs;
  for (int i = 0; i < 12; ++i)
    runs.push_back(std::async(std::launch::async, [i] {
      return reg({"add", kGpu, "/v", "/app/" + std::to_string(i), "/d", "GpuPreference=2;", "/f"});
    }));
  for (auto& r : runs) EXPECT_EQ(r.get().exit_code, 0);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(reg({"query", kGpu, "/v", "/app/" + std::to_string(i)}).exit_code, 0) << i;
}

// The command line of a desktop entry as a desktop reads it: the string value unescaped, split as the
// entry format says, field codes expanded.
std::vector<std::string> entry_command(const fs::path& file) {
  // GKeyFile unescapes the Exec string value, g_shell_parse_argv splits it with shell-style
  // quoting, and the loop turns each "%%" into "%". Other field codes are left unchanged.
  g_autoptr(GKeyFile) keys = g_key_file_new();
  EXPECT_TRUE(g_key_file_load_from_file(keys, file.c_str(), G_KEY_FILE_NONE, nullptr));
  g_autofree char* exec = g_key_file_get_string(keys, "Desktop Entry", "Exec", nullptr);
  EXPECT_NE(exec, nullptr);
  int argc = 0;
  char** argv = nullptr;
  std::vector<std::string> out;
  if (exec && g_shell_parse_argv(exec, &argc, &argv, nullptr)) {
    for (int i = 0; i < argc; ++i) {
      std::string arg = argv[i], expanded;
      for (std::size_t k = 0; k < arg.size(); ++k) {
        expanded += arg[k];
        // The first '%' is already appended, so skipping the second turns "50%% off" into "50%
        // off".
        if (arg[k] == '%' && k + 1 < arg.size() && arg[k + 1] == '%') ++k;
      }
      out.push_back(expanded);
    }
    g_strfreev(argv);
  }
  return out;
}

TEST_F(Reg, TheRunKeyIsTheAutostartFolder) {
  using Argv = std::vector<std::string>;
  struct Case {
    std::string data;
    Argv expected;
  } cases[] = {
      {"\"/opt/fenu/fenu\" --hidden", {"/opt/fenu/fenu", "--hidden"}},
      {"\"/home/me/my apps/fenu\" --hidden", {"/home/me/my apps/fenu", "--hidden"}},
      {"\"/tmp/a$b`c\\d'e\\\" --hidden", {"/tmp/a$b`c\\d'e\\", "--hidden"}},
      {"\"/tmp/50% off/fenu\" --hidden", {"/tmp/50% off/fenu", "--hidden"}},
      {"/usr/bin/fenu --hidden", {"/usr/bin/fenu", "--hidden"}},
      {"\"/opt/fenu\" \"two words\" a\\\"b \"\" c\\\\d", {"/opt/fenu", "two words", "a\"b", "", "c\\\\d"}},
  };
  const fs::path entry = config() / "autostart" / "Fenu.desktop";
  for (const auto& c : cases) {
    auto r = reg({"add", kRun, "/v", "Fenu", "/t", "REG_SZ", "/d", c.data, "/f"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, kDone);
    ASSERT_TRUE(fs::exists(entry));
    EXPECT_EQ(entry_command(entry), c.expected) << c.data;
    // The value is found as "fenu" although it was added as "Fenu", and it is shown with its
    // stored name and the data exactly as given.
    r = reg({"query", kRun, "/v", "fenu"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, shown("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "Fenu", c.data));
  }
  // Repeated adds of the same name replace one entry instead of adding files.
  EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), {}), 1);
  // The Run key's values are not in the value file.
  EXPECT_FALSE(fs::exists(config() / "fenu-compat" / "registry.json"));

  // Deleting as "FENU" removes Fenu.desktop, so the name matches regardless of case.
  auto r = reg({"delete", kRun, "/v", "FENU", "/f"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_FALSE(fs::exists(entry));
  r = reg({"delete", kRun, "/v", "Fenu", "/f"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, kNotFound);
  EXPECT_EQ(reg({"query", kRun, "/v", "Fenu"}).exit_code, 1);
}

TEST_F(Reg, EntriesWrittenByOthersCount) {
  const fs::path dir = config() / "autostart";
  fs::create_directories(dir);
  // Entries this program never wrote are read as Run values.
  test::write(dir / "other.desktop", "[Desktop Entry]\nType=Application\nName=Other\nExec=/usr/bin/other --tray\n");
  test::write(dir / "off.desktop", "[Desktop Entry]\nType=Application\nExec=/usr/bin/off\nHidden=true\n");
  auto r = reg({"query", kRun, "/v", "other"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, shown("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "other", "/usr/bin/other --tray"));
  // An entry with Hidden=true counts as absent.
  EXPECT_EQ(reg({"query", kRun, "/v", "off"}).exit_code, 1);
  // Writing a value replaces the entry of that name.
  ASSERT_EQ(reg({"add", kRun, "/v", "OTHER", "/d", "\"/opt/x\" --hidden", "/f"}).exit_code, 0);
  EXPECT_EQ(entry_command(dir / "other.desktop"), (std::vector<std::string>{"/opt/x", "--hidden"}));
  // The add matched the existing other.desktop regardless of case and rewrote it instead of
  // creating a second entry.
  EXPECT_FALSE(fs::exists(dir / "OTHER.desktop"));
  // A name that is no file name is refused.
  EXPECT_EQ(reg({"add", kRun, "/v", "../escape", "/d", "x", "/f"}).exit_code, 1);
  // A name with a path separator is refused, so nothing is written outside the autostart folder.
  EXPECT_FALSE(fs::exists(config() / "escape.desktop"));
}

TEST_F(Reg, OtherFormsAreRefused) {
  using Args = std::vector<std::string>;
  // Covered here: a missing or unknown action, a missing or repeated /v, /ve and /va, /f on a
  // query, /d on a delete, an add or delete without /f, a type other than REG_SZ, and the HKCR
  // hive or no hive. Writes under HKLM are also refused.
  const Args cases[] = {
      {},
      {"frob"},
      {"query"},
      {"query", kGpu},
      {"query", kGpu, "/v"},
      {"query", kGpu, "/ve"},
      {"query", kGpu, "/v", "a", "/v", "b"},
      {"query", kGpu, "/v", "a", "/f"},
      {"query", "HKCR\\Software", "/v", "a"},
      {"query", "Software\\Fenu", "/v", "a"},
      {"add", kGpu, "/v", "a", "/d", "x"},
      {"add", kGpu, "/v", "a", "/t", "REG_DWORD", "/d", "1", "/f"},
      {"add", kGpu, "/d", "x", "/f"},
      {"add", "HKLM\\SOFTWARE\\Fenu", "/v", "a", "/d", "x", "/f"},
      {"delete", kGpu, "/v", "a"},
      {"delete", kGpu, "/va", "/f"},
      {"delete", kGpu, "/v", "a", "/d", "x", "/f"},
      {"copy", kGpu, "HKCU\\Other"},
  };
  for (const auto& args : cases) {
    const auto r = reg(args);
    std::string shown_args;
    for (const auto& a : args) shown_args += a + " ";
    EXPECT_EQ(r.exit_code, 1) << shown_args;
    EXPECT_EQ(r.out, "") << shown_args;
    EXPECT_TRUE(r.err.starts_with("ERROR: ")) << shown_args << ": " << r.err;
  }
  // Key errors and syntax errors have their own texts, each followed by a usage hint that names
  // the action.
  EXPECT_EQ(reg({"query", "HKCR\\Software", "/v", "a"}).err, "ERROR: Invalid key name.\r\nType \"REG QUERY /?\" for usage.\r\n");
  EXPECT_EQ(reg({"add", kGpu, "/v", "a"}).err, "ERROR: Invalid syntax.\r\nType \"REG ADD /?\" for usage.\r\n");
  // No refused call may create the value file.
  EXPECT_FALSE(fs::exists(config() / "fenu-compat" / "registry.json"));
}

}  // namespace
}  // namespace fenu
