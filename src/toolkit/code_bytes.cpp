/*
 * Carries genotypes x in -1..2 as bytes x + 1, from numeric columns or .bed variants into a
 * caller's column-major array, and from such an array into row-major codes with column sums. The
 * two packers report an entry without a code by returning false, the unpacker by throwing. Where
 * threads are used, each column belongs to one thread, so writes never overlap. The threads share
 * only an atomic failure record, and the unpacker throws after its loop because an exception must
 * not leave an OpenMP region.
 */
#include "toolkit/code_bytes.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace lumbra {
namespace {

using Index = Eigen::Index;

// Below this many entries a team costs more than it saves.
constexpr Index serial_entries = Index(1) << 20;

// Columns go to the codes a block at a time so that the block's bytes of a run of
// rows stay in cache while each column is read once.
constexpr Index column_block = 64;

int team_for(Index entries, int threads) { return entries < serial_entries ? 1 : std::max(threads, 1); }

}  // namespace

bool pack_code_bytes(const Eigen::Ref<const Eigen::MatrixXd>& X, const std::vector<Index>& columns,
                     std::uint8_t* out, int threads) {
  const Index n = X.rows(), m = static_cast<Index>(columns.size());
  std::atomic<bool> exact(true);
  const int team = team_for(n * m, threads);
#ifdef _OPENMP
#pragma omp parallel for schedule(static) num_threads(team) if (team > 1)
#endif
  for (Index j = 0; j < m; ++j) {
    // An OpenMP loop cannot be left by break, so after a failure the remaining iterations skip
    // their work. Relaxed order is enough, since seeing the flag late costs only a wasted column.
    if (!exact.load(std::memory_order_relaxed)) continue;
    const double* x = X.col(columns[static_cast<std::size_t>(j)]).data();
    std::uint8_t* target = out + j * n;
    bool column_exact = true;
    for (Index i = 0; i < n; ++i) {
      const double v = x[i];
      // Range first: converting NaN or a huge value to an integer is undefined.
      const bool in_range = v >= -1.0 && v <= 2.0;
      // The cast truncates, so a fraction shows up in the comparison below: 0.5 gives k = 0, which
      // differs from 0.5.
      const int k = in_range ? static_cast<int>(v) : 0;
      column_exact = column_exact && in_range && static_cast<double>(k) == v;
      target[i] = static_cast<std::uint8_t>(k + 1);
    }
    if (!column_exact) exact.store(false, std::memory_order_relaxed);
  }
  return exact.load();
}

bool bed_code_bytes(const bed::file& source, bool count_second_allele, const std::vector<int>& variants,
                    std::uint8_t* out) {
  constexpr std::size_t run = 256;
  const std::size_t n = source.samples();
  const bed::decoder decode(count_second_allele, std::numeric_limits<double>::quiet_NaN());
  std::vector<unsigned char> buffer(run * source.stride());
  std::vector<double> column(n);
  for (std::size_t first = 0; first < variants.size(); first += run) {
    const std::size_t count = std::min(run, variants.size() - first);
    source.read_list(variants.data() + first, count, buffer.data());
    for (std::size_t k = 0; k < count; ++k) {
      decode.decode(buffer.data() + k * source.stride(), n, column.data());
      std::uint8_t* target = out + (first + k) * n;
      for (std::size_t i = 0; i < n; ++i) {
        // The decoder was built with NaN as its value for a missing call, and NaN must be caught
        // before the cast to int.
        if (std::isnan(column[i])) return false;
        target[i] = static_cast<std::uint8_t>(static_cast<int>(column[i]) + 1);
      }
    }
  }
  return true;
}

std::unique_ptr<genotype_codes> codes_of_bytes(const std::uint8_t* bytes, Index rows, Index columns, code_form form,
                                               int threads) {
  std::unique_ptr<genotype_codes> codes(new genotype_codes(rows, columns, form));
  const bool dominance = form == code_form::dominance;
  std::atomic<Index> bad(-1);
  // Rounded up so that a partial last block counts: 130 columns make 3 blocks, the last holding
  // columns 128 and 129.
  const Index blocks = (columns + column_block - 1) / column_block;
  genotype_codes& target = *codes;
  const int team = team_for(rows * columns, threads);
#ifdef _OPENMP
#pragma omp parallel for schedule(dynamic) num_threads(team) if (team > 1)
#endif
  for (Index b = 0; b < blocks; ++b) {
    const Index j0 = b * column_block, j1 = std::min(columns, j0 + column_block);
    for (Index j = j0; j < j1; ++j) {
      const std::uint8_t* column = bytes + j * rows;
      std::int8_t* out = target.row(0) + j;
      const Index stride = target.stride();
      std::int64_t sum = 0, square = 0;
      for (Index i = 0; i < rows; ++i) {
        const int byte = column[i];
        if (byte > 3) {
          Index expected = -1;
          // Only the first exchange from -1 succeeds, so one position is kept. With several bad
          // bytes, the one reported can differ between threaded runs.
          bad.compare_exchange_strong(expected, j * rows + i);
        }
        const int k = std::min(byte, 3) - 1;
        // Dominance turns -1, 0, 1, 2 into 0, 1, 0, -1. The sums below still use k, the genotype
        // before this mapping.
        out[i * stride] = static_cast<std::int8_t>(dominance ? 1 - (k < 0 ? -k : k) : k);
        sum += k;
        square += k * k;
      }
      target.column_sums[static_cast<std::size_t>(j)] = sum;
      target.column_squares[static_cast<std::size_t>(j)] = square;
    }
  }
  const Index position = bad.load();
  // The position is column-major: with 5 rows, position 13 is row 13 % 5 = 3 and column 13 / 5 =
  // 2, reported 1-based as entry 4, 3.
  if (position >= 0)
    throw std::invalid_argument("genotype bytes: entry " + std::to_string(position % rows + 1) + ", " +
                                std::to_string(position / rows + 1) + " is " +
                                std::to_string(static_cast<int>(bytes[position])) + ", not a code 0..3");
  return codes;
}

}  // namespace lumbra
