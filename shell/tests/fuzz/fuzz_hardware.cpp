// PowerShell's hardware answer read as JSON and turned into the adapter list: any output gives null or one
// JSON value; every adapter listed carries a well-formed id that agrees with its numbers, a name, a vendor,
// is never Microsoft's or VMware's, and at most the applied one (or a lone one) is active.
#include <cstdio>

#include "fuzz_support.hpp"
#include "perf/hardware.hpp"
#include "sys/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fenu;
  fuzz::Parts parts(data, size);
  const std::string applied_gpu = parts.next();
  const std::string applied_renderer = parts.next();
  const std::string out(parts.rest());
  const perf::ProcessRunner run = [&](std::string_view program, const std::vector<std::string>&,
                                      std::uint32_t) -> std::expected<sys::ProcessResult, std::string> {
    FUZZ_CHECK(program == "powershell");
    return sys::ProcessResult{0, out, ""};
  };
  const nlohmann::json facts = perf::query_hardware(run);
  if (!facts.is_null()) FUZZ_CHECK(sys::is_valid_utf8(out));
  const auto gpus = perf::parse_gpus(facts, applied_gpu, applied_renderer);
  FUZZ_CHECK(gpus == perf::parse_gpus(facts, applied_gpu, applied_renderer));
  int active = 0;
  for (const auto& g : gpus) {
    char id[16];
    std::snprintf(id, sizeof id, "%04x:%04x", g.vendor_id, g.device_id);
    FUZZ_CHECK(g.id == id);
    FUZZ_CHECK(g.vendor_id != 0x1414 && g.vendor_id != 0x15AD);
    FUZZ_CHECK(!g.name.empty() && sys::is_valid_utf8(g.name));
    FUZZ_CHECK(g.vendor == perf::vendor_name(g.vendor_id));
    if (g.active) {
      ++active;
      FUZZ_CHECK(applied_renderer != "cpu");
      FUZZ_CHECK(g.id == applied_gpu || (applied_gpu.empty() && gpus.size() == 1));
    }
    (void)nlohmann::json(g).dump();
  }
  // Several entries can share the applied id; without one, at most the lone adapter is active.
  if (applied_gpu.empty()) FUZZ_CHECK(active <= 1);
  return 0;
}
