/*
 * Converts a matrix of doubles to one-byte integer codes laid out row by row, provided each value
 * is exactly -1, 0, 1 or 2. The constructor sets up zeroed, padded rows, and the conversion then
 * fills them in blocks of columns that threads can take independently, since each block writes its
 * own columns and sums. One shared flag records a failed block, and the result is then null
 * instead of a partly filled object.
 */
#include "toolkit/genotype_codes.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace lumbra {
namespace {

using Index = Eigen::Index;

// A block of columns is converted a block of rows at a time: the rows' bytes for the
// block's columns (256 x 64) stay in L1 while each column is read in one run.
constexpr Index column_block = 64;
constexpr Index row_block = 256;

}  // namespace

genotype_codes::genotype_codes(Index rows, Index columns, code_form form)
    : column_sums(static_cast<std::size_t>(columns), 0),
      column_squares(static_cast<std::size_t>(columns), 0),
      rows_(rows),
      columns_(columns),
      stride_((columns + row_alignment - 1) / row_alignment * row_alignment),
      form_(form) {
  const std::size_t bytes = static_cast<std::size_t>(rows) * static_cast<std::size_t>(stride_);
  // This bound must hold before the byte count is used: an unsigned product that wrapped would
  // give a buffer too small for the rows.
  if (stride_ != 0 && static_cast<std::size_t>(rows) > static_cast<std::size_t>(-1) / 2 / static_cast<std::size_t>(stride_))
    throw std::bad_alloc();
  storage_ = aligned_buffer((bytes + sizeof(double) - 1) / sizeof(double));
  data_ = reinterpret_cast<std::int8_t*>(storage_.data());
  std::memset(data_, 0, bytes);
}

std::unique_ptr<genotype_codes> integer_codes_of(const Eigen::Ref<const Eigen::MatrixXd>& X, code_form form,
                                                 int threads) {
  const Index n = X.rows(), m = X.cols();
  std::unique_ptr<genotype_codes> codes;
  try {
    codes.reset(new genotype_codes(n, m, form));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  std::atomic<bool> rejected(false);
  const Index blocks = (m + column_block - 1) / column_block;
  // Below 2^20 entries one thread does the work; 1000 x 1000 is 1,000,000, just under 1,048,576.
  const int team = X.size() < (Index(1) << 20) ? 1 : std::max(threads, 1);
  const bool dominance = form == code_form::dominance;
  genotype_codes& target = *codes;
#ifdef _OPENMP
#pragma omp parallel for schedule(dynamic) num_threads(team) if (team > 1)
#endif
  for (Index b = 0; b < blocks; ++b) {
    // An OpenMP loop cannot be left with break, so the remaining blocks are passed over one by
    // one.
    if (rejected.load(std::memory_order_relaxed)) continue;
    const Index j0 = b * column_block, j1 = std::min(m, j0 + column_block);
    std::int64_t sums[column_block] = {}, squares[column_block] = {};
    bool exact = true;
    for (Index i0 = 0; i0 < n && exact; i0 += row_block) {
      const Index i1 = std::min(n, i0 + row_block);
      for (Index j = j0; j < j1; ++j) {
        const double* x = X.col(j).data();
        std::int8_t* out = target.row(0) + j;
        const Index stride = target.stride();
        std::int64_t sum = 0, square = 0;
        for (Index i = i0; i < i1; ++i) {
          const double v = x[i];
          // Range first: converting NaN or a huge value to int is undefined.
          const bool in_range = v >= -1.0 && v <= 2.0;
          const int k = in_range ? static_cast<int>(v) : 0;
          // The round trip rejects fractions: 0.5 truncates to 0, which differs from 0.5.
          exact = exact && in_range && static_cast<double>(k) == v;
          // Dominance form stores 1 - |k|, so -1, 0, 1, 2 become 0, 1, 0, -1. The sums below use k
          // itself in both forms.
          out[i * stride] = static_cast<std::int8_t>(dominance ? 1 - (k < 0 ? -k : k) : k);
          sum += k;
          square += k * k;
        }
        sums[j - j0] += sum;
        squares[j - j0] += square;
      }
    }
    if (!exact) {
      rejected.store(true, std::memory_order_relaxed);
      continue;
    }
    for (Index j = j0; j < j1; ++j) {
      target.column_sums[static_cast<std::size_t>(j)] = sums[j - j0];
      target.column_squares[static_cast<std::size_t>(j)] = squares[j - j0];
    }
  }
  if (rejected.load()) return nullptr;
  return codes;
}

}  // namespace lumbra
