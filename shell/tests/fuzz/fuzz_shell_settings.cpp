// The strict reader of shell.json: an accepted text gives a whole record that the writer writes back to a
// text read as the same record; a record made of the input's parts survives a write and a read.
#include "fuzz_support.hpp"
#include "perf/settings.hpp"
#include "sys/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fenu;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto cfg = perf::parse_shell_settings(text);
  FUZZ_CHECK(cfg == perf::parse_shell_settings(text));
  if (cfg) {
    FUZZ_CHECK(cfg->renderer == "gpu" || cfg->renderer == "cpu" || cfg->renderer == "auto");
    FUZZ_CHECK(sys::is_valid_utf8(cfg->gpu));
    const auto again = perf::parse_shell_settings(perf::serialize_shell_settings(*cfg));
    FUZZ_CHECK(again && *again == *cfg);
  }
  fuzz::Parts parts(data, size);
  static constexpr const char* renderers[] = {"gpu", "cpu", "auto"};
  perf::Cfg made{renderers[size % 3], sys::utf8_lossy(parts.next()), size % 2 == 1};
  const auto back = perf::parse_shell_settings(perf::serialize_shell_settings(made));
  FUZZ_CHECK(back && *back == made);
  return 0;
}
