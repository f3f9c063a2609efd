// A stand-alone driver for the fuzz targets where no fuzzing engine is linked: replays every file of the
// given corpus folders, then mutates corpus entries at random (bit flips, byte changes, inserts, deletes,
// splices and JSON punctuation) until the run or time budget is spent.
//   <target> [-runs=N] [-max_total_time=S] [-seed=N] [-max_len=N] <corpus folder or file>...
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
// Defined only in AddressSanitizer builds (where __SANITIZE_ADDRESS__ is set), so main registers
// save_current as the sanitizer's death callback only then.
#define FENU_FUZZ_DEATH_CALLBACK 1
#endif

#include <algorithm>
#include <chrono>
#include <csignal>
#include <memory>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "fuzz_support.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Points at the input inside the target call, and is null between runs, so a death outside a run
// saves nothing.
const Bytes* current = nullptr;

// Writes the input being run when the process is about to die (sanitizer report or failed property).
void save_current() {
  if (!current) return;
  const char* dir = std::getenv("FUZZ_ARTIFACT_DIR");
  // Each crash writes to the same name, so a later crash in another run overwrites the earlier
  // file.
  std::filesystem::path path = std::filesystem::path(dir ? dir : ".") / "crash-input";
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(current->data()), static_cast<std::streamsize>(current->size()));
  std::fprintf(stderr, "input saved to %s (%zu bytes)\n", path.c_str(), current->size());
  // Clearing it makes a second call write nothing, for example the death callback and then the
  // abort handler both firing for one failure.
  current = nullptr;
}

void on_abort(int) {
  save_current();
  // The default handler is restored before aborting again, so the second SIGABRT ends the process
  // instead of coming back here.
  std::signal(SIGABRT, SIG_DFL);
  std::abort();
}

void run_one(const Bytes& input) {
  // A private copy of exactly the input's size, so reads past the end are caught.
  std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[input.size() ? input.size() : 1]);
  if (!input.empty()) std::memcpy(copy.get(), input.data(), input.size());
  current = &input;
  LLVMFuzzerTestOneInput(copy.get(), input.size());
  current = nullptr;
}

// Cases 4 and 5 both insert one of these, so token inserts are 2 of the 8 equally likely mutation
// kinds.
constexpr std::string_view kTokens[] = {"{",      "}",     "[",      "]",      "\"",   ":",    ",",     "\\",
                                        "\\u",    "null",  "true",   "false",  "0",    "-1",   "1e999", "\xff",
                                        "\xc3\xa9", "\xed\xa0\x80", "\xf0\x9f\x98\x80", "%", "%2F", "%00", "/",
                                        "..",     "*",     "://",    "REG_SZ", "    ", "\r\n", "\n",   "\t"};

