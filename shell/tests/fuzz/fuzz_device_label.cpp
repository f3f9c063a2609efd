// The device label from arbitrary reg answers: never more than 80 scalar values, always valid UTF-8, never
// empty (the Windows generation is always there), the same for the same answers.
#include <map>

#include "fuzz_support.hpp"
#include "main/device_label.hpp"
#include "sys/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fenu;
  fuzz::Parts parts(data, size);
  // One output per value reg is asked for, in the order the label asks for them.
  std::map<std::string, std::string> outputs;
  static constexpr const char* names[] = {"CurrentBuildNumber", "SystemManufacturer", "SystemProductName",
                                          "SystemVersion", "SystemFamily"};
  std::vector<std::string> raw;
  for (const char* n : names) {
    raw.push_back(parts.next());
    outputs[n] = std::string(n) + "    REG_SZ    " + raw.back() + "\r\n";
  }
  const RegRunner reg = [&](const std::vector<std::string>& args) -> std::expected<sys::ProcessResult, std::string> {
    const auto it = outputs.find(args.size() == 4 ? args[3] : "");
    if (it == outputs.end()) return sys::ProcessResult{1, "", "ERROR"};
    return sys::ProcessResult{0, it->second, ""};
  };
  const std::string label = device_label(reg);
  FUZZ_CHECK(sys::is_valid_utf8(label));
  FUZZ_CHECK(!label.empty());
  FUZZ_CHECK(sys::utf8_length(label) <= 80);
  FUZZ_CHECK(label == device_label(reg));
  // The values handed over directly, as reg's reading gives them (UTF-8, but with any blanks and NULs).
  for (auto& r : raw) r = sys::utf8_lossy(r);
  const std::string direct = compose_device_label(raw[0], FirmwareValues{raw[1], raw[2], raw[3], raw[4]});
  FUZZ_CHECK(sys::is_valid_utf8(direct));
  FUZZ_CHECK(sys::utf8_length(direct) <= 80);
  return 0;
}
