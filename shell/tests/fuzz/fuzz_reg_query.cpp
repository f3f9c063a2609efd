// Reading one value out of reg's query output: whatever the output, the value is valid UTF-8 text taken
// from a single line of it, without the type word, line breaks or surrounding blanks; reg that cannot start
// gives nothing.
#include "fuzz_support.hpp"
#include "main/device_label.hpp"
#include "sys/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fenu;
  fuzz::Parts parts(data, size);
  std::string name = parts.next();
  const std::string out(parts.rest());
  if (name.empty()) name = "SystemManufacturer";
  const RegRunner reg = [&](const std::vector<std::string>& args) -> std::expected<sys::ProcessResult, std::string> {
    FUZZ_CHECK(args.size() == 4 && args[0] == "query" && args[2] == "/v" && args[3] == name);
    return sys::ProcessResult{0, out, ""};
  };
  const auto value = reg_query_value(reg, "HKLM\\HARDWARE\\DESCRIPTION\\System\\BIOS", name);
  FUZZ_CHECK(value == reg_query_value(reg, "HKLM\\HARDWARE\\DESCRIPTION\\System\\BIOS", name));
  if (value) {
    FUZZ_CHECK(sys::is_valid_utf8(*value));
    FUZZ_CHECK(value->find('\n') == std::string::npos);
    FUZZ_CHECK(value->find("REG_SZ") == std::string::npos);
    FUZZ_CHECK(sys::utf8_lossy(out).find(*value) != std::string::npos);
    if (!value->empty()) {
      FUZZ_CHECK(value->front() != ' ' && value->front() != '\t' && value->back() != ' ' && value->back() != '\t');
    }
  }
  const RegRunner broken = [](const std::vector<std::string>&) -> std::expected<sys::ProcessResult, std::string> {
    return std::unexpected(std::string("cannot start"));
  };
  FUZZ_CHECK(!reg_query_value(broken, "HKLM\\X", name));
  return 0;
}
