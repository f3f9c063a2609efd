// The account commands over real files in a temporary folder, and the store's saves under failing and
// interrupted writes.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <set>
#include <system_error>

#include "kill_loop.hpp"
#include "host/cookie_jar.hpp"
#include "main/accounts.hpp"
#include "sys/files.hpp"
#include "test_support.hpp"

namespace fenu {
namespace {

namespace fs = std::filesystem;

// A user's data folders under a temporary root; either can be made unknown.
class Folders {
 public:
  explicit Folders(fs::path root) : roaming_(root / "roaming" / "app.fenu.desktop"), local_(root / "local" / "app.fenu.desktop") {}
  PathService paths() const {
    return [this](host::PathBase base) -> PathResult {
      const bool roaming = base == host::PathBase::app_data;
      if (!(roaming ? roaming_known : local_known)) return std::unexpected(std::string("unknown path"));
      return roaming ? roaming_ : local_;
    };
  }
  fs::path accounts() const { return roaming_ / "accounts.json"; }
  fs::path jar() const { return local_ / ".cookies"; }
  void put_accounts(const std::string& text) const {
    fs::create_directories(roaming_);
    test::write(accounts(), text);
  }
  void put_jar(const std::string& text) const {
    fs::create_directories(local_);
    test::write(jar(), text);
  }
  Store store() const { return parse_store(test::read(accounts())).value(); }

  bool roaming_known = true;
  bool local_known = true;
  fs::path roaming_, local_;
};

Saved entry(std::string id, std::string username, std::optional<std::string> handle, std::string cookies) {
  return Saved{std::move(id), std::move(username), std::move(handle), std::nullopt, std::move(cookies)};
}

// Counts relaunches and records the files as they stood at that moment.
struct RelaunchSpy {
  const Folders* folders;
  int calls = 0;
  std::string jar_then, accounts_then;
  Relauncher fn() {
    return [this] {
      ++calls;
      jar_then = test::read(folders->jar());
      accounts_then = test::read(folders->accounts());
    };
  }
};

std::string os_text(int err) { return std::system_category().message(err); }

TEST(AccountCommands, RememberChecksTheIdLengthInBytes) {
  struct Case {
    std::string id;
    bool accepted;
  } cases[] = {
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"", false},
      {[] { std::string s; for (int i = 0; i < 64; ++i) s += "é"; return s; }(), true},
      {[] { std::string s; for (int i = 0; i < 65; ++i) s += "é"; return s; }(), false},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    Folders f(dir.path());
    const auto r = account_remember(f.paths(), c.id, "ann", std::nullopt, std::nullopt);
    if (c.accepted) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(f.store().current, c.id);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "bad account id") << c.id.size();
      EXPECT_FALSE(fs::exists(f.accounts())) << c.id.size();
    }
  }
}

TEST(AccountCommands, RememberKeepsThePlaceAndReplacesTheFields) {
  test::TempDir dir;
  Folders f(dir.path());
  // No jar yet, then a blank one: the account keeps the empty jar.
  ASSERT_TRUE(account_remember(f.paths(), "a", "ann", "@ann", "pic"));
  f.put_jar(" \n\t ");
  ASSERT_TRUE(account_remember(f.paths(), "b", "bob", std::nullopt, std::nullopt));
  EXPECT_EQ(f.store(), (Store{"b", {Saved{"a", "ann", "@ann", "pic", "[]"}, entry("b", "bob", std::nullopt, "[]")}}));

  f.put_jar(" [\"jar a\"]\n");
  ASSERT_TRUE(account_remember(f.paths(), "a", "Ann", std::nullopt, "pic2"));
  EXPECT_EQ(f.store(),
            (Store{"a", {Saved{"a", "Ann", std::nullopt, "pic2", " [\"jar a\"]\n"}, entry("b", "bob", std::nullopt, "[]")}}));
  EXPECT_EQ(test::read(f.accounts()),
            R"({"current":"a","accounts":[{"id":"a","username":"Ann","handle":null,"avatar":"pic2","cookies":" [\"jar a\"]\n"},)"
            R"({"id":"b","username":"bob","handle":null,"avatar":null,"cookies":"[]"}]})");
  EXPECT_FALSE(fs::exists(f.accounts().string() + ".tmp"));

  // A jar that is not UTF-8 cannot be read, so it counts as blank.
  f.put_jar("\xFF\xFE");
  ASSERT_TRUE(account_remember(f.paths(), "c", "cy", std::nullopt, std::nullopt));
  EXPECT_EQ(f.store().accounts.back().cookies, "[]");

}

