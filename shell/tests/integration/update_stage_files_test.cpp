/*
 * Tests update_stage. It takes headers carrying the version, a payload, and a resolver for the
 * update folder, and stores the payload there as Fenu_<version>_x64-setup.exe. It writes to a
 * ".part" file of that name and then renames it. Before the write it removes the plain files and
 * links in the folder, leaving sub-folders and whatever lies beyond a link. The folder ends at
 * mode 0700 and the installer at 0600. Failures answer the system's message text, and any step
 * that already happened stays done.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <cerrno>
#include <system_error>

#include "main/update.hpp"
#include "test_support.hpp"

namespace fenu {
namespace {

namespace fs = std::filesystem;

// The fill byte defaults to 0x41. Only the first two bytes are set apart, so sizes below two would
// write out of range.
host::RawBody installer_bytes(std::size_t size, std::uint8_t fill = 0x41) {
  host::RawBody body(size, fill);
  body[0] = 'M';
  body[1] = 'Z';
  return body;
}

// The header name is capitalised here but lower case in the install tests, and update_stage
// accepts both.
host::Headers version(const std::string& v) { return {{"X-Version", v}}; }

std::string file_bytes(const fs::path& p) { return test::read(p); }
std::string as_text(const host::RawBody& b) { return std::string(b.begin(), b.end()); }
// The stat result is not checked: for a path that cannot be read, the zeroed struct yields 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}
// Sorted, so comparisons do not depend on the order the directory lists its entries.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(UpdateStageFolder, EmptiesTheFolderOfFilesAndStoresTheInstallerForItsOwnerOnly) {
  test::TempDir dir;
  const fs::path folder = dir.path() / "local" / "app.fenu.desktop" / "update";
  fs::create_directories(folder / "keep");
  fs::create_directories(folder / "empty");
  test::write(folder / "keep" / "inner.txt", "stays");
  test::write(folder / "Fenu_1.0_x64-setup.exe", "old installer");
  test::write(folder / "Fenu_1.2.3_x64-setup.part", "stale partial write");
  test::write(folder / "notes.txt", "beside");
  test::write(dir.path() / "outside.txt", "target");
  // A file link and a folder link inside the folder: both links must go while their targets stay
  // as they were.
  fs::create_symlink(dir.path() / "outside.txt", folder / "link.txt");
  fs::create_directory_symlink(dir.path(), folder / "dirlink");

  const auto body = installer_bytes(5000);
  auto answer = update_stage(version("1.2.3"), host::Payload{body}, [&] { return folder; });

  ASSERT_TRUE(answer.has_value()) << answer.error();
  const fs::path staged = folder / "Fenu_1.2.3_x64-setup.exe";
  EXPECT_EQ(*answer, staged.string());
  // Only the new installer and the two sub-folders remain, the non-empty "keep" as well as
  // "empty". The old installer, the stale ".part", the text file and both links are removed.
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"Fenu_1.2.3_x64-setup.exe", "empty", "keep"}));
  EXPECT_EQ(file_bytes(staged), as_text(body));
  EXPECT_EQ(test::read(folder / "keep" / "inner.txt"), "stays");
  EXPECT_EQ(test::read(dir.path() / "outside.txt"), "target");  // only the link went
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(staged), 0600u);
}

// Another process keeps putting a link where the installer is written, between the emptying of the folder
// and the write: the write never goes through it.
TEST(UpdateStageFolder, TheInstallerIsNeverWrittenThroughALink) {
  test::TempDir dir;
  const fs::path folder = dir.path() / "update";
  const fs::path target = dir.path() / "target.txt";
  test::write(target, "target");
  const unsigned target_mode = mode_of(target);
  fs::create_directories(folder);
  std::atomic<bool> done{false};
  // Races update_stage by recreating a link at the ".part" name whenever it is missing, so some
  // stagings find a link between emptying the folder and writing.
  std::thread planter([&] {
    const fs::path link = folder / "Fenu_1.2.3_x64-setup.part";
    while (!done) ::symlink(target.c_str(), link.c_str());
  });
  int refused = 0;
  for (int i = 0; i < 300; ++i) {
    auto answer = update_stage(version("1.2.3"), host::Payload{installer_bytes(4096)}, [&] { return folder; });
    if (!answer) {
      // A refused staging must answer the message for ELOOP, which open reports for a final link
      // it was told not to follow; any other error fails the test.
      EXPECT_EQ(answer.error(), std::system_category().message(ELOOP));
      ++refused;
    }
  }
  done = true;
  planter.join();
  // Counting refusals only feeds the message; the check is that the target's content never
  // changed.
  EXPECT_TRUE(test::read(target) == "target") << "written through the link; " << refused << " of 300 refused";
  // The target's mode is checked too, because following the link and changing its permissions
  // would not change its text.
  EXPECT_EQ(mode_of(target), target_mode);
}

TEST(UpdateStageFolder, ANewStagingReplacesTheInstallerOfAnotherVersion) {
  test::TempDir dir;
  const fs::path folder = dir.path() / "update";
  ASSERT_TRUE(update_stage(version("1.0"), host::Payload{installer_bytes(4096, 1)}, [&] { return folder; }));
  const auto second = installer_bytes(4100, 2);
  auto answer = update_stage(version("1.1"), host::Payload{second}, [&] { return folder; });
  ASSERT_TRUE(answer.has_value()) << answer.error();
  // The second staging's emptying removes the 1.0 installer, so only the 1.1 file is left.
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"Fenu_1.1_x64-setup.exe"}));
  EXPECT_EQ(file_bytes(*answer), as_text(second));
}

// A non-empty folder placed at the ".part" name makes the write fail, and one at the ".exe" name
// makes the rename fail. Both answer the EISDIR text.
TEST(UpdateStageFolder, AFailedWriteOrRenameLeavesTheFolderAsFarAsItGot) {
  const std::string is_a_directory = std::system_category().message(EISDIR);
  struct Case {
    std::string name;
    std::string blocking_folder;  // a non-empty sub-folder in the way
    std::vector<std::string> left;
  } cases[] = {
      {"write", "Fenu_1.2.3_x64-setup.part", {"Fenu_1.2.3_x64-setup.part"}},
      {"rename", "Fenu_1.2.3_x64-setup.exe", {"Fenu_1.2.3_x64-setup.exe", "Fenu_1.2.3_x64-setup.part"}},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const fs::path folder = dir.path() / "update";
    fs::create_directories(folder / c.blocking_folder);
    test::write(folder / c.blocking_folder / "x", "x");
    // Removed in both cases, which shows that the emptying runs before the step that fails.
    test::write(folder / "old.exe", "removed before the write");
    const auto body = installer_bytes(4096);
    auto answer = update_stage(version("1.2.3"), host::Payload{body}, [&] { return folder; });
    EXPECT_EQ(answer, std::unexpected(is_a_directory)) << c.name;
    EXPECT_EQ(names_in(folder), c.left) << c.name;
    if (c.name == "rename") {
      // When the rename fails, the ".part" file already holds the whole body.
      EXPECT_EQ(file_bytes(folder / "Fenu_1.2.3_x64-setup.part"), as_text(body));
    }
  }
}

// The resolver names a path under a plain file, so creating the folder fails with ENOTDIR and the
// file is left as it was.
TEST(UpdateStageFolder, AFolderThatCannotBeCreatedAnswersTheSystemsText) {
  test::TempDir dir;
  test::write(dir.path() / "file", "a file where a folder should be");
  auto answer = update_stage(version("1.2.3"), host::Payload{installer_bytes(4096)},
                             [&] { return dir.path() / "file" / "update"; });
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), std::system_category().message(ENOTDIR));
  EXPECT_EQ(test::read(dir.path() / "file"), "a file where a folder should be");
}

TEST(UpdateStageFolder, TakesUpTo300MiBInclusive) {
  test::TempDir dir;
  const fs::path folder = dir.path() / "update";
  // One byte over MAX_INSTALLER_BYTES is refused before the folder is even created.
  host::Payload payload{installer_bytes(MAX_INSTALLER_BYTES + 1, 0)};
  EXPECT_EQ(update_stage(version("9.9"), payload, [&] { return folder; }),
            std::unexpected(std::string("bad installer size")));
  EXPECT_FALSE(fs::exists(folder));

  // Trimming the same payload in place to exactly MAX_INSTALLER_BYTES makes it accepted, so the
  // limit is inclusive.
  payload.raw()->pop_back();
  auto answer = update_stage(version("9.9"), payload, [&] { return folder; });
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(fs::file_size(*answer), MAX_INSTALLER_BYTES);
}

}  // namespace
}  // namespace fenu
