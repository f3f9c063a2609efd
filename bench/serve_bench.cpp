// Serving an embedded file per request (lookup, decompression, and for a page the policy work) against brotli's
// own one-shot decoding of the same stored stream into a buffer of the known size. Both run interleaved in
// the same process; each figure is the median of the rounds.
#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/assets.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* POLICY =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline' https://fonts.googleapis.com; "
    "font-src 'self' https://fonts.gstatic.com; img-src 'self' blob: data:; media-src 'self' blob: mediastream:; "
    "connect-src 'self' ipc: http://ipc.localhost";

// Each timed call adds to this volatile total, so the compiler cannot drop the work being
// measured.
volatile std::size_t sink = 0;

std::span<const unsigned char> stream_of(const fenu::host::EmbeddedAssets& assets, std::string_view key) {
  for (const auto& f : assets.files)
    if (f.key == key) return f.compressed;
  std::fprintf(stderr, "no %.*s in the table\n", int(key.size()), key.data());
  std::exit(1);
}

// Finds the decompressed size by serving the stream from a one-file table under "/x". The baseline
// needs this size to allocate a buffer of exactly that length.
std::size_t plain_size(std::span<const unsigned char> stream) {
  const fenu::host::EmbeddedFile file{"/x", stream};
  const fenu::host::EmbeddedAssets one{{&file, 1}, {}, {}};
  return fenu::host::get(one, "/x")->size();
}

// Nanoseconds per call, median of `rounds` rounds of `per_round` calls; the two functions alternate by round.
std::pair<double, double> measure(const std::function<void()>& subject, const std::function<void()>& baseline,
                                  int per_round) {
  // An odd count, so that index 10 of the 21 sorted times is the median.
  constexpr int rounds = 21;
  std::vector<double> a, b;
  for (int i = 0; i < per_round; ++i) subject(), baseline();  // warm up
  for (int r = 0; r < rounds; ++r) {
    for (int which = 0; which < 2; ++which) {
      // Alternates which function runs first: in even rounds the subject, in odd rounds the
      // baseline (r = 1, which = 0 gives false == true, so the baseline). Each time still goes to
      // the list of the function that ran.
      const bool first = (r % 2 == 0) == (which == 0);
      const auto& fn = first ? subject : baseline;
      const auto start = Clock::now();
      for (int i = 0; i < per_round; ++i) fn();
      const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / per_round;
      (first ? a : b).push_back(ns);
    }
  }
  std::ranges::sort(a);
  std::ranges::sort(b);
  return {a[rounds / 2], b[rounds / 2]};
}

// A ratio above 1 means serving is slower than bare decoding; 110 us against 100 us prints 1.100.
void report(const char* what, std::pair<double, double> ns, const char* goal) {
  std::printf("%-44s %10.2f us   baseline %10.2f us   ratio %.3f   (%s)\n", what, ns.first / 1000, ns.second / 1000,
              ns.first / ns.second, goal);
}

void bench(const char* what, const fenu::host::AppContext& ctx, std::string_view path, std::string_view key,
           const char* goal) {
  const auto stream = stream_of(*ctx.assets, key);
  const std::size_t size = plain_size(stream);
  const auto subject = [&] {
    auto file = fenu::host::serve_asset(ctx, path);
    sink = sink + file->body.size() + (file->csp ? file->csp->size() : 0);
  };
  const auto baseline = [&] {
    std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[size]);
    std::size_t n = size;
    if (BrotliDecoderDecompress(stream.size(), stream.data(), &n, out.get()) != BROTLI_DECODER_RESULT_SUCCESS) std::exit(1);
    // Reading the middle byte makes the decoded contents part of the result.
    sink = sink + n + out[n / 2];
  };
  // About 40 ms per round for either.
  const auto start = Clock::now();
  for (int i = 0; i < 20; ++i) baseline();
  const double one = std::chrono::duration<double>(Clock::now() - start).count() / 20;
  // Sets the calls per round from the average of 20 baseline calls: at 0.5 ms each, 0.04 / 0.0005
  // gives 80. The floor of 1e-9 s avoids a division by zero, and the outer max keeps at least one
  // call.
  const int per_round = std::max(1, int(0.04 / std::max(one, 1e-9)));
  report(what, measure(subject, baseline, per_round), goal);
}

// A bundle of the size the messenger's real bundle has, from varied but repetitive script text.
std::string large_bundle(std::size_t size) {
  std::string out;
  out.reserve(size + 256);
  std::uint32_t x = 12345;
  for (int i = 0; out.size() < size; ++i) {
    // A linear congruential step. The unsigned arithmetic wraps modulo 2^32, so the names and
    // numbers vary but repeat the way real code does.
    x = x * 1103515245u + 12345u;
    out += "export function f" + std::to_string(i) + "(a, b) { const v" + std::to_string(x % 977) +
           " = a * " + std::to_string(x % 31) + " + b; return v" + std::to_string(x % 977) +
           " > 0 ? \"item-" + std::to_string((x >> 8) % 4096) + "\" : null; }\n";
  }
  // Cuts the text to exactly the wanted size, which may end in the middle of a line.
  out.resize(size);
  return out;
}

}  // namespace

int main() {
  fenu::host::AppContext ctx;
  ctx.assets = &fenu::host::embedded_frontend();
  ctx.security.csp = POLICY;

  std::printf("serving embedded files (median per request)\n");
  bench("serve /main.js", ctx, "/main.js", "/main.js", "goal <= 1.10");
  // Requests the path "/" while the baseline decodes the stored /index.html stream.
  bench("serve /index.html (with the policy work)", ctx, "/", "/index.html", "no goal");

  const std::string plain = large_bundle(1300127);
  std::vector<unsigned char> packed(BrotliEncoderMaxCompressedSize(plain.size()));
  std::size_t n = packed.size();
  // Compressed once at the highest quality, outside any timing.
  BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                        reinterpret_cast<const std::uint8_t*>(plain.data()), &n, packed.data());
  packed.resize(n);
  // The table points into packed, which must stay alive while the bench below runs; large_ctx sets
  // no policy.
  fenu::host::EmbeddedFile file{"/main.js", packed};
  fenu::host::EmbeddedAssets large{{&file, 1}, {}, {}};
  fenu::host::AppContext large_ctx;
  large_ctx.assets = &large;
  bench("serve a 1.3 MB /main.js", large_ctx, "/main.js", "/main.js", "goal <= 1.10");
  return 0;
}
