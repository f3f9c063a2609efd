/*
 * Tests of fetch_request_from, which checks a fetch description's JSON fields and builds a
 * FetchRequest with a normalised url, or returns an error text. Also tests url_in_scope on those
 * normalised urls. The body travels separately as a RawBody pointer, and a null pointer means no
 * body.
 */
#include <gtest/gtest.h>

#include "host/http_service.hpp"
#include "host/permissions.hpp"

namespace fenu::host {
namespace {

Json describe(std::string url) { return Json{{"url", std::move(url)}}; }

TEST(FetchDescription, FieldsBecomeTheRequest) {
  // The body holds a NUL byte. Comparing it with sent shows all three bytes arrive, not a C string
  // cut short at the NUL.
  const RawBody sent{'a', 0, 'b'};
  RawBody body = sent;
  auto r = fetch_request_from(Json{{"method", "PATCH"},
                                   {"url", "HTTPS://Example.COM:8443/a/../b?q=1#f"},
                                   {"headers", Json::array({Json::array({"X-One", "1"}), Json::array({"x-two", ""})})},
                                   {"redirect", "manual"},
                                   {"connectTimeout", 250},
                                   {"timeout", 1500.7}},
                              &body);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->method, "PATCH");
  EXPECT_EQ(r->url, "https://Example.COM:8443/b?q=1#f");  // scheme and dot segments normalised
  // Headers keep their order and letter case, and an empty value is allowed. The url kept the
  // host's letter case.
  EXPECT_EQ(r->headers, (std::vector<std::pair<std::string, std::string>>{{"X-One", "1"}, {"x-two", ""}}));
  EXPECT_EQ(r->redirect, FetchRequest::Redirect::manual);
  EXPECT_EQ(r->connect_timeout_ms, 250);
  // A fractional timeout is cut to whole milliseconds: 1500.7 becomes 1500.
  EXPECT_EQ(r->timeout_ms, 1500);
  EXPECT_TRUE(r->has_body);
  EXPECT_EQ(r->body, sent);

  // With only a url and no body, the defaults are GET, follow redirects, no body and no timeout.
  auto plain = fetch_request_from(describe("http://h/"), nullptr);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->method, "GET");
  EXPECT_FALSE(plain->has_body);
  EXPECT_EQ(plain->redirect, FetchRequest::Redirect::follow);
  EXPECT_FALSE(plain->timeout_ms.has_value());
}

TEST(FetchDescription, WhatCouldChangeTheRequestOnTheWireIsRefused) {
  // Each error names the offending field or value. The rows refuse CR, LF or NUL in a header
  // value; a header name with a space, a colon or no characters; and a method with spaces or no
  // characters. Wrong shapes and negative or textual timeouts are refused too.
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json{{"url", "http://h/"}, {"headers", Json::array({Json::array({"X-A", "1\r\nX-Injected: 2"})})}},
       "invalid value of header X-A"},
      {Json{{"url", "http://h/"}, {"headers", Json::array({Json::array({"X-A", std::string("a\0b", 3)})})}},
       "invalid value of header X-A"},
      {Json{{"url", "http://h/"}, {"headers", Json::array({Json::array({"Bad Name", "1"})})}},
       "invalid header name: Bad Name"},
      {Json{{"url", "http://h/"}, {"headers", Json::array({Json::array({"X-A:", "1"})})}}, "invalid header name: X-A:"},
      {Json{{"url", "http://h/"}, {"headers", Json::array({Json::array({"", "1"})})}}, "invalid header name: "},
      {Json{{"url", "http://h/"}, {"method", "GET /x HTTP/1.1\r\n"}}, "invalid method: GET /x HTTP/1.1\r\n"},
      {Json{{"url", "http://h/"}, {"method", ""}}, "invalid method: "},
      {Json{{"url", "http://h/"}, {"headers", Json{{"X-A", "1"}}}},
       "invalid argument `headers` of fetch: expected a list of pairs"},
      {Json{{"url", "http://h/"}, {"redirect", "sometimes"}},
       "invalid argument `redirect` of fetch: expected follow, error or manual"},
      {Json{{"url", "http://h/"}, {"timeout", -1}}, "invalid argument `timeout` of fetch: expected milliseconds"},
      {Json{{"url", "http://h/"}, {"connectTimeout", "5"}},
       "invalid argument `connectTimeout` of fetch: expected milliseconds"},
      {Json::object(), "invalid argument `url` of fetch: missing"},
      // Addresses that do not parse cannot be in any scope.
      {describe("data:text/plain,hi"), "url not allowed on the configured scope: data:text/plain,hi"},
      {describe("not a url"), "url not allowed on the configured scope: not a url"},
      {describe(std::string("http://h/\0x", 10)), "url not allowed on the configured scope: " + std::string("http://h/\0x", 10)},
  };
  for (const auto& [description, error] : cases) {
    auto r = fetch_request_from(description, nullptr);
    ASSERT_FALSE(r.has_value()) << description.dump();
    EXPECT_EQ(r.error(), error) << description.dump();
  }
}

TEST(FetchDescription, NormalisedAddressesAgainstTheProgramsScope) {
  const auto set = resolved_permission_set();
  const std::vector<std::uint64_t> fetch_scope{1};
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://example.com/", true},
      {"https://example.com:8443/x?y#z", true},
      {"http://127.0.0.1:5000/api/mobile/v2/me", true},
      {"HTTP://EXAMPLE.COM", true},
      {"file:///etc/passwd", false},
      {"ftp://example.com/", false},
      {"app://localhost/index.html", false},
      {"ipc://localhost/accounts_list", false},
  };
  for (const auto& [url, allowed] : cases) {
    auto r = fetch_request_from(describe(url), nullptr);
    ASSERT_TRUE(r.has_value()) << url << ": " << r.error();
    EXPECT_EQ(url_in_scope(*set, fetch_scope, r->url), allowed) << url << " as " << r->url;
  }
}

}  // namespace
}  // namespace fenu::host