TEST(AccountCommands, ListShowsTheEntriesInOrderAndMarksTheCurrentOnes) {
  test::TempDir dir;
  Folders f(dir.path());
  struct Case {
    std::string file;
    std::string answer;
  } cases[] = {
      {R"({"current":"7","accounts":[{"id":"7","username":"ann","cookies":"secret"}]})",
       R"([{"id":"7","username":"ann","handle":null,"avatar":null,"current":true}])"},
      {R"({"current":"x","accounts":[["1","a","h"],["2","b",null,"p"]]})",
       R"([{"id":"1","username":"a","handle":"h","avatar":null,"current":false},{"id":"2","username":"b","handle":null,"avatar":"p","current":false}])"},
      {R"({"current":"1","accounts":[["1","a"],["2","b"],["1","c"]]})",
       R"([{"id":"1","username":"a","handle":null,"avatar":null,"current":true},{"id":"2","username":"b","handle":null,"avatar":null,"current":false},{"id":"1","username":"c","handle":null,"avatar":null,"current":true}])"},
      {"{broken", "[]"},
  };
  for (const auto& c : cases) {
    f.put_accounts(c.file);
    EXPECT_EQ(accounts_list(f.paths()).dump(), c.answer);
  }
  fs::remove(f.accounts());
  EXPECT_EQ(accounts_list(f.paths()).dump(), "[]");
}

TEST(AccountCommands, SwitchSwapsTheJarsThenRelaunches) {
  test::TempDir dir;
  Folders f(dir.path());
  const std::string start =
      serialize_store(Store{"a", {entry("a", "ann", std::nullopt, "jar a"), entry("b", "bob", std::nullopt, "jar b"),
                                  entry("e", "eve", std::nullopt, " ")}});
  struct Case {
    std::string live_jar;
    std::string target;
    std::optional<std::string> error;
    std::string jar_after;
    Store store_after;
  } cases[] = {
      {"live a", "b", std::nullopt, "jar b",
       Store{"b", {entry("a", "ann", std::nullopt, "live a"), entry("b", "bob", std::nullopt, "jar b"),
                   entry("e", "eve", std::nullopt, " ")}}},
      {"live a", "a", std::nullopt, "live a",
       Store{"a", {entry("a", "ann", std::nullopt, "live a"), entry("b", "bob", std::nullopt, "jar b"),
                   entry("e", "eve", std::nullopt, " ")}}},
      {"\n", "a", std::nullopt, "jar a", *parse_store(start)},
      {"live a", "e", std::nullopt, "[]",
       Store{"e", {entry("a", "ann", std::nullopt, "live a"), entry("b", "bob", std::nullopt, "jar b"),
                   entry("e", "eve", std::nullopt, " ")}}},
      {"live a", "B", "unknown account", "live a", *parse_store(start)},
  };
  for (const auto& c : cases) {
    f.put_accounts(start);
    f.put_jar(c.live_jar);
    RelaunchSpy spy{&f};
    const auto r = account_switch(f.paths(), c.target, spy.fn());
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
      EXPECT_EQ(spy.calls, 0);
      EXPECT_EQ(test::read(f.accounts()), start);
      EXPECT_EQ(test::read(f.jar()), c.jar_after);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(spy.calls, 1) << c.target;
    // Both files were complete before the relaunch.
    EXPECT_EQ(spy.jar_then, c.jar_after) << c.target;
    EXPECT_EQ(parse_store(spy.accounts_then), c.store_after) << c.target;
  }
}

