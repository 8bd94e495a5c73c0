/*
 * Counts a variant's calls by kind and sums value columns weighted by its calls in portable loops,
 * and chooses between these and the AVX2 kernels. Callers take a function pointer from one of the
 * two selectors at the end and pass it their own buffers. The portable kernels keep no state
 * between calls.
 */
#include "plink/call_kernels.h"

#include "plink/call_words.h"

namespace lumbra {
namespace kernels {
namespace {

// Bits set in a word, without the POPCNT instruction of the AVX2 kernels.
inline std::int64_t bits_set(std::uint64_t x) {
  // Each bit pair becomes its own count: 11 gives 3 - 1 = 2.
  x = x - ((x >> 1) & 0x5555555555555555ULL);
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0fULL;
  return static_cast<std::int64_t>((x * 0x0101010101010101ULL) >> 56);
}

}  // namespace

void call_counts_portable(const unsigned char* codes, const unsigned char* mask, std::size_t samples,
                          std::int64_t* counts) {
  std::int64_t c[4] = {0, 0, 0, 0};
  const std::size_t words = call_words(samples);
  for (std::size_t w = 0; w < words; ++w) {
    const call_word x = load_call_word(codes, mask, samples, w);
    // Inverting the planes also sets the bits between calls and in the padding; `selected` keeps
    // both out of the count.
    c[0] += bits_set(~(x.low | x.high) & x.selected);
    c[1] += bits_set(x.low & ~x.high & x.selected);
    c[2] += bits_set(x.high & ~x.low & x.selected);
    c[3] += bits_set(x.low & x.high & x.selected);
  }
  for (int k = 0; k < 4; ++k) counts[k] = c[k];
}

void call_sums_portable(const unsigned char* codes, std::size_t stride, std::ptrdiff_t markers, std::size_t bytes,
                        const double* values, int columns, const double* decoded, double* out) {
  for (std::ptrdiff_t j = 0; j < markers; ++j) {
    const unsigned char* variant = codes + static_cast<std::size_t>(j) * stride;
    for (int c = 0; c < columns; ++c) {
      double lanes[4] = {0.0, 0.0, 0.0, 0.0};
      for (std::size_t b = 0; b < bytes; ++b) {
        const double* x = decoded + 4 * variant[b];
        // A byte's values lie column after column, four samples each: with two columns, byte 3 and
        // column 1 start at (3 * 2 + 1) * 4 = 28.
        const double* v = values + (b * static_cast<std::size_t>(columns) + static_cast<std::size_t>(c)) * 4;
        for (int k = 0; k < 4; ++k) lanes[k] += x[k] * v[k];
      }
      out[j * columns + c] = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
    }
  }
}

call_counts call_counts_for(instruction_set set) {
#ifdef LUMBRA_HAVE_AVX2_KERNELS
  if (includes(set, instruction_set::avx2_fma)) return call_counts_avx2;
#else
  (void)set;
#endif
  return call_counts_portable;
}

call_sums call_sums_for(instruction_set set) {
#ifdef LUMBRA_HAVE_AVX2_KERNELS
  if (includes(set, instruction_set::avx2_fma)) return call_sums_avx2;
#else
  (void)set;
#endif
  return call_sums_portable;
}

}  // namespace kernels
}  // namespace lumbra