Bytes mutate(const std::vector<Bytes>& corpus, std::mt19937_64& rng, std::size_t max_len) {
  // Gives a value in [0, n), and 0 when n is 0, so an empty vector yields insert position 0.
  auto pick = [&](std::size_t n) { return n ? static_cast<std::size_t>(rng() % n) : 0; };
  Bytes b = corpus.empty() ? Bytes{} : corpus[pick(corpus.size())];
  // Between 1 and 6 mutations are stacked on one picked entry.
  const int rounds = 1 + static_cast<int>(pick(6));
  for (int r = 0; r < rounds; ++r) {
    switch (pick(8)) {
      case 0:
        if (!b.empty()) b[pick(b.size())] ^= static_cast<std::uint8_t>(1u << pick(8));
        break;
      case 1:
        if (!b.empty()) b[pick(b.size())] = static_cast<std::uint8_t>(rng());
        break;
      case 2:
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(pick(b.size() + 1)), static_cast<std::uint8_t>(rng()));
        break;
      case 3:
        if (!b.empty()) {
          const std::size_t at = pick(b.size());
          // The length stays within what follows at: for 10 bytes and at 7, n is 1 to 3, so the
          // erase never passes the end.
          const std::size_t n = 1 + pick(std::min<std::size_t>(b.size() - at, 16));
          b.erase(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
        }
        break;
      case 4:
      case 5: {
        const auto t = kTokens[pick(std::size(kTokens))];
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(pick(b.size() + 1)), t.begin(), t.end());
        break;
      }
      case 6:
        if (!corpus.empty()) {  // splice: a piece of another entry
          const Bytes& o = corpus[pick(corpus.size())];
          if (!o.empty()) {
            const std::size_t from = pick(o.size());
            // from + n is at most o.size(), so the spliced piece stays inside the other entry.
            const std::size_t n = 1 + pick(o.size() - from);
            b.insert(b.begin() + static_cast<std::ptrdiff_t>(pick(b.size() + 1)), o.begin() + static_cast<std::ptrdiff_t>(from),
                     o.begin() + static_cast<std::ptrdiff_t>(from + n));
          }
        }
        break;
      default:
        if (!b.empty()) {  // repeat a piece
          const std::size_t from = pick(b.size());
          const std::size_t n = 1 + pick(std::min<std::size_t>(b.size() - from, 32));
          Bytes piece(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(from + n));
          b.insert(b.begin() + static_cast<std::ptrdiff_t>(pick(b.size() + 1)), piece.begin(), piece.end());
        }
        break;
    }
  }
  // The cut happens only after all rounds, so inserts can grow the buffer past max_len in between.
  if (b.size() > max_len) b.resize(max_len);
  return b;
}

Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A file that cannot be opened reads as an empty entry instead of an error.
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main(int argc, char** argv) {
  // -1 means the time budget decides; any -runs value of 0 or more replaces the time limit.
  long long runs = -1;
  double seconds = 10;
  std::uint64_t seed = std::random_device{}();
  std::size_t max_len = 4096;
  std::vector<Bytes> corpus;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // The offsets 6, 16, 6 and 9 skip the option prefixes so only the numbers are parsed.
    if (a.starts_with("-runs=")) runs = std::atoll(a.c_str() + 6);
    else if (a.starts_with("-max_total_time=")) seconds = std::atof(a.c_str() + 16);
    else if (a.starts_with("-seed=")) seed = std::strtoull(a.c_str() + 6, nullptr, 10);
    else if (a.starts_with("-max_len=")) max_len = std::strtoull(a.c_str() + 9, nullptr, 10);
    else if (a.starts_with("-")) continue;  // options meant for a fuzzing engine
    else if (std::filesystem::is_directory(a)) {
      std::vector<std::filesystem::path> files;
      for (const auto& e : std::filesystem::directory_iterator(a))
        if (e.is_regular_file()) files.push_back(e.path());
      // Sorting makes the corpus order, and so the replay and every seeded pick from it,
      // independent of directory order.
      std::sort(files.begin(), files.end());
      for (const auto& f : files) corpus.push_back(read_file(f));
    } else {
      corpus.push_back(read_file(a));
    }
  }
#ifdef FENU_FUZZ_DEATH_CALLBACK
  __sanitizer_set_death_callback(save_current);
#endif
  std::signal(SIGABRT, on_abort);

  for (const auto& input : corpus) run_one(input);
  // The seed is printed so a mutation run can be repeated with -seed.
  std::fprintf(stderr, "replayed %zu corpus inputs (seed %llu)\n", corpus.size(), static_cast<unsigned long long>(seed));

  std::mt19937_64 rng(seed);
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::duration<double>(seconds);
  long long done = 0;
  // With an empty corpus, mutation starts from empty inputs and grows them only by inserts.
  while (runs < 0 ? std::chrono::steady_clock::now() < deadline : done < runs) {
    const Bytes input = mutate(corpus, rng, max_len);
    run_one(input);
    ++done;
  }
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The total counts the replayed corpus inputs as well as the mutated runs.
  std::fprintf(stderr, "Done %lld runs in %.0f second(s)\n", done + static_cast<long long>(corpus.size()), took);
  return 0;
}