TEST(AccountCommands, AddNewSignsOutAndASwitchAfterItDropsTheUnrememberedSignIn) {
  test::TempDir dir;
  Folders f(dir.path());
  f.put_accounts(serialize_store(Store{"a", {entry("a", "ann", std::nullopt, "old a"), entry("b", "bob", std::nullopt, "jar b")}}));

  // A blank live jar leaves the current account's saved jar as it was.
  f.put_jar("  ");
  RelaunchSpy spy{&f};
  ASSERT_TRUE(account_add_new(f.paths(), spy.fn()));
  EXPECT_EQ(spy.calls, 1);
  EXPECT_EQ(spy.jar_then, "[]");
  EXPECT_EQ(f.store(), (Store{std::nullopt, {entry("a", "ann", std::nullopt, "old a"), entry("b", "bob", std::nullopt, "jar b")}}));

  // With an account current, its live jar is kept before the jar is emptied.
  f.put_accounts(serialize_store(Store{"a", {entry("a", "ann", std::nullopt, "old a"), entry("b", "bob", std::nullopt, "jar b")}}));
  f.put_jar("live a");
  ASSERT_TRUE(account_add_new(f.paths(), spy.fn()));
  EXPECT_EQ(test::read(f.jar()), "[]");
  EXPECT_EQ(f.store(), (Store{std::nullopt, {entry("a", "ann", std::nullopt, "live a"), entry("b", "bob", std::nullopt, "jar b")}}));

  // The new sign-in was never remembered: switching back replaces it and keeps it nowhere.
  f.put_jar("new sign-in");
  ASSERT_TRUE(account_switch(f.paths(), "a", spy.fn()));
  EXPECT_EQ(spy.jar_then, "live a");
  EXPECT_EQ(f.store(), (Store{"a", {entry("a", "ann", std::nullopt, "live a"), entry("b", "bob", std::nullopt, "jar b")}}));
  EXPECT_EQ(test::read(f.accounts()).find("new sign-in"), std::string::npos);
}

TEST(AccountCommands, ForgetRemovesEveryEntryButNeverTheCurrentOne) {
  test::TempDir dir;
  Folders f(dir.path());
  const std::string start = R"({"current":"a","accounts":[["a","ann"],["b","bob"],["c","cy"],["b","bob2"]]})";
  struct Case {
    std::string file;
    std::string id;
    bool removed;
    std::string file_after;  // "": unchanged
  } cases[] = {
      {start, "a", false, ""},
      {start, "b", true, serialize_store(Store{"a", {entry("a", "ann", std::nullopt, ""), entry("c", "cy", std::nullopt, "")}})},
      {start, "zz", false, ""},
      {start, "A", false, ""},
      {"{\"current\":\"a\",\"current\":\"a\"}", "a", false, ""},  // unreadable: nothing to forget, nothing written
      {"not json", "b", false, ""},
  };
  for (const auto& c : cases) {
    f.put_accounts(c.file);
    const auto before = fs::last_write_time(f.accounts());
    const auto r = account_forget(f.paths(), c.id);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.removed) << c.id;
    EXPECT_EQ(test::read(f.accounts()), c.file_after.empty() ? c.file : c.file_after) << c.id;
    if (!c.removed) {
      EXPECT_EQ(fs::last_write_time(f.accounts()), before);
    }
    EXPECT_FALSE(fs::exists(f.accounts().string() + ".tmp"));
  }
  // Forgetting the same id again changes nothing.
  EXPECT_EQ(account_forget(f.paths(), "b"), false);
}

