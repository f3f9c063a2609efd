// The jar's bounds and the order of use they are applied in, and the file form of its cookies.
#include <gtest/gtest.h>

#include <algorithm>

#include "host/cookie_jar.hpp"

namespace fenu::host {
namespace {

std::string line(const std::string& domain, const std::string& name, const std::string& value = "v") {
  const bool sub = domain.starts_with('.');
  return domain + "\t" + (sub ? "TRUE" : "FALSE") + "\t/\tFALSE\t0\t" + name + "\t" + value;
}

TEST(CookieJarBounds, PerSiteAndInAllTheMostRecentlyUsedStay) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, int>> groups;  // domain, cookies, least recently used first
    std::vector<int> kept;                            // per group
  } cases[] = {
      {"one site over its bound", {{"example.com", 200}}, {180}},
      {"subdomains are one site", {{"a.example.com", 100}, {".example.com", 50}, {"b.example.com", 100}}, {30, 50, 100}},
      {"other sites are not", {{"a.example.com", 180}, {"a.example.org", 180}}, {180, 180}},
      {"each address is a site of its own", {{"10.0.0.1", 180}, {"10.0.0.2", 180}, {"[::1]", 10}}, {180, 180, 10}},
      {"in all", {{"a.one", 2000}}, {0}},
  };
  // In all: seventeen sites of 180 (3060) after one of 2000; the 3000 used last are kept.
  for (int s = 0; s < 17; ++s) {
    cases[4].groups.emplace_back("x.site" + std::to_string(s), 180);
    cases[4].kept.push_back(s == 0 ? 120 : 180);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> lines;
    std::vector<std::size_t> group_of;
    for (std::size_t g = 0; g < c.groups.size(); ++g)
      for (int i = 0; i < c.groups[g].second; ++i) {
        lines.push_back(line(c.groups[g].first, "n" + std::to_string(i)));
        group_of.push_back(g);
      }
    const auto keep = within_bounds(lines);
    std::vector<int> kept(c.groups.size(), 0);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (!keep[i]) continue;
      ++kept[group_of[i]];
      // Within a group, only the latest are kept.
      if (i + 1 < lines.size() && group_of[i + 1] == group_of[i]) {
        EXPECT_TRUE(keep[i + 1]) << i;
      }
    }
    EXPECT_EQ(kept, c.kept);
  }
}

TEST(CookieJarBounds, ASiteIsTheRegistrableDomainUnderThePublicSuffixList) {
  struct Case {
    const char* domain;
    const char* site;
  } cases[] = {
      {"example.com", "example.com"},
      {"a.b.example.com", "example.com"},
      {".Example.COM", "example.com"},
      {"a.github.io", "a.github.io"},
      {"deep.b.github.io", "b.github.io"},
      {"x.co.uk", "x.co.uk"},
      {"www.y.co.uk", "y.co.uk"},
      {"github.io", "github.io"},  // a public suffix itself
      {"co.uk", "co.uk"},
      {"localhost", "localhost"},
      {"intranet", "intranet"},
      {"127.0.0.1", "127.0.0.1"},
      {"10.0.0.2", "10.0.0.2"},
      {"[::1]", "[::1]"},
      {"::1", "::1"},
      {"a.unknown-top", "a.unknown-top"},
      {"b.a.unknown-top", "a.unknown-top"},
  };
  for (const auto& c : cases) EXPECT_EQ(cookie_site(c.domain), c.site) << c.domain;

  // Neighbours under a public suffix keep their own bounds; hosts of one registrable domain share theirs.
  std::vector<std::string> lines{line("a.github.io", "sid"), line("x.co.uk", "sid"), line("app.example.com", "sid")};
  for (const char* crowd : {"b.github.io", "y.co.uk", "ads.example.com"})
    for (int i = 0; i < 180; ++i) lines.push_back(line(crowd, "n" + std::to_string(i)));
  const auto keep = within_bounds(lines);
  EXPECT_EQ((std::vector<bool>(keep.begin(), keep.begin() + 3)), (std::vector<bool>{true, true, false}));
  EXPECT_EQ(std::count(keep.begin(), keep.end(), true), 2 + 3 * 180);
}

