/*
 * Tests the bounded reader read_own_file and the in-place writer write_file against things other
 * than a plain file at the path. outcome folds each read result into one string, so a table of
 * cases can name the expected result: the failure kind with its text, a byte count, or none.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "sys/files.hpp"
#include "test_support.hpp"

namespace fenu {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t BOUND = 100;

// What a bounded read gave, in short.
std::string outcome(const fs::path& path, sys::Links links) {
  auto r = sys::read_own_file(path, BOUND, links);
  if (!r) {
    switch (r.error().kind) {
      case sys::ReadFailure::Kind::unreadable: return "unreadable: " + r.error().text;
      case sys::ReadFailure::Kind::not_a_file: return "not a file: " + r.error().text;
      case sys::ReadFailure::Kind::too_large: return "too large: " + r.error().text;
    }
  }
  // A value holding nothing reads as none; this is how a missing path and an unfollowed link come
  // out.
  return *r ? std::to_string((*r)->size()) + " bytes" : "none";
}

// Whatever stands in the file's place, the read answers at once: a pipe without a writer, a device that never
// ends and a sparse terabyte included.
TEST(OwnFiles, OnlyARegularFileIsReadAndOnlyUpToTheBound) {
  test::TempDir dir;
  const fs::path d = dir.path();
  test::write(d / "exact", std::string(BOUND, 'x'));
  test::write(d / "over", std::string(BOUND + 1, 'x'));
  { std::ofstream(d / "giant"); }
  // Sets a size of 2^40 bytes without writing data, so the file is sparse and must still be
  // refused at once.
  fs::resize_file(d / "giant", std::uintmax_t{1} << 40);
  // A pipe with no writer: a plain blocking open to read would wait for one, yet the read must
  // answer at once.
  ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", d / "device");
  fs::create_symlink(d / "exact", d / "link");
  fs::create_directory(d / "folder");

  const struct {
    const char* name;
    sys::Links links;
    std::string expected;
  } cases[] = {
      {"missing", sys::Links::follow, "none"},
      {"exact", sys::Links::follow, "100 bytes"},
      {"over", sys::Links::follow, "too large: File too large"},
      {"giant", sys::Links::follow, "too large: File too large"},
      {"pipe", sys::Links::follow, "not a file: Not a regular file"},
      {"device", sys::Links::follow, "not a file: Not a regular file"},
      {"device", sys::Links::not_followed, "none"},
      {"link", sys::Links::follow, "100 bytes"},
      {"link", sys::Links::not_followed, "none"},
      {"folder", sys::Links::follow, "unreadable: Is a directory"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(d / c.name, c.links), c.expected) << c.name << (c.links == sys::Links::follow ? "" : " (link kept)");
}

std::string write_error(const fs::path& path) {
  auto w = sys::write_file(path, std::string_view("x"));
  return w ? "written" : w.error();
}

// A write in place goes into a regular file only: not into a pipe, read or not, nor a device a link leads to.
TEST(OwnFiles, AWriteInPlaceNeverGoesIntoAPipeOrADevice) {
  test::TempDir dir;
  const fs::path pipe = dir.path() / "pipe", device = dir.path() / "device", file = dir.path() / "file";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  fs::create_symlink("/dev/null", device);

  EXPECT_EQ(write_error(pipe), "Not a regular file");
  // With a reader present, the refusal can't hinge on a missing reader. The read after it shows
  // that no byte arrived.
  const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(write_error(pipe), "Not a regular file");
  char byte;
  EXPECT_LE(::read(reader, &byte, 1), 0);
  ::close(reader);
  EXPECT_EQ(write_error(device), "Not a regular file");
  // The refusal left the link in place and did not replace it with a regular file.
  EXPECT_TRUE(fs::is_symlink(device));

  ASSERT_TRUE(sys::write_file(file, std::string_view("longer text")).has_value());
  // A shorter text over a longer one must leave only the shorter, so the old tail is cut off.
  ASSERT_TRUE(sys::write_file(file, std::string_view("short")).has_value());
  EXPECT_EQ(test::read(file), "short");
}

}  // namespace
}  // namespace fenu