TEST(AccountCommands, UnknownFolders) {
  test::TempDir dir;
  Folders f(dir.path());
  f.put_accounts(R"({"current":"a","accounts":[["a","ann","h","p","jar a"],["b","bob","h","p","jar b"]]})");
  f.put_jar("live");

  // No local folder: the jar reads as "", and writing it fails; the store goes back to what it was.
  f.local_known = false;
  EXPECT_EQ(read_cookie_jar(f.paths()), "");
  EXPECT_EQ(write_cookie_jar(f.paths(), "[]"), std::unexpected(std::string("unknown path")));
  RelaunchSpy spy{&f};
  const std::string before = test::read(f.accounts());
  EXPECT_EQ(account_switch(f.paths(), "b", spy.fn()), std::unexpected(std::string("unknown path")));
  EXPECT_EQ(spy.calls, 0);
  EXPECT_EQ(test::read(f.accounts()), before);
  EXPECT_EQ(test::read(f.jar()), "live");

  // No roaming folder: the store loads empty and cannot be saved.
  f.local_known = true;
  f.roaming_known = false;
  EXPECT_EQ(load_store(f.paths()), Store{});
  EXPECT_EQ(account_remember(f.paths(), "a", "ann", std::nullopt, std::nullopt),
            std::unexpected(std::string("unknown path")));
  EXPECT_EQ(account_switch(f.paths(), "a", spy.fn()), std::unexpected(std::string("unknown account")));
  EXPECT_EQ(account_add_new(f.paths(), spy.fn()), std::unexpected(std::string("unknown path")));
  EXPECT_EQ(account_forget(f.paths(), "a"), false);
  EXPECT_EQ(test::read(f.jar()), "live");
  EXPECT_EQ(spy.calls, 0);
}

TEST(AccountCommands, FirstSaveCreatesTheFoldersAndAStoreOfOnlyTheRememberedAccount) {
  test::TempDir dir;
  Folders f(dir.path());
  EXPECT_EQ(load_store(f.paths()), Store{});
  EXPECT_EQ(read_cookie_jar(f.paths()), "");
  ASSERT_TRUE(save_store(f.paths(), Store{}));
  EXPECT_EQ(test::read(f.accounts()), R"({"current":null,"accounts":[]})");
  ASSERT_TRUE(write_cookie_jar(f.paths(), "[1]"));
  EXPECT_EQ(read_cookie_jar(f.paths()), "[1]");
  // Files holding cookies are the owner's alone.
  for (const auto& p : {f.accounts(), f.jar()}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
  }

  // A file that cannot be read counts as empty: remembering starts a new store.
  f.put_accounts("\xEF\xBB\xBF" + serialize_store(Store{"z", {entry("z", "zed", std::nullopt, "jz")}}));
  EXPECT_EQ(load_store(f.paths()), Store{});
  ASSERT_TRUE(account_remember(f.paths(), "a", "ann", std::nullopt, std::nullopt));
  EXPECT_EQ(f.store(), (Store{"a", {entry("a", "ann", std::nullopt, "[1]")}}));
}

// The files of a folder other than the ones named, by name.
std::map<std::string, std::string> other_files(const fs::path& folder, std::set<std::string> skip) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(folder))
    if (!skip.contains(e.path().filename().string())) out[e.path().filename().string()] = test::read(e.path());
  return out;
}

TEST(AccountsStoreFaults, ADamagedStoreIsKeptBesideTheNewOne) {
  const std::string good = serialize_store(Store{"a", {entry("a", "ann", std::nullopt, "jar a"), entry("b", "bob", "@b", "jar b")}});
  const std::string damaged[] = {
      "\xEF\xBB\xBF" + good,                                          // a byte-order mark in front
      R"({"current":"a","accounts":[{"id":"a","username":"ann","cookies":null}]})",  // a null cookies field
      good.substr(0, good.size() - 3),                                  // cut short
      good.substr(0, 20) + "\xFF" + good.substr(21),                    // not UTF-8
  };
  using Command = std::function<std::expected<void, std::string>(const Folders&, RelaunchSpy&)>;
  const std::pair<const char*, Command> commands[] = {
      {"account_remember", [](const Folders& f, RelaunchSpy&) { return account_remember(f.paths(), "n", "new", std::nullopt, std::nullopt); }},
      {"account_add_new", [](const Folders& f, RelaunchSpy& spy) { return account_add_new(f.paths(), spy.fn()); }},
  };
  for (const auto& [name, command] : commands) {
    SCOPED_TRACE(name);
    test::TempDir dir;
    Folders f(dir.path());
    f.put_jar("live");
    std::multiset<std::string> kept;
    for (const auto& text : damaged) {
      f.put_accounts(text);
      EXPECT_EQ(accounts_list(f.paths()).dump(), "[]");
      RelaunchSpy spy{&f};
      ASSERT_TRUE(command(f, spy));
      EXPECT_EQ(f.store().accounts.size(), std::string(name) == "account_remember" ? 1u : 0u);
      // Every damaged file so far is still there, each under a name of its own.
      kept.insert(text);
      std::multiset<std::string> found;
      for (const auto& [file, bytes] : other_files(f.roaming_, {"accounts.json"})) found.insert(bytes);
      EXPECT_EQ(found, kept);
    }
  }
}

