// The baseline of the HTTP benchmark: libcurl on its own, in one process, against the same loopback server.
// Usage: fenu-bench-curl SMALL_URL COUNT BIG_URL
// Prints one JSON line: the mean round trip of COUNT GETs of SMALL_URL in a row over one reused connection (ms)
// and the throughput of one download of BIG_URL into memory (MiB/s).
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

size_t keep(char* data, size_t size, size_t n, void* user) {
  auto* out = static_cast<std::string*>(user);
  out->append(data, size * n);
  return size * n;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s SMALL_URL COUNT BIG_URL\n", argv[0]);
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* curl = curl_easy_init();
  std::string body;
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");

  const int count = std::atoi(argv[2]);
  curl_easy_setopt(curl, CURLOPT_URL, argv[1]);
  for (int i = 0; i < 10; ++i) {  // warms the connection up
    body.clear();
    if (curl_easy_perform(curl) != CURLE_OK) return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    body.clear();
    if (curl_easy_perform(curl) != CURLE_OK) return 1;
  }
  const double trip_ms = seconds_since(start) * 1000 / count;

  body.clear();
  body.reserve(80u << 20);
  curl_easy_setopt(curl, CURLOPT_URL, argv[3]);
  const auto t = std::chrono::steady_clock::now();
  if (curl_easy_perform(curl) != CURLE_OK) return 1;
  const double secs = seconds_since(t);
  std::printf("{\"small_ms\": %.4f, \"big_mib_s\": %.2f, \"big_bytes\": %zu}\n", trip_ms,
              body.size() / 1048576.0 / secs, body.size());
  curl_easy_cleanup(curl);
  return 0;
}
