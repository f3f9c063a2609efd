// Earlier versions kept the local application-data folder (the cookie jar, the web view's storage) in the
// cache folder. A start finds it there and moves it to its place, so an update neither signs the user out nor
// loses the page's storage; on another file system it is copied, and a copy cut short loses nothing.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <thread>

#include "sys/paths.hpp"
#include "test_support.hpp"

// Passed to posix_spawn so that the mover inherits the XDG variables this test set.
extern char** environ;

namespace fenu {
namespace {

namespace fs = std::filesystem;

constexpr const char* ID = "app.fenu.desktop";

// Points the state, cache and home folders into one temporary folder. `old_folder` is the cache
// location and `folder` the state location; both are computed from `dir`, which is declared first.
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
  // The result converts to true on success and carries an error text otherwise, as the
  // failing-copy test reads it.
  EXPECT_TRUE(sys::move_in_earlier_local_folder(f.folder));
  EXPECT_FALSE(fs::exists(f.old_folder));
  EXPECT_EQ(test::read(f.folder / ".cookies"), R"([{"name":"sid"}])");
  EXPECT_EQ(test::read(f.folder / "webview" / "storage"), "kept");
  struct stat st {};
  ASSERT_EQ(::stat(f.folder.parent_path().c_str(), &st), 0);
  // The state folder created on the way gets mode 0700, whatever the umask allows.
  EXPECT_EQ(st.st_mode & 07777, 0700u);  // a state folder made here is the user's alone
}

// In both cases the call still reports success; the earlier folder simply stays in the cache
// untouched.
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
    EXPECT_TRUE(sys::move_in_earlier_local_folder(f.folder));
    EXPECT_EQ(test::read(f.old_folder / ".cookies"), R"([{"name":"sid"}])");
    EXPECT_FALSE(fs::exists(f.folder / ".cookies"));
  }
}

// A link standing where the earlier folder would be is not taken as one. Nothing appears in state,
// and the linked folder keeps its file.
TEST(EarlierLocalFolder, ALinkInTheCacheIsNotFollowed) {
  Folders f;
  const fs::path elsewhere = f.dir.path() / "elsewhere";
  fs::create_directories(elsewhere);
  test::write(elsewhere / ".cookies", "[]");
  fs::create_directories(f.old_folder.parent_path());
  fs::create_directory_symlink(elsewhere, f.old_folder);
  EXPECT_TRUE(sys::move_in_earlier_local_folder(f.folder));
  EXPECT_FALSE(fs::exists(f.folder));
  EXPECT_TRUE(fs::exists(elsewhere / ".cookies"));
}

TEST(EarlierLocalFolder, NothingHappensWithoutOne) {
  Folders f;
  EXPECT_TRUE(sys::move_in_earlier_local_folder(f.folder));
  EXPECT_FALSE(fs::exists(f.folder));
  // With nothing to move, not even the state parent folder is created.
  EXPECT_FALSE(fs::exists(f.dir.path() / "state"));
}

// A tmpfs of its own, unmounted at the end: the other side of a move across file systems. Mounting needs
// root; without it the test is skipped.
class Tmpfs {
 public:
  Tmpfs(fs::path where, std::size_t bytes) : where_(std::move(where)) {
    fs::create_directories(where_);
    const std::string opts = "size=" + std::to_string(bytes) + ",mode=0700";
    // Mounts only as root and only if mount succeeds. The size cap is what lets the failing-copy
    // test run out of space.
    mounted_ = ::geteuid() == 0 && ::mount("tmpfs", where_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) == 0;
  }
  ~Tmpfs() {
    // A lazy detach, so the mount goes away even while something still holds it open.
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path where_;
  bool mounted_ = false;
};

// Every entry below a folder: a file's bytes, a link's target behind "-> ", a folder as "/".
std::map<fs::path, std::string> tree(const fs::path& folder) {
  std::map<fs::path, std::string> out;
  std::error_code ec;
  // The error-code form makes a missing folder yield an empty map instead of throwing.
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const auto rel = fs::relative(it->path(), folder);
    // Links are tested first because is_directory follows them; a link to a folder would otherwise
    // read as "/". Other kinds, such as a FIFO, are left out.
    if (it->is_symlink()) out[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_directory()) out[rel] = "/";
    else if (it->is_regular_file()) out[rel] = test::read(it->path());
  }
  return out;
}

// Paths compare element by element, so a folder comes before its entries and exists before they
// are written.
void make_tree(const fs::path& folder, const std::map<fs::path, std::string>& entries) {
  fs::create_directories(folder);
  for (const auto& [rel, content] : entries) {
    if (content == "/") fs::create_directories(folder / rel);
    else if (content.starts_with("-> ")) fs::create_symlink(content.substr(3), folder / rel);
    else test::write(folder / rel, content);
  }
}