TEST(AccountsStoreFaults, AStoreThatCannotBeReadIsAnsweredAndNothingIsWritten) {
  test::TempDir dir;
  Folders f(dir.path());
  fs::create_directories(f.accounts() / "a folder in its place");
  f.put_jar("live");
  RelaunchSpy spy{&f};
  const auto error = std::unexpected(os_text(EISDIR));
  EXPECT_EQ(account_remember(f.paths(), "a", "ann", std::nullopt, std::nullopt), error);
  EXPECT_EQ(account_switch(f.paths(), "a", spy.fn()), error);
  EXPECT_EQ(account_add_new(f.paths(), spy.fn()), error);
  EXPECT_EQ(account_forget(f.paths(), "a"), error);
  EXPECT_EQ(accounts_list(f.paths()).dump(), "[]");
  EXPECT_EQ(spy.calls, 0);
  EXPECT_EQ(other_files(f.roaming_, {"accounts.json"}), (std::map<std::string, std::string>{}));
  EXPECT_EQ(test::read(f.jar()), "live");
}

TEST(AccountCommands, AJarThatCannotBeWrittenLeavesTheStoreAsItWas) {
  test::TempDir dir;
  Folders f(dir.path());
  const std::string before = R"({"current":"a","accounts":[["a","ann",null,null,"jar a"],["b","bob",null,null,"jar b"]],"x":1})";
  f.put_accounts(before);
  // A folder with something in it stands where the jar goes.
  fs::create_directories(f.jar() / "in the way");
  RelaunchSpy spy{&f};
  const auto error = std::unexpected(os_text(EISDIR));
  EXPECT_EQ(account_switch(f.paths(), "b", spy.fn()), error);
  EXPECT_EQ(test::read(f.accounts()), before);
  EXPECT_EQ(account_add_new(f.paths(), spy.fn()), error);
  EXPECT_EQ(test::read(f.accounts()), before);
  EXPECT_EQ(spy.calls, 0);
  // With no store at all, none is left behind either.
  fs::remove(f.accounts());
  EXPECT_EQ(account_add_new(f.paths(), spy.fn()), error);
  EXPECT_FALSE(fs::exists(f.accounts()));
}

// The HTTP client's live jar as the account commands see it, with a log of what they asked of it.
struct LiveJar final : host::CookieJarControl {
  std::string jar;
  std::vector<std::string> log;
  std::string live_jar() override {
    log.push_back("live");
    return jar;
  }
  void hold_writes() override { log.push_back("hold"); }
  void resume_writes() override { log.push_back("resume"); }
};

