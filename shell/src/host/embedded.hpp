#pragma once
// The embedded front end: five files stored compressed with brotli, made into a constant table at build time,
// with the content-security hashes that go with them.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fenu::host {

enum class CspHashKind : std::uint8_t { script = 0, style = 1 };

struct CspHash {
  CspHashKind kind;
  std::string_view source;  // "'sha256-...'"
};

struct EmbeddedFile {
  std::string_view key;  // "/index.html"
  std::span<const unsigned char> compressed;
};

struct PageHashes {
  std::string_view page;
  std::span<const CspHash> hashes;
};

// The descriptor that start-up hands to the context builder.
struct EmbeddedAssets {
  std::span<const EmbeddedFile> files;
  std::span<const CspHash> global_hashes;
  std::span<const PageHashes> page_hashes;
};

// Defined by the generated table linked into each program (the real or a test front end).
const EmbeddedAssets& embedded_frontend();

}  // namespace fenu::host
