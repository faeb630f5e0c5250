// What the fuzz targets share: an invariant check that libFuzzer records as a crash, and the cutting of
// one input into the pieces a socket could have handed over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

// A broken invariant is a finding like any crash: abort, so that libFuzzer keeps the input.
#define FUZZ_CHECK(cond)                                                                \
  do {                                                                                  \
    if (!(cond)) {                                                                      \
      std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                     \
    }                                                                                   \
  } while (0)

namespace kiv::fuzz {

// Splits in into pieces of 1 to max_piece bytes. The sizes come from a hash of the input itself, so a
// crash reproduces from its file alone and corpus files stay plain protocol bytes. About half the pieces
// are a few bytes long: every length field and line ending gets cut somewhere.
inline std::vector<std::string_view> Pieces(std::string_view in, size_t max_piece) {
  uint64_t state = 0xcbf29ce484222325ULL;  // FNV-1a
  for (unsigned char c : in) state = (state ^ c) * 0x100000001b3ULL;
  std::vector<std::string_view> out;
  while (!in.empty()) {
    state ^= state << 13;  // xorshift64
    state ^= state >> 7;
    state ^= state << 17;
    size_t span = (state & 1) != 0 ? 8 : max_piece;
    size_t n = 1 + size_t((state >> 1) % span);
    if (n > in.size()) n = in.size();
    out.push_back(in.substr(0, n));
    in.remove_prefix(n);
  }
  return out;
}

}  // namespace kiv::fuzz