TEST(AccountCommands, TheLiveJarIsTakenAndItsWritesHeldUntilTheRelaunch) {
  test::TempDir dir;
  Folders f(dir.path());
  const std::string start = serialize_store(Store{"a", {entry("a", "ann", std::nullopt, "jar a"), entry("b", "bob", std::nullopt, "jar b")}});
  f.put_jar("the file, written a while ago");
  LiveJar live;
  live.jar = "live a";

  // Remembering takes the live jar; the writes go on.
  f.put_accounts(start);
  ASSERT_TRUE(account_remember(f.paths(), "a", "ann", std::nullopt, std::nullopt, &live));
  EXPECT_EQ(f.store().accounts[0].cookies, "live a");
  EXPECT_EQ(live.log, (std::vector<std::string>{"live"}));

  // Switching and beginning a new account hold the writes before they take the jar, and keep them held
  // while they write it and relaunch.
  using Command = std::function<std::expected<void, std::string>(const Relauncher&)>;
  const std::pair<Command, std::string> commands[] = {
      {[&](const Relauncher& r) { return account_switch(f.paths(), "b", r, &live); }, "jar b"},
      {[&](const Relauncher& r) { return account_add_new(f.paths(), r, &live); }, "[]"},
  };
  for (const auto& [command, jar_after] : commands) {
    f.put_accounts(start);
    live.log.clear();
    std::vector<std::string> at_relaunch;
    std::string jar_then;
    ASSERT_TRUE(command([&] {
      at_relaunch = live.log;
      jar_then = test::read(f.jar());
    }));
    EXPECT_EQ(at_relaunch, (std::vector<std::string>{"hold", "live"}));
    EXPECT_EQ(jar_then, jar_after);
    EXPECT_EQ(f.store().accounts[0].cookies, "live a");
  }

  // A command that fails lets the writes go on; one that writes nothing holds nothing.
  f.put_accounts(start);
  live.log.clear();
  fs::remove(f.jar());
  fs::create_directories(f.jar() / "in the way");
  EXPECT_FALSE(account_switch(f.paths(), "b", [] { FAIL() << "relaunched"; }, &live));
  EXPECT_EQ(live.log, (std::vector<std::string>{"hold", "live", "resume"}));
  EXPECT_EQ(test::read(f.accounts()), start);
  live.log.clear();
  EXPECT_EQ(account_switch(f.paths(), "nobody", [] { FAIL() << "relaunched"; }, &live),
            std::unexpected(std::string("unknown account")));
  EXPECT_EQ(live.log, std::vector<std::string>{});
}

// A tmpfs of its own under a temporary folder, unmounted at the end. Mounting needs root and a system
// that allows it; where it does not, the test is skipped.
class SmallFileSystem {
 public:
  SmallFileSystem(fs::path where, std::size_t bytes) : where_(std::move(where)) {
    fs::create_directories(where_);
    const std::string opts = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::geteuid() != 0) error_ = "not running as root";
    else if (::mount("tmpfs", where_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) != 0) error_ = os_text(errno);
    else mounted_ = true;
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  bool make_read_only() {
    return ::mount(nullptr, where_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) == 0;
  }

 private:
  fs::path where_;
  bool mounted_ = false;
  std::string error_;
};

