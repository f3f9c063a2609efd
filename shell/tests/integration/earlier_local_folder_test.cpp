// Earlier versions kept the local application-data folder (the cookie jar, the web view's storage) in the
// cache folder. A start finds it there and moves it to its place, so an update neither signs the user out nor
// loses the page's storage.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "sys/paths.hpp"
#include "test_support.hpp"

namespace fenu {
namespace {

namespace fs = std::filesystem;

constexpr const char* ID = "app.fenu.desktop";

struct Folders {
  test::TempDir dir;
  test::EnvGuard env{{"XDG_STATE_HOME", "XDG_CACHE_HOME", "HOME"}};
  fs::path old_folder = dir.path() / "cache" / ID;
  fs::path folder = dir.path() / "state" / ID;
  Folders() {
    env.set("XDG_STATE_HOME", (dir.path() / "state").string());
    env.set("XDG_CACHE_HOME", (dir.path() / "cache").string());
    env.set("HOME", (dir.path() / "home").string());
  }
  void make_old() {
    fs::create_directories(old_folder / "webview");
    test::write(old_folder / ".cookies", R"([{"name":"sid"}])");
    test::write(old_folder / "webview" / "storage", "kept");
  }
};

TEST(EarlierLocalFolder, IsMovedToItsPlaceWhenThatIsFree) {
  Folders f;
  f.make_old();
  sys::move_in_earlier_local_folder(f.folder);
  EXPECT_FALSE(fs::exists(f.old_folder));
  EXPECT_EQ(test::read(f.folder / ".cookies"), R"([{"name":"sid"}])");
  EXPECT_EQ(test::read(f.folder / "webview" / "storage"), "kept");
  struct stat st {};
  ASSERT_EQ(::stat(f.folder.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);  // a state folder made here is the user's alone
}

TEST(EarlierLocalFolder, IsLeftWhereItIsWhenItIsNotTheProgramsOwnToTake) {
  struct Case {
    const char* what;
    void (*arrange)(Folders&);
  } cases[] = {
      {"the folder already exists", [](Folders& f) { fs::create_directories(f.folder); }},
      {"a link stands at the folder's place", [](Folders& f) {
         fs::create_directories(f.folder.parent_path());
         fs::create_directory_symlink(f.dir.path() / "nowhere", f.folder);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Folders f;
    f.make_old();
    c.arrange(f);
    sys::move_in_earlier_local_folder(f.folder);
    EXPECT_EQ(test::read(f.old_folder / ".cookies"), R"([{"name":"sid"}])");
    EXPECT_FALSE(fs::exists(f.folder / ".cookies"));
  }
}

TEST(EarlierLocalFolder, ALinkInTheCacheIsNotFollowed) {
  Folders f;
  const fs::path elsewhere = f.dir.path() / "elsewhere";
  fs::create_directories(elsewhere);
  test::write(elsewhere / ".cookies", "[]");
  fs::create_directories(f.old_folder.parent_path());
  fs::create_directory_symlink(elsewhere, f.old_folder);
  sys::move_in_earlier_local_folder(f.folder);
  EXPECT_FALSE(fs::exists(f.folder));
  EXPECT_TRUE(fs::exists(elsewhere / ".cookies"));
}

TEST(EarlierLocalFolder, NothingHappensWithoutOne) {
  Folders f;
  sys::move_in_earlier_local_folder(f.folder);
  EXPECT_FALSE(fs::exists(f.folder));
  EXPECT_FALSE(fs::exists(f.dir.path() / "state"));
}

}  // namespace
}  // namespace fenu