TEST(CookieJarFile, FieldsThatAreNotUtf8ComeBackByteForByte) {
  const std::vector<std::string> lines{
      line("example.com", "sid", "\xff\xfe\x80"), line("example.com", "n\xe9", "caf\xe9"),
      line("example.com", "utf8", "caf\xc3\xa9"), "#HttpOnly_.example.com\tTRUE\t/p\xe9\tTRUE\t99\tk\tv"};
  const std::string text = jar_json_from_lines(lines);
  EXPECT_EQ(text.find("\xef\xbf\xbd"), std::string::npos) << text;
  EXPECT_NE(text.find("\"value\":\"caf\xc3\xa9\""), std::string::npos) << text;
  EXPECT_EQ(jar_lines_from_json(text), lines);
  // Hex that is not hex, or that decodes to a tab, leaves the record out.
  EXPECT_EQ(jar_lines_from_json(R"([{"domain":"e.com","hostOnly":true,"path":"/","secure":false,"expires":0,)"
                                R"("name":"a","valueHex":"f","httpOnly":false},)"
                                R"({"domain":"e.com","hostOnly":true,"path":"/","secure":false,"expires":0,)"
                                R"("name":"b","valueHex":"0961","httpOnly":false},)"
                                R"({"domain":"e.com","hostOnly":true,"path":"/","secure":false,"expires":0,)"
                                R"("name":"c","valueHex":"FF","httpOnly":false}])"),
            (std::vector<std::string>{"e.com\tFALSE\t/\tFALSE\t0\tc\t\xff"}));
}

TEST(CookieJarBounds, UseOrdersTheJarAndTiesGoToTheOlderCookie) {
  CookieUse use;
  const std::string sid = line("example.com", "sid", "s"), old = line("example.com", "old"),
                    other = line("other.org", "sid", "s");
  use.loaded({sid, old, other});
  EXPECT_EQ(use.order({other, old, sid}), (std::vector<std::string>{sid, old, other}));
  // A request to example.com carried sid: it is the most recently used, the same name elsewhere is not.
  use.sent("Example.COM", "sid=s; unknown=1");
  EXPECT_EQ(use.order({sid, old, other}), (std::vector<std::string>{old, other, sid}));
  // New and changed cookies are used now; among cookies used at one moment the newer goes first.
  const std::string fresh = line("example.com", "fresh"), changed = line("example.com", "old", "w");
  use.sent("example.com", "sid=s");
  EXPECT_EQ(use.order({sid, changed, other, fresh}), (std::vector<std::string>{other, sid, changed, fresh}));
  use.sent("a.example.com", "sid=s; fresh=v");  // a host-only cookie of example.com is not sent to a subdomain
  use.sent("example.com", "other=x");
  EXPECT_EQ(use.order({sid, changed, other, fresh}), (std::vector<std::string>{other, sid, changed, fresh}));
  use.sent("example.com", "old=w; sid=s; fresh=v");
  EXPECT_EQ(use.order({sid, changed, other, fresh}), (std::vector<std::string>{other, fresh, changed, sid}));
  // A domain cookie is sent to the subdomains too, a host-only one is not.
  const std::string wide = line(".example.com", "wide"), narrow = line("example.com", "narrow");
  EXPECT_EQ(use.order({wide, narrow, other}), (std::vector<std::string>{other, wide, narrow}));
  use.sent("deep.a.example.com", "wide=v; narrow=v");
  EXPECT_EQ(use.order({wide, narrow, other}), (std::vector<std::string>{other, narrow, wide}));
}

}  // namespace
}  // namespace fenu::host