TEST(AccountCommands, AStartFinishesASwitchThatAKillCutShort) {
  test::TempDir dir;
  Folders f(dir.path());
  const std::vector<Saved> saved{entry("a", "ann", std::nullopt, "jar a"), entry("b", "bob", std::nullopt, " ")};
  Store pending_b{"b", saved, true};
  Store pending_new{std::nullopt, saved, true};
  Store pending_unknown{"x", saved, true};
  struct Case {
    const char* what;
    std::string store;
    std::string jar_after;  // the jar file starts as "jar a", the sign-in the cut-short switch left from
    std::optional<Store> store_after;
  } cases[] = {
      {"a switch to b", serialize_store(pending_b), "[]", Store{"b", saved}},
      {"a new account", serialize_store(pending_new), "[]", Store{std::nullopt, saved}},
      {"a switch back to a", serialize_store(Store{"a", saved, true}), "jar a", Store{"a", saved}},
      {"a target no longer saved", serialize_store(pending_unknown), "[]", Store{"x", saved}},
      {"a settled store", serialize_store(Store{"b", saved}), "jar a", Store{"b", saved}},
      {"a store of a version without the mark", R"({"current":"b","accounts":[["a","ann",null,null,"jar a"]]})",
       "jar a", Store{"b", {entry("a", "ann", std::nullopt, "jar a")}}},
      {"only true marks a switch", R"({"current":"b","accounts":[],"jarPending":1})", "jar a", Store{"b", {}}},
      {"a damaged store", "{", "jar a", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    f.put_accounts(c.store);
    f.put_jar("jar a");
    ASSERT_TRUE(settle_account_switch(f.paths()));
    EXPECT_EQ(test::read(f.jar()), c.jar_after);
    if (c.store_after) EXPECT_EQ(f.store(), *c.store_after);
    else EXPECT_EQ(test::read(f.accounts()), c.store);
  }
  // The mark is a key that a reader without it skips; a settled store is written as before.
  const std::string marked = serialize_store(pending_b);
  EXPECT_EQ(marked.substr(marked.size() - 19), R"(,"jarPending":true})");
  EXPECT_EQ(serialize_store(Store{}), R"({"current":null,"accounts":[]})");

  // No jar can be written: the store keeps its mark, and the next start tries again.
  f.put_accounts(marked);
  fs::remove(f.jar());
  fs::create_directories(f.jar() / "in the way");
  EXPECT_FALSE(settle_account_switch(f.paths()));
  EXPECT_EQ(test::read(f.accounts()), marked);
}

TEST(AccountCommands, WhileASwitchStandsUnsettledTheLiveJarGoesOnlyWhereThePageSays) {
  test::TempDir dir;
  Folders f(dir.path());
  // The start could not finish the switch to b: whose sign-in the live jar holds is not known.
  const Store unsettled{"b", {entry("a", "ann", std::nullopt, "jar a"), entry("b", "bob", std::nullopt, "jar b"),
                              entry("c", "cid", std::nullopt, "jar c")},
                        true};
  f.put_accounts(serialize_store(unsettled));
  f.put_jar("live, a's or b's");
  RelaunchSpy spy{&f};
  ASSERT_TRUE(account_switch(f.paths(), "c", spy.fn()));
  EXPECT_EQ(spy.jar_then, "jar c");
  EXPECT_EQ(parse_store(spy.accounts_then),
            (Store{"c", {entry("a", "ann", std::nullopt, "jar a"), entry("b", "bob", std::nullopt, "jar b"),
                         entry("c", "cid", std::nullopt, "jar c")}}));

  // The page names the sign-in it has: that settles it.
  f.put_accounts(serialize_store(unsettled));
  f.put_jar("live a");
  ASSERT_TRUE(account_remember(f.paths(), "a", "ann", std::nullopt, std::nullopt));
  EXPECT_EQ(f.store(), (Store{"a", {entry("a", "ann", std::nullopt, "live a"), entry("b", "bob", std::nullopt, "jar b"),
                                    entry("c", "cid", std::nullopt, "jar c")}}));
}

TEST(AccountsStoreFaults, AKillAtAnyPointOfTheSwitchesLeavesEachAccountWithItsOwnCookies) {
  test::TempDir dir;
  const fs::path folder = dir.path() / "app.fenu.desktop";
  const PathService paths = [folder](host::PathBase) -> PathResult { return folder; };
  const auto jar = [](const std::string& sid) {
    return R"([{"domain":"127.0.0.1","hostOnly":true,"path":"/","secure":false,"expires":0,"name":"sid","value":")" +
           sid + R"(","httpOnly":false}])";
  };
  // The sid cookie of a jar text: ID or ID.ROUND; nothing for an empty jar.
  const auto sid_of = [](const std::string& text) -> std::optional<std::string> {
    const auto lines = host::jar_lines_from_json(text);
    if (!lines || lines->empty()) return std::nullopt;
    return lines->front().substr(lines->front().rfind('\t') + 1);
  };
  const auto owner = [](const std::string& sid) { return sid.substr(0, sid.find('.')); };
  fs::create_directories(folder);
  test::write(folder / "accounts.json",
              serialize_store(Store{"a", {entry("a", "ann", std::nullopt, jar("a")), entry("b", "bob", std::nullopt, jar("b")),
                                          entry("c", "cid", std::nullopt, jar("c"))}}));
  test::write(folder / ".cookies", jar("a"));
  // The kills fall within the first rounds: switches to b and c, a new account, a sign-in again.
  test::kill_while_writing(
      std::string(FENU_FIXTURE_DIR) + "/account_switcher", {folder.string()}, 60,
      [&] { return !load_store(paths).current; },
      [&](const std::string& where) {
        if (!where.ends_with("after the kill")) return;
        // What the next start finds, once it has finished a switch that the kill cut short.
        ASSERT_TRUE(settle_account_switch(paths)) << where;
        const Store store = load_store(paths);
        ASSERT_EQ(store.accounts.size(), 3u) << where;
        for (const auto& account : store.accounts) {
          const auto sid = sid_of(account.cookies);
          ASSERT_TRUE(sid) << where << ": " << account.id << " holds " << account.cookies;
          EXPECT_EQ(owner(*sid), account.id) << where;
        }
        const auto live = sid_of(test::read(folder / ".cookies"));
        // A new sign-in may hold anything until it is remembered; a saved account's is its own.
        if (store.current) {
          ASSERT_TRUE(live) << where;
          EXPECT_EQ(owner(*live), *store.current) << where;
        }
        EXPECT_FALSE(store.jar_pending) << where;
      });
}

