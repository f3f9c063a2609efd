#pragma once
// The one entry of the page's own commands: selects the command by its exact name, reads its arguments in
// the table's order and runs its body.
#include <optional>
#include <string>
#include <string_view>

#include "host/app.hpp"

namespace fenu {

// Argument readers. Each gives the value or the standard argument error naming the command and the key.
struct ArgError {
  std::string text;
};
std::expected<std::string, ArgError> arg_string(const host::InvokeRequest& req, std::string_view key);
std::expected<std::optional<std::string>, ArgError> arg_optional_string(const host::InvokeRequest& req,
                                                                        std::string_view key);
// A string naming a file: one holding a NUL character is refused, since the system would read the path
// only up to it while the checks saw all of it.
std::expected<std::string, ArgError> arg_path(const host::InvokeRequest& req, std::string_view key);
std::expected<bool, ArgError> arg_bool(const host::InvokeRequest& req, std::string_view key);
std::expected<host::Json, ArgError> arg_json(const host::InvokeRequest& req, std::string_view key);

// The standard argument error text.
std::string argument_error(std::string_view command, std::string_view key, std::string_view reason);

bool invoke_handler(host::InvokeRequest& req);

}  // namespace fenu
