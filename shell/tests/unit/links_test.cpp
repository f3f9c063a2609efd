/*
 * Tests which links open_url lets through, and how it asks to start the opener for them, judged
 * from the recorded starts and the answer.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

#include "main/links.hpp"
#include "sys/process.hpp"
#include "test_support.hpp"

namespace fenu {
namespace {

// Runs open_url with an empty search path, so an accepted link fails to start the opener and nothing runs;
// gives the answer and the starts that were asked for.
struct Outcome {
  std::expected<void, std::string> answer;
  std::vector<sys::ProcessCall> starts;
};
Outcome open_without_opener(const std::string& url) {
  test::TempDir empty;
  test::EnvGuard env({"PATH"});
  env.set("PATH", empty.path().string());
  Outcome out;
  sys::set_process_observer([&](const sys::ProcessCall& call) { out.starts.push_back(call); });
  out.answer = open_url(url);
  // Clearing the observer before returning stops later starts from writing into the local out
  // after this call has ended.
  sys::set_process_observer({});
  return out;
}

TEST(OpenUrl, LetsOnlySecureLinksWithoutControlCharactersThrough) {
  // base is 20 bytes, so padding to 2048 and 2049 bytes probes the upper length limit exactly.
  const std::string base = "https://example.org/";
  struct Case {
    std::string name;
    std::string url;
    bool accepted;
  } cases[] = {
      {"prefix alone, 8 bytes", "https://", true},
      {"plain link", "https://example.org/path?q=1#top", true},
      {"2048 bytes", base + std::string(2048 - base.size(), 'a'), true},
      {"2049 bytes", base + std::string(2049 - base.size(), 'a'), false},
      {"7 bytes", "https:/", false},
      {"empty", "", false},
      {"http", "http://example.org/", false},
      {"capital scheme", "HTTPS://example.org/", false},
      {"mixed-case scheme", "Https://example.org/", false},
      {"leading space", " https://example.org/", false},
      {"other scheme", "file:///etc/passwd", false},
      {"space", "https://example.org/a b", false},
      {"tab", "https://example.org/a\tb", false},
      {"line feed", "https://example.org/a\nb", false},
      {"carriage return", "https://example.org/a\rb", false},
      {"nul", std::string("https://example.org/a\0b", 23), false},
      {"unit separator", "https://example.org/a\x1f", false},
      {"DEL", "https://example.org/a\x7f", false},
      {"U+0080", "https://example.org/a\xc2\x80", false},
      {"U+0085 next line", "https://example.org/a\xc2\x85", false},
      {"U+009F", "https://example.org/a\xc2\x9f", false},
      {"U+00A0 no-break space", "https://example.org/a\xc2\xa0z", true},
      {"Cyrillic", "https://\xd0\xbf\xd1\x80\xd0\xb8\xd0\xbc\xd0\xb5\xd1\x80.\xd1\x80\xd1\x84/", true},
      {"quotes, ampersands, semicolons", "https://example.org/?a=\"1\"&b='2';c=%20", true},
      {"invalid UTF-8", "https://example.org/\xff", false},
  };
  // An accepted link fails only at the start, so its answer is the system's text for ENOENT, not
  // the refusal text.
  const std::string not_found = std::system_category().message(ENOENT);
  for (const auto& c : cases) {
    const auto out = open_without_opener(c.url);
    ASSERT_FALSE(out.answer.has_value()) << c.name;
    if (c.accepted) {
      EXPECT_EQ(out.answer.error(), not_found) << c.name;
      ASSERT_EQ(out.starts.size(), 1u) << c.name;
      EXPECT_EQ(out.starts[0].program, "rundll32") << c.name;
      // The link goes as its own argument after the handler entry, unchanged. The start is
      // detached and uses the no-window flag.
      EXPECT_EQ(out.starts[0].args, (std::vector<std::string>{"url.dll,FileProtocolHandler", c.url})) << c.name;
      EXPECT_EQ(out.starts[0].flags, sys::CREATE_NO_WINDOW_FLAG) << c.name;
      EXPECT_TRUE(out.starts[0].detached) << c.name;
    } else {
      EXPECT_EQ(out.answer.error(), "only https links can be opened") << c.name;
      EXPECT_TRUE(out.starts.empty()) << c.name;
    }
  }
}

}  // namespace
}  // namespace fenu