TEST(AccountsStoreFaults, SaveIntoAReadOnlyFileSystemLeavesTheFile) {
  test::TempDir dir;
  Folders f(dir.path());
  SmallFileSystem mount(f.roaming_, 1 << 20);
  if (!mount.mounted()) GTEST_SKIP() << "cannot mount a file system: " << mount.error();
  ASSERT_TRUE(account_remember(f.paths(), "a", "ann", std::nullopt, std::nullopt));
  const std::string before = test::read(f.accounts());
  ASSERT_TRUE(mount.make_read_only()) << os_text(errno);

  EXPECT_EQ(account_remember(f.paths(), "b", "bob", std::nullopt, std::nullopt), std::unexpected(os_text(EROFS)));
  RelaunchSpy spy{&f};
  EXPECT_EQ(account_add_new(f.paths(), spy.fn()), std::unexpected(os_text(EROFS)));
  EXPECT_EQ(spy.calls, 0);
  EXPECT_FALSE(fs::exists(f.jar()));  // the jar is written only after the store was saved
  EXPECT_EQ(test::read(f.accounts()), before);
}

TEST(AccountsStoreFaults, SaveIntoAFullFileSystemLeavesTheFile) {
  test::TempDir dir;
  Folders f(dir.path());
  SmallFileSystem mount(f.roaming_, 256 * 1024);
  if (!mount.mounted()) GTEST_SKIP() << "cannot mount a file system: " << mount.error();
  ASSERT_TRUE(account_remember(f.paths(), "a", "ann", std::nullopt, std::nullopt));
  const std::string before = test::read(f.accounts());

  // Fill what is left, then try to save a store larger than the free space.
  {
    const std::string block(4096, 'x');
    std::string filler;
    while (sys::write_file(f.roaming_ / "filler", filler + block)) filler += block;
  }
  f.put_jar(std::string(128 * 1024, 'j'));
  const auto r = account_remember(f.paths(), "b", "bob", std::nullopt, std::nullopt);
  EXPECT_EQ(r, std::unexpected(os_text(ENOSPC)));
  EXPECT_EQ(test::read(f.accounts()), before);
  EXPECT_EQ(load_store(f.paths()), (Store{"a", {entry("a", "ann", std::nullopt, "[]")}}));

  // With room again, the next save goes through over the partial temporary file.
  fs::remove(f.roaming_ / "filler");
  ASSERT_TRUE(account_remember(f.paths(), "b", "bob", std::nullopt, std::nullopt));
  EXPECT_EQ(f.store().accounts.size(), 2u);
  EXPECT_FALSE(fs::exists(f.accounts().string() + ".tmp"));
}

TEST(AccountsStoreFaults, AProcessKilledWhileSavingNeverLeavesAnUnreadableFile) {
  test::TempDir dir;
  const fs::path folder = dir.path() / "app.fenu.desktop";
  const fs::path file = folder / "accounts.json";
  test::kill_while_writing(std::string(FENU_FIXTURE_DIR) + "/account_saver", {folder.string()}, 40,
                           [&] { return fs::exists(file); }, [&](const std::string& where) {
                             if (!fs::exists(file)) return;
                             const auto loaded = parse_store(test::read(file));
                             ASSERT_TRUE(loaded) << where;
                             EXPECT_FALSE(loaded->accounts.empty()) << where;
                           });
}

}  // namespace
}  // namespace fenu
