#pragma once
// The origin of a document's address as a request from it would carry it: "scheme://host[:port]", or
// "null" when the address has no host. Shared by the program and its web-process extension, so that both
// name a page's origin the same way.
#include <glib.h>

#include <string>

namespace fenu::webext {

inline std::string document_origin(const char* uri) {
  GUri* parsed = uri ? g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr) : nullptr;
  if (!parsed) return "null";
  std::string origin = "null";
  if (g_uri_get_host(parsed)) {
    origin = std::string(g_uri_get_scheme(parsed)) + "://" + g_uri_get_host(parsed);
    if (g_uri_get_port(parsed) >= 0) origin += ":" + std::to_string(g_uri_get_port(parsed));
  }
  g_uri_unref(parsed);
  return origin;
}

}  // namespace fenu::webext