TEST(EarlierLocalFolder, OnAnotherFileSystemItIsCopiedThenTheEarlierOneRemoved) {
  Folders f;
  // Only the cache is on tmpfs, so moving it to state crosses file systems and takes the copying
  // path.
  Tmpfs cache(f.dir.path() / "cache", 16 << 20);
  if (!cache.mounted()) GTEST_SKIP() << "cannot mount a file system here";
  f.make_old();
  // Checks that permissions are kept, that a relative link is copied as a link with the same
  // target, and that a FIFO is skipped.
  fs::permissions(f.old_folder / ".cookies", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink("webview/storage", f.old_folder / "storage-link");
  ASSERT_EQ(::mkfifo((f.old_folder / "pipe").c_str(), 0600), 0);
  auto before = tree(f.old_folder);
  ASSERT_TRUE(sys::move_in_earlier_local_folder(f.folder));
  EXPECT_FALSE(fs::exists(f.old_folder));
  before.erase("pipe");  // no data in it: not copied
  EXPECT_EQ(tree(f.folder), before);
  EXPECT_EQ(fs::status(f.folder / ".cookies").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // Nothing else was left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(f.folder.parent_path()), fs::directory_iterator()), 1);
}

// A 256 KiB tmpfs under state cannot hold the 1 MiB file, so the copy hits ENOSPC. The error must
// name the earlier folder and that error. The partial copy must be gone from state, and the source
// must be unchanged.
TEST(EarlierLocalFolder, ACopyThatFailsLeavesTheEarlierFolderAndSaysWhy) {
  Folders f;
  Tmpfs state(f.dir.path() / "state", 256 << 10);
  if (!state.mounted()) GTEST_SKIP() << "cannot mount a file system here";
  f.make_old();
  test::write(f.old_folder / "webview" / "large", std::string(1 << 20, 'x'));
  const auto before = tree(f.old_folder);
  const auto moved = sys::move_in_earlier_local_folder(f.folder);
  ASSERT_FALSE(moved);
  EXPECT_NE(moved.error().find(f.old_folder.string()), std::string::npos) << moved.error();
  EXPECT_NE(moved.error().find(std::system_category().message(ENOSPC)), std::string::npos) << moved.error();
  EXPECT_EQ(tree(f.old_folder), before);
  EXPECT_EQ(fs::directory_iterator(f.dir.path() / "state"), fs::directory_iterator());
}

TEST(EarlierLocalFolder, ACopyKilledAtAnyPointLosesNothingAndTheNextStartFinishesIt) {
  Folders f;
  Tmpfs cache(f.dir.path() / "cache", 64 << 20);
  if (!cache.mounted()) GTEST_SKIP() << "cannot mount a file system here";
  std::map<fs::path, std::string> files{{"webview", "/"}, {"webview/db", "/"}};
  // Sixty 16 KiB files, alternating between `webview` and `webview/db`, for about 960 KiB. That is
  // enough for a kill to land mid-copy.
  for (int i = 0; i < 60; ++i)
    files[fs::path(i % 2 ? "webview/db" : "webview") / ("f" + std::to_string(i))] = std::string(16 << 10, char('a' + i % 26));
  files[".cookies"] = R"([{"name":"sid"}])";
  // The fixture program performs the move for the folder passed as its one argument.
  const std::string mover = std::string(FENU_FIXTURE_DIR) + "/local_folder_mover";
  char* argv[] = {const_cast<char*>(mover.c_str()), const_cast<char*>(f.folder.c_str()), nullptr};
  const auto start = [&] {
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, mover.c_str(), nullptr, nullptr, argv, environ), 0);
    return pid;
  };
  const auto wait = [](pid_t pid) {
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    return status;
  };
  const auto fresh = [&] {
    fs::remove_all(f.folder);
    fs::remove_all(f.old_folder);
    make_tree(f.old_folder, files);
  };

  fresh();
  // One whole, unkilled run is timed, so that kill delays can be spread across its length.
  const auto began = std::chrono::steady_clock::now();
  ASSERT_EQ(wait(start()), 0);
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began);
  ASSERT_EQ(tree(f.folder), files);

  // The seed goes into the trace so that a failing round can be replayed.
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  std::uniform_int_distribution<long long> pause(0, span.count());
  // Stops after the first failing round instead of piling up repeats.
  for (int round = 0; round < 20 && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seed));
    fresh();
    const pid_t pid = start();
    // A random pause from zero to the measured span, then SIGKILL, which leaves no chance to clean
    // up.
    std::this_thread::sleep_for(std::chrono::microseconds(pause(rng)));
    ::kill(pid, SIGKILL);
    wait(pid);
    // Either the earlier folder is whole, or the folder is in its place whole (and the earlier one perhaps
    // partly removed).
    if (fs::exists(f.folder)) EXPECT_EQ(tree(f.folder), files);
    else EXPECT_EQ(tree(f.old_folder), files);
    // The next start ends what this one began.
    EXPECT_EQ(wait(start()), 0);
    // The second, unkilled start must finish whatever state the first one left behind.
    EXPECT_EQ(tree(f.folder), files);
  }
}

}  // namespace
}  // namespace fenu
