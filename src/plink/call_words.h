// The 2-bit calls of a variant as 64-bit words of 32 calls, shared by the portable
// and the AVX2 call kernels: each word split into the planes of low and high bits.
#ifndef LUMBRA_PLINK_CALL_WORDS_H
#define LUMBRA_PLINK_CALL_WORDS_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace lumbra {
namespace kernels {

constexpr std::uint64_t low_bits = 0x5555555555555555ULL;

// Words that hold the calls of `samples` samples, the last one possibly in part.
inline std::size_t call_words(std::size_t samples) { return (samples + 31) / 32; }

// Word w of the calls of `samples` samples from `codes` (and `mask`, null for all),
// as planes with one bit per call: the call's low bit, its high bit, and whether it
// counts. Padding beyond `samples` never counts, and no byte past the calls is read.
struct call_word {
  std::uint64_t low, high, selected;
};

inline call_word load_call_word(const unsigned char* codes, const unsigned char* mask, std::size_t samples,
                                std::size_t w) {
  std::uint64_t word = 0, selected = ~std::uint64_t(0);
  const std::size_t rest = samples - 32 * w;
  if (__builtin_expect(rest >= 32, 1)) {
    std::memcpy(&word, codes + 8 * w, 8);
    if (mask != nullptr) std::memcpy(&selected, mask + 8 * w, 8);
    selected &= low_bits;
  } else {
    const std::size_t bytes = (rest + 3) / 4;
    std::memcpy(&word, codes + 8 * w, bytes);
    if (mask != nullptr) {
      selected = 0;
      std::memcpy(&selected, mask + 8 * w, bytes);
    }
    selected &= low_bits & ((std::uint64_t(1) << (2 * rest)) - 1);
  }
  return {word & low_bits, (word >> 1) & low_bits, selected};
}

}  // namespace kernels
}  // namespace lumbra

#endif
