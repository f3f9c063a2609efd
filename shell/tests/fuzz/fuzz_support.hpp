#pragma once
// Shared by the fuzz targets: the entry each target defines, a property check that reports the input, and
// a reader that splits one input into several values.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace fenu::fuzz {

// Ends the run with a message when a property does not hold; the input is then saved by the driver (or
// by the fuzzing engine, which treats the abort as a crash).
[[noreturn]] inline void property_failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "property failed: %s (%s:%d)\n", what, file, line);
  std::fflush(stderr);
  std::abort();
}

#define FUZZ_CHECK(cond) \
  do {                   \
    if (!(cond)) ::fenu::fuzz::property_failed(#cond, __FILE__, __LINE__); \
  } while (0)

// Hands out parts of an input: a part ends at the next NUL byte (or at the end).
class Parts {
 public:
  Parts(const std::uint8_t* data, std::size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}
  std::string next() {
    const auto nul = rest_.find('\0');
    std::string part(rest_.substr(0, nul));
    rest_ = nul == std::string_view::npos ? std::string_view() : rest_.substr(nul + 1);
    return part;
  }
  bool empty() const { return rest_.empty(); }
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

}  // namespace fenu::fuzz
