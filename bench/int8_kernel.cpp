// Timing harness of the integer code cross product, built by bench/toolkit.R against
// the package's own sources (a copy of src/) with .C entry points:
//   int8_peak: the throughput of register-only loops of the byte multiply-add
//     instructions, no memory operands: 24 independent accumulators, enough to cover
//     the latency. Counted as 2 operations per multiply-add lane (vpdpbusd zmm: 64
//     lanes; vpdpbusd ymm: 32; vpmaddubsw ymm: 32, each with the vpaddw that keeps its
//     sums).
//   int8_cross_product: the kernel alone, code_cross_product of random codes -1..1
//     already in the one-byte form, each call followed by the peak loop.
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "genotypes/code_cross_product.h"
#include "genotypes/genotype_codes.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

#define REPEAT24(X) X(0) X(1) X(2) X(3) X(4) X(5) X(6) X(7) X(8) X(9) X(10) X(11) \
  X(12) X(13) X(14) X(15) X(16) X(17) X(18) X(19) X(20) X(21) X(22) X(23)

__attribute__((target("avx512f,avx512bw,avx512vnni"), noinline)) void dot_zmm(long rounds) {
  __asm__ volatile(
#define ZERO(i) "vpxord %%zmm" #i ", %%zmm" #i ", %%zmm" #i "\n\t"
#define STEP(i) "vpdpbusd %%zmm30, %%zmm31, %%zmm" #i "\n\t"
      REPEAT24(ZERO) "1:\n\t" REPEAT24(STEP) "dec %[n]\n\t" "jnz 1b\n\t" "vzeroupper\n\t"
      : [n] "+r"(rounds)
      :
      : "cc", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11",
        "xmm12", "xmm13", "xmm14", "xmm15", "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23");
}

__attribute__((target("avxvnni,avx2"), noinline)) void dot_ymm(long rounds) {
  // 14 accumulators: the VEX form reaches ymm0..15 only.
  __asm__ volatile(
#define ZEROY(i) "vpxor %%ymm" #i ", %%ymm" #i ", %%ymm" #i "\n\t"
#define STEPY(i) "%{vex%} vpdpbusd %%ymm14, %%ymm15, %%ymm" #i "\n\t"
#define REPEAT14(X) X(0) X(1) X(2) X(3) X(4) X(5) X(6) X(7) X(8) X(9) X(10) X(11) X(12) X(13)
      REPEAT14(ZEROY) "1:\n\t" REPEAT14(STEPY) "dec %[n]\n\t" "jnz 1b\n\t" "vzeroupper\n\t"
      : [n] "+r"(rounds)
      :
      : "cc", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11",
        "xmm12", "xmm13");
}

__attribute__((target("avx2"), noinline)) void multiply_add_ymm(long rounds) {
  // Seven pairs of vpmaddubsw into a product register and vpaddw into an accumulator.
  __asm__ volatile(
#define PAIR(i, t) "vpmaddubsw %%ymm14, %%ymm15, %%ymm" #t "\n\t" "vpaddw %%ymm" #t ", %%ymm" #i ", %%ymm" #i "\n\t"
      "1:\n\t" PAIR(0, 7) PAIR(1, 8) PAIR(2, 9) PAIR(3, 10) PAIR(4, 11) PAIR(5, 12) PAIR(6, 13)
      "dec %[n]\n\t" "jnz 1b\n\t" "vzeroupper\n\t"
      : [n] "+r"(rounds)
      :
      : "cc", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11",
        "xmm12", "xmm13");
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : 0.5 * (values[middle - 1] + values[middle]);
}

template <class loop>
double best_rate(loop run, long rounds, double operations_per_round) {
  double best = 0;
  for (int repetition = 0; repetition < 3; ++repetition) {
    const clock_type::time_point start = clock_type::now();
    run(rounds);
    best = std::max(best, operations_per_round * static_cast<double>(rounds) / seconds_since(start));
  }
  return best / 1e9;
}

}  // namespace

extern "C" {

// rates[0..3): Gop/s of vpdpbusd zmm, vpdpbusd ymm and vpmaddubsw + vpaddw ymm; a
// rate is 0 where the CPU lacks the instructions.
void int8_peak(double* rates) {
  const long rounds = 20000000;
  const bool vnni512 = __builtin_cpu_supports("avx512vnni") && __builtin_cpu_supports("avx512bw");
  rates[0] = vnni512 ? best_rate(dot_zmm, rounds, 24.0 * 64 * 2) : 0.0;
  rates[1] = __builtin_cpu_supports("avxvnni") ? best_rate(dot_ymm, rounds, 14.0 * 32 * 2) : 0.0;
  rates[2] = __builtin_cpu_supports("avx2") ? best_rate(multiply_add_ymm, rounds, 7.0 * 32 * 2) : 0.0;
}

// The kernel against the peak of vpdpbusd zmm, one right after the other in each of
// `repetitions` rounds (the clock of a core moves with the load of the others):
// out[0] the median time of code_cross_product on rows x columns codes, on `threads`
// threads with instruction set `set` (0 portable, 1 AVX2, 2 AVX-512 VNNI); out[1] the
// median peak of the round (Gop/s, 1 thread); out[2] the median of the rounds'
// kernel rate / (threads * peak), the triangle's multiply-adds counted twice.
void int8_cross_product(int* rows, int* columns, int* threads, int* set, int* repetitions, double* out) {
  lumbra::genotype_codes codes(*rows, *columns, lumbra::code_form::genotype);
  std::mt19937 random(1);
  for (Eigen::Index i = 0; i < codes.rows(); ++i)
    for (Eigen::Index j = 0; j < codes.columns(); ++j) codes.row(i)[j] = static_cast<std::int8_t>(random() % 3) - 1;
  lumbra::product_settings settings;
  settings.threads = *threads;
  settings.instructions = static_cast<lumbra::kernels::instruction_set>(*set);
  const double operations = 2.0 * 0.5 * static_cast<double>(*rows) * (*rows + 1.0) * static_cast<double>(*columns);
  const bool vnni512 = __builtin_cpu_supports("avx512vnni") && __builtin_cpu_supports("avx512bw");
  std::vector<double> times, peaks, shares;
  for (int repetition = 0; repetition < *repetitions; ++repetition) {
    const clock_type::time_point start = clock_type::now();
    const Eigen::MatrixXd S = lumbra::code_cross_product(codes, settings);
    times.push_back(seconds_since(start));
    peaks.push_back(vnni512 ? best_rate(dot_zmm, 4000000, 24.0 * 64 * 2) : 0.0);
    shares.push_back(operations / times.back() / 1e9 / (*threads * peaks.back()));
  }
  out[0] = median(times);
  out[1] = median(peaks);
  out[2] = median(shares);
}

}
