/*
 * Checks the embedded front-end table against the files on disk, and serve_asset's path
 * resolution, content types and Content-Security-Policy rewriting. TestTable builds small tables
 * of brotli entries and hashes. context_for wraps a table and a policy in an AppContext.
 * directives splits a served policy so its sources can be compared directive by directive. Nonces
 * in served policies are checked to be 64-bit decimals, to fill the page's placeholders in order
 * and to differ from load to load.
 */
#include <brotli/encode.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <charconv>
#include <deque>
#include <regex>
#include <set>
#include <sstream>

#include "host/assets.hpp"
#include "test_support.hpp"

namespace fenu::host {
namespace {

using ::testing::ElementsAre;

// The program's policy (seven directives) as the application context holds it.
constexpr const char* PROGRAM_POLICY =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline' https://fonts.googleapis.com; "
    "font-src 'self' https://fonts.gstatic.com; img-src 'self' blob: data:; media-src 'self' blob: mediastream:; "
    "connect-src 'self' ipc: http://ipc.localhost";

std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Makes a CSP hash source: the SHA-256 digest, base64-encoded by EVP_EncodeBlock and wrapped as
// 'sha256-…'. The 32 digest bytes give 44 base64 characters, so the result is 8 + 44 + 1 = 53
// characters long, which one test checks. The 64-byte buffer holds those 44 characters plus the
// terminator.
std::string sha256_source(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  unsigned char b64[64] = {};
  const int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

std::vector<unsigned char> brotli(const std::string& data) {
  // Sizes the buffer by the encoder's bound plus slack; on return, size holds the bytes written. A
  // failed compression is recorded through EXPECT_TRUE and does not stop the test.
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(data.size()) + 64);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                    reinterpret_cast<const std::uint8_t*>(data.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// A front end made in the test: keys with real brotli streams (or deliberately broken ones).
class TestTable {
 public:
  TestTable& add(std::string key, const std::string& plain) { return add_raw(std::move(key), brotli(plain)); }
  // Keys and streams live in deques, whose push_back never moves earlier elements. Whatever
  // EmbeddedFile keeps from keys_.back() and streams_.back() therefore stays valid as entries are
  // added.
  TestTable& add_raw(std::string key, std::vector<unsigned char> stream) {
    keys_.push_back(std::move(key));
    streams_.push_back(std::move(stream));
    files_.push_back({keys_.back(), streams_.back()});
    return *this;
  }
  TestTable& global_hash(CspHashKind kind, std::string source) {
    sources_.push_back(std::move(source));
    global_.push_back({kind, sources_.back()});
    return *this;
  }
  // Each call makes a new page entry holding a single hash of its own. The page name is stored in
  // keys_ only to keep it alive, not as a file.
  TestTable& page_hash(std::string page, CspHashKind kind, std::string source) {
    sources_.push_back(std::move(source));
    own_.push_back({{kind, sources_.back()}});
    keys_.push_back(std::move(page));
    pages_.push_back({keys_.back(), own_.back()});
    return *this;
  }
  // Rebuilds the table from the current lists on every call, so entries added after an earlier
  // call appear in the new result. The returned reference belongs to this object.
  const EmbeddedAssets& assets() {
    assets_ = {files_, global_, pages_};
    return assets_;
  }

 private:
  std::deque<std::string> keys_, sources_;
  std::deque<std::vector<unsigned char>> streams_;
  std::deque<std::vector<CspHash>> own_;
  std::vector<EmbeddedFile> files_;
  std::vector<CspHash> global_;
  std::vector<PageHashes> pages_;
  EmbeddedAssets assets_{};
};

// The context keeps only a pointer to the assets, so the table must outlive it. The default policy
// is the program's, and nullopt gives a context with no policy.
AppContext context_for(const EmbeddedAssets& assets, std::optional<std::string> csp = PROGRAM_POLICY) {
  AppContext ctx;
  ctx.assets = &assets;
  ctx.security.csp = std::move(csp);
  return ctx;
}

// "name a b; name2 c" -> {name: [a, b], name2: [c]}, in order.
std::vector<std::pair<std::string, std::vector<std::string>>> directives(const std::string& policy) {
  // Splits only on "; " and then on white space. A trailing "; " yields a last entry with an empty
  // name, and "a x; b" yields {a:[x], b:[]}.
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  std::size_t from = 0;
  while (from <= policy.size()) {
    const auto semi = policy.find("; ", from);
    std::istringstream words(policy.substr(from, semi == std::string::npos ? std::string::npos : semi - from));
    std::string name, word;
    words >> name;
    std::vector<std::string> sources;
    while (words >> word) sources.push_back(word);
    out.emplace_back(name, sources);
    if (semi == std::string::npos) break;
    from = semi + 2;
  }
  return out;
}

// Gives the sources of the first directive with this name. A missing directive records a test
// failure and gives an empty list.
std::vector<std::string> sources_of(const std::string& policy, const std::string& name) {
  for (auto& [n, s] : directives(policy))
    if (n == name) return s;
  ADD_FAILURE() << "no " << name << " in " << policy;
  return {};
}

// Drops the 7-character "'nonce-" prefix and the closing quote, so "'nonce-42'" yields "42".
std::vector<std::string> nonces_in(const std::vector<std::string>& sources) {
  std::vector<std::string> out;
  for (const auto& s : sources)
    if (s.starts_with("'nonce-")) out.push_back(s.substr(7, s.size() - 8));
  return out;
}

// True only for a nonempty string that from_chars reads completely as an unsigned 64-bit value and
// that prints back identically. This rejects leading zeros, signs and values beyond the 64-bit
// range.
bool is_u64_decimal(const std::string& s) {
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size() && std::to_string(n) == s;
}

// The order in which the embedded table is expected to list the front-end files.
const char* const FRONTEND_FILES[] = {"index.html", "boot.js", "tokens.css", "app.css", "main.js"};

// tokens.css is read from its own configured path, every other file from the front-end folder.
std::string frontend_file(const std::string& name) {
  return test::read(name == "tokens.css" ? std::filesystem::path(FENU_TOKENS_CSS)
                                         : std::filesystem::path(FENU_FRONTEND_DIR) / name);
}

// Each entry must decompress to exactly the file on disk and be stored in fewer bytes than it.
TEST(EmbeddedFrontend, TableHoldsTheFolderFilesExactly) {
  const auto& assets = embedded_frontend();
  ASSERT_EQ(assets.files.size(), std::size(FRONTEND_FILES));
  for (std::size_t i = 0; i < assets.files.size(); ++i) {
    const std::string name = FRONTEND_FILES[i];
    EXPECT_EQ(assets.files[i].key, "/" + name);
    const std::string plain = frontend_file(name);
    ASSERT_FALSE(plain.empty()) << name;
    const auto got = get(assets, "/" + name);
    ASSERT_TRUE(got) << name;
    EXPECT_EQ(text(*got), plain) << name;
    EXPECT_LT(assets.files[i].compressed.size(), plain.size()) << name << " is stored compressed";
  }
  // Keys compare byte for byte.
  EXPECT_FALSE(get(assets, "/Index.html"));
  // Lookups use the key as given: no leading slash is added and no trailing slash is dropped.
  EXPECT_FALSE(get(assets, "index.html"));
  EXPECT_FALSE(get(assets, "/index.html/"));
}

// The table carries two global script hashes, the boot script's and then the bundle's, and the
// entry page has none of its own. hashes() for the page still yields both, so it includes the
// global ones.
TEST(EmbeddedFrontend, HashesAreThoseOfTheBootScriptAndTheBundle) {
  const auto& assets = embedded_frontend();
  const std::string boot = sha256_source(frontend_file("boot.js"));
  const std::string bundle = sha256_source(frontend_file("main.js"));
  ASSERT_EQ(assets.global_hashes.size(), 2u);
  EXPECT_EQ(assets.global_hashes[0].kind, CspHashKind::script);
  EXPECT_EQ(assets.global_hashes[0].source, boot);
  EXPECT_EQ(assets.global_hashes[1].kind, CspHashKind::script);
  EXPECT_EQ(assets.global_hashes[1].source, bundle);
  EXPECT_EQ(boot.size(), 53u);
  ASSERT_EQ(assets.page_hashes.size(), 1u);
  EXPECT_EQ(assets.page_hashes[0].page, "/index.html");
  EXPECT_TRUE(assets.page_hashes[0].hashes.empty());

  std::vector<std::string> page;
  for (const auto& h : hashes(assets, "/index.html")) page.emplace_back(h.source);
  EXPECT_THAT(page, ElementsAre(boot, bundle));
}

// Paths are percent-decoded, lose their query and one trailing slash, and may leave out .html. A
// path naming no file falls back to /index.html. "/boot.js//" loses only one slash, so it names
// nothing and gets the entry page. Only .html responses carry a policy, so only the other bodies
// are compared with the files byte for byte.
TEST(ServeAsset, RequestPathsOfTheRealFrontEnd) {
  const auto ctx = context_for(embedded_frontend());
  struct Case {
    const char* path;
    const char* key;
    const char* type;
  } cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/index", "/index.html", "text/html"},
      {"/boot.js", "/boot.js", "text/javascript"},
      {"/boot.js/", "/boot.js", "text/javascript"},
      {"/%62oot.js", "/boot.js", "text/javascript"},
      {"/main.js?v=2", "/main.js", "text/javascript"},
      {"/tokens.css", "/tokens.css", "text/css"},
      {"/app.css", "/app.css", "text/css"},
      {"/settings", "/index.html", "text/html"},
      {"/chats/42/", "/index.html", "text/html"},
      {"/boot.js//", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto served = serve_asset(ctx, c.path);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->key, c.key);
    EXPECT_EQ(served->content_type, c.type);
    EXPECT_EQ(served->csp.has_value(), std::string_view(c.key).ends_with(".html"));
    if (!served->csp) {
      EXPECT_EQ(text(served->body), frontend_file(std::string(c.key).substr(1)));
    }
  }
}

TEST(ServeAsset, KeysAndFallbacksOfASmallTable) {
  // One byte is flipped and the last is cut off, making a broken stream. The trailing stream is
  // valid but followed by an extra zero byte. Both count as missing entries.
  std::vector<unsigned char> corrupt = brotli("never served");
  corrupt[corrupt.size() / 2] ^= 0xff;
  corrupt.resize(corrupt.size() - 1);
  std::vector<unsigned char> trailing = brotli("served twice");
  trailing.push_back(0x00);

  TestTable table;
  table.add("/docs.html", "docs")
      .add("/guide/index.html", "guide")
      .add("/both/index.html", "folder page")
      .add("/both.html", "named page")
      .add("/caf\xc3\xa9.txt", "accented")
      .add("/\xef\xbf\xbd.txt", "replacement")
      .add("/100%.txt", "percent")
      .add("/a/b", "slash")
      .add_raw("/notes", corrupt)
      .add("/notes.html", "notes page")
      .add_raw("/trailing.js", trailing)
      .add_raw("/empty", {});
  // There is no policy and no /index.html, so paths that resolve to nothing are not served at all.
  const auto ctx = context_for(table.assets(), std::nullopt);

  // %FF and a lone %C3 decode to invalid UTF-8 and are served from the key holding U+FFFD, so
  // invalid sequences become the replacement character. A lone % stays literal and %2F becomes a
  // slash. A folder path finds its index.html, but "/both" prefers /both.html to /both/index.html.
  struct Case {
    const char* path;
    std::optional<std::string> key;
    std::string body;
  } cases[] = {
      {"/docs", "/docs.html", "docs"},
      {"/docs/", "/docs.html", "docs"},
      {"/guide", "/guide/index.html", "guide"},
      {"/guide/", "/guide/index.html", "guide"},
      {"/both", "/both.html", "named page"},
      {"/caf%C3%A9.txt", "/caf\xc3\xa9.txt", "accented"},
      {"/caf%c3%a9.txt", "/caf\xc3\xa9.txt", "accented"},
      {"/%FF.txt", "/\xef\xbf\xbd.txt", "replacement"},
      {"/%C3.txt", "/\xef\xbf\xbd.txt", "replacement"},
      {"/100%.txt", "/100%.txt", "percent"},
      {"/a%2Fb", "/a/b", "slash"},
      {"/notes", "/notes.html", "notes page"},  // the broken stream counts as missing
      {"/nothing", std::nullopt, ""},           // no entry page to fall back on
      {"/", std::nullopt, ""},
      {"/trailing.js", std::nullopt, ""},
      {"/empty", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto served = serve_asset(ctx, c.path);
    ASSERT_EQ(served.has_value(), c.key.has_value());
    if (!served) continue;
    EXPECT_EQ(served->key, *c.key);
    EXPECT_EQ(text(served->body), c.body);
    EXPECT_FALSE(served->csp) << "no policy in the context";
  }
  // get itself treats the broken stream as absent, so /notes resolved to /notes.html above.
  EXPECT_FALSE(get(table.assets(), "/notes"));
  EXPECT_EQ(text(*get(table.assets(), "/notes.html")), "notes page");

  // With an entry page the same table serves it for every path that names nothing.
  table.add("/index.html", "entry");
  // assets() rebuilds the table, now with an entry page, which is served for every path that found
  // nothing above.
  const auto with_entry = context_for(table.assets(), std::nullopt);
  for (const char* path : {"/nothing", "/", "/notes/x", "/trailing.js"}) {
    const auto served = serve_asset(with_entry, path);
    ASSERT_TRUE(served) << path;
    EXPECT_EQ(served->key, "/index.html") << path;
  }
}

// The type comes from the extension alone. An unknown or missing extension gets
// application/octet-stream.
TEST(ServeAsset, ContentTypesFollowTheExtension) {
  TestTable table;
  for (const char* key : {"/a.html", "/a.js", "/a.css", "/a.json", "/a.svg", "/a.png", "/a.woff2", "/a.bin", "/a"})
    table.add(key, "x");
  const auto ctx = context_for(table.assets(), std::nullopt);
  const std::pair<const char*, const char*> cases[] = {
      {"/a.html", "text/html"},    {"/a.js", "text/javascript"}, {"/a.css", "text/css"},
      {"/a.json", "application/json"}, {"/a.svg", "image/svg+xml"}, {"/a.png", "image/png"},
      {"/a.woff2", "font/woff2"},  {"/a.bin", "application/octet-stream"}, {"/a", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(serve_asset(ctx, path)->content_type, type) << path;
}

// The page is served twice. Each time, script-src must gain the two hashes after 'self' and
// style-src one nonce after its three sources. The page's single style element must carry that
// nonce, no placeholder may remain, and every other directive must match the program policy. The
// two loads must use different nonces.
TEST(ServeAsset, EntryPagePolicyCarriesTheHashesAndTheStyleNonce) {
  const auto& assets = embedded_frontend();
  const auto ctx = context_for(assets);
  const std::string boot = sha256_source(frontend_file("boot.js"));
  const std::string bundle = sha256_source(frontend_file("main.js"));

  std::set<std::string> seen;
  for (int load = 0; load < 2; ++load) {
    const auto page = serve_asset(ctx, "/");
    ASSERT_TRUE(page && page->csp);
    const std::string body = text(page->body);
    const std::string& csp = *page->csp;

    EXPECT_THAT(sources_of(csp, "script-src"), ElementsAre("'self'", boot, bundle));
    const auto style = sources_of(csp, "style-src");
    ASSERT_EQ(style.size(), 4u) << csp;
    EXPECT_THAT(std::vector(style.begin(), style.begin() + 3),
                ElementsAre("'self'", "'unsafe-inline'", "https://fonts.googleapis.com"));
    const auto nonces = nonces_in(style);
    ASSERT_EQ(nonces.size(), 1u);
    EXPECT_TRUE(is_u64_decimal(nonces[0])) << nonces[0];

    // The one inline style element carries the header's nonce.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(body, m, std::regex("<style nonce=\"([^\"]*)\">")));
    EXPECT_EQ(m[1].str(), nonces[0]);
    EXPECT_EQ(body.find(STYLE_NONCE_PLACEHOLDER), std::string::npos);
    EXPECT_EQ(body.find(SCRIPT_NONCE_PLACEHOLDER), std::string::npos);
    // The first and last "nonce=" coincide only when the page holds at most one nonce attribute.
    EXPECT_EQ(body.find("nonce="), body.rfind("nonce="));

    // Everything else is the configured policy as it stands.
    auto expected = directives(PROGRAM_POLICY);
    auto got = directives(csp);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, expected[i].first);
      if (got[i].first != "script-src" && got[i].first != "style-src") {
        EXPECT_EQ(got[i].second, expected[i].second);
      }
    }
    // Directives are joined by exactly "; ", with no doubled or trailing semicolon.
    EXPECT_EQ(csp.find(";;"), std::string::npos);
    EXPECT_FALSE(csp.ends_with(";"));
    seen.insert(nonces[0]);
  }
  EXPECT_EQ(seen.size(), 2u) << "two loads get different nonces";
}

// The page holds two script placeholders and one style placeholder. /index.html has a hash of its
// own and /other.html does not.
TEST(ServeAsset, PolicyAdjustmentOfAPage) {
  const std::string page = std::string("<script nonce=\"") + std::string(SCRIPT_NONCE_PLACEHOLDER) +
                           "\">a()</script><script nonce=\"" + std::string(SCRIPT_NONCE_PLACEHOLDER) +
                           "\">b()</script><style nonce=\"" + std::string(STYLE_NONCE_PLACEHOLDER) + "\"></style>";
  TestTable table;
  table.add("/index.html", page)
      .add("/other.html", page)
      .global_hash(CspHashKind::script, "'sha256-global-script'")
      .global_hash(CspHashKind::style, "'sha256-global-style'")
      .page_hash("/index.html", CspHashKind::script, "'sha256-own-script'");

  // Odd spacing and a trailing semicolon are normalized away. A directive lacking 'self' gets it
  // appended, but 'SELF' counts as present. After that come one nonce per placeholder, the global
  // hashes of that kind and then the page's own. A flag that is off leaves its directive
  // untouched, 'self' included, and directives other than script-src and style-src are never
  // changed.
  struct Case {
    const char* name;
    std::string policy;
    const char* path;
    bool scripts, styles;
    std::vector<std::pair<std::string, std::vector<std::string>>> expected;  // nonces written as "N"
    std::size_t script_nonces, style_nonces;
  } cases[] = {
      {"lacking self, odd spacing, a trailing semicolon",
       "default-src 'none';script-src  https://cdn.example   ;  style-src 'SELF' ; img-src data:;",
       "/index.html", true, true,
       {{"default-src", {"'none'"}},
        {"script-src", {"https://cdn.example", "'self'", "N", "N", "'sha256-global-script'", "'sha256-own-script'"}},
        {"style-src", {"'SELF'", "N", "'sha256-global-style'"}},
        {"img-src", {"data:"}}},
       2, 1},
      {"a page without hashes of its own", "script-src 'self'; style-src 'self'", "/other.html", true, true,
       {{"script-src", {"'self'", "N", "N", "'sha256-global-script'"}},
        {"style-src", {"'self'", "N", "'sha256-global-style'"}}},
       2, 1},
      {"the shell may add nothing", "script-src https://a; style-src https://b", "/index.html", false, false,
       {{"script-src", {"https://a"}}, {"style-src", {"https://b"}}}, 0, 0},
      {"scripts only", "script-src https://a; style-src https://b", "/index.html", true, false,
       {{"script-src", {"https://a", "'self'", "N", "N", "'sha256-global-script'", "'sha256-own-script'"}},
        {"style-src", {"https://b"}}},
       2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = context_for(table.assets(), c.policy);
    ctx.security.add_script_nonces_and_hashes = c.scripts;
    ctx.security.add_style_nonces_and_hashes = c.styles;
    const auto served = serve_asset(ctx, c.path);
    ASSERT_TRUE(served && served->csp);
    const std::string body = text(served->body);

    auto got = directives(*served->csp);
    std::vector<std::string> nonces;
    // Nonces are collected in header order and masked as "N", so the directives can be compared
    // without knowing the nonce values.
    for (auto& [name, sources] : got)
      for (auto& s : sources)
        if (s.starts_with("'nonce-")) {
          nonces.push_back(s.substr(7, s.size() - 8));
          EXPECT_TRUE(is_u64_decimal(nonces.back())) << s;
          s = "N";
        }
    EXPECT_EQ(got, c.expected) << *served->csp;

    // Each nonce of the header stands in the page where a placeholder was, in order.
    std::string expected_body = page;
    std::size_t next = 0;
    // Builds the expected body by filling script placeholders first and then style ones, taking
    // the header's nonces in that same order. Placeholders of a kind that is switched off stay in
    // the page.
    for (auto placeholder : {SCRIPT_NONCE_PLACEHOLDER, STYLE_NONCE_PLACEHOLDER}) {
      const bool replaced = placeholder == SCRIPT_NONCE_PLACEHOLDER ? c.scripts : c.styles;
      if (!replaced) continue;
      for (auto at = expected_body.find(placeholder); at != std::string::npos; at = expected_body.find(placeholder)) {
        ASSERT_LT(next, nonces.size());
        expected_body.replace(at, placeholder.size(), nonces[next++]);
      }
    }
    // The number of placeholders filled must equal the number of nonces the case expects.
    EXPECT_EQ(next, c.script_nonces + c.style_nonces);
    EXPECT_EQ(body, expected_body);
    // No nonce may repeat within one response.
    EXPECT_EQ(std::set<std::string>(nonces.begin(), nonces.end()).size(), nonces.size()) << "each nonce is fresh";
  }
}

}  // namespace
}  // namespace fenu::host
