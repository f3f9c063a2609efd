// Staging a 300 MiB installer (checks, emptying the update folder, writing the temporary file, renaming it)
// against cp writing the same bytes from a file in the page cache to the same file system. The body is
// already in memory for the staging, as the bridge hands it over. The two alternate round by round in the
// same run; each figure is the median of the rounds. FENU_BENCH_ROUNDS sets the rounds (7).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "main/update.hpp"
#include "sys/files.hpp"
#include "sys/paths.hpp"
#include "sys/process.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "update_stage_bench: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace

int main() {
  const int rounds = std::max(1, std::atoi(std::getenv("FENU_BENCH_ROUNDS") ? std::getenv("FENU_BENCH_ROUNDS") : "7"));
  std::random_device rd;
  const fs::path root = fenu::sys::temp_dir() / ("fenu-update-bench-" + std::to_string(rd()));
  const fs::path folder = root / "update";
  const fs::path source = root / "installer.bin";
  const fs::path copy = root / "copy" / "installer.bin";
  fs::create_directories(copy.parent_path());

  fenu::host::RawBody bytes(fenu::MAX_INSTALLER_BYTES);
  std::mt19937_64 gen(42);
  for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    const auto v = gen();
    std::memcpy(bytes.data() + i, &v, 8);
  }
  bytes[0] = 'M';
  bytes[1] = 'Z';
  if (auto w = fenu::sys::write_file(source, std::as_bytes(std::span(bytes))); !w) fail(w.error());
  const fenu::host::Payload payload{std::move(bytes)};
  const fenu::host::Headers headers{{"x-version", "1.2.3"}};

  const auto stage = [&] {
    const auto start = Clock::now();
    auto staged = fenu::update_stage(headers, payload, [&] { return folder; });
    if (!staged) fail(staged.error());
    return seconds_since(start);
  };
  const auto cp = [&] {
    const auto start = Clock::now();
    auto run = fenu::sys::run_and_wait("cp", {source.string(), copy.string()}, 0);
    if (!run || run->exit_code != 0) fail("cp failed");
    return seconds_since(start);
  };

  stage(), cp();  // warm up: both targets exist from here on, so every round replaces a 300 MiB file
  std::vector<double> a, b;
  for (int r = 0; r < rounds; ++r) {
    if (r % 2 == 0) a.push_back(stage()), b.push_back(cp());
    else b.push_back(cp()), a.push_back(stage());
  }
  std::ranges::sort(a);
  std::ranges::sort(b);
  const double subject = a[a.size() / 2], baseline = b[b.size() / 2];
  std::printf("staging 300 MiB: %.3f s   cp of the same bytes: %.3f s   ratio %.2f (goal at most 1.20)\n", subject,
              baseline, subject / baseline);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
