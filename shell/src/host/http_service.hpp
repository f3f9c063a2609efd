#pragma once
// The HTTP client service ("http"): the page's fetch over the shell's HTTP client, whose cookie jar lives in
// the file ".cookies" of the local application-data folder. Its set-up creates that folder and loads the
// jar; after a response has stored cookies it writes the whole jar back in the background, once more at the
// orderly exit, and before the built-in restart when a write is still waiting. The account commands take the live jar from it and hold its writes while they put
// another jar in the file (host/cookie_jar.hpp: CookieJarControl).
//
// Operations (each granted with a URL scope, host/permissions.hpp):
//   fetch              {method, url, headers: [[name, value]...], redirect, connectTimeout, timeout} as JSON,
//                      or the body as raw bytes with that description, percent-encoded, in the header
//                      FETCH_DESCRIPTION_HEADER; answers the request's id (rid). Nothing is sent yet.
//   fetch_send         {rid}: sends it; answers {status, statusText, url, headers, rid} once the head is in
//   fetch_read_body    {rid}: answers the id of a data channel that streams the body (host/channel.hpp)
//   fetch_cancel       {rid}: cancels the request, sent or not
//   fetch_cancel_body  {rid}: stops the body and forgets the request
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/app.hpp"
#include "host/http_client.hpp"

namespace fenu::host {

inline constexpr std::string_view COOKIE_JAR_FILE_NAME = ".cookies";
inline constexpr std::string_view FETCH_DESCRIPTION_HEADER = "X-Fenu-Fetch";

std::unique_ptr<Service> http_client_service();

// The running application's HTTP client service, as the account commands reach its jar; nothing when the
// application has none.
CookieJarControl* cookie_jar_control(const AppHandle& app);

// The service's scope error for an address that its scope does not admit.
std::string scope_error(std::string_view url);

// The request that a fetch description (and its body, when the call carried one) stands for. The address
// comes back in its normalised form, the one the scope is checked against and the request goes to. The
// body, when there is one, is moved into the request.
std::expected<FetchRequest, std::string> fetch_request_from(const Json& description, RawBody* body);

// The page-side script: adds `http.fetch` to the global API object.
std::string http_api_script();

}  // namespace fenu::host
