#include "genotypes/genotype_codes.h"

#include "genotypes/code_kernels.h"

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

// Whole cache lines per row, and an odd number of them. The cross-product kernels
// keep a slice of the same markers of a few hundred rows in L2; with a stride of a
// multiple of 4 KB (any multiple of 4096 markers) those rows fall into a few of
// its sets and evict each other. An odd number of lines spreads consecutive rows
// over all sets.
Index row_stride(Index columns) {
  Index lines = (columns + genotype_codes::row_alignment - 1) / genotype_codes::row_alignment;
  if (lines % 2 == 0 && lines > 0) ++lines;
  return lines * genotype_codes::row_alignment;
}

}  // namespace

genotype_codes::genotype_codes(Index rows, Index columns, code_form form, bool zero_fill)
    : column_sums(static_cast<std::size_t>(columns), 0),
      column_squares(static_cast<std::size_t>(columns), 0),
      rows_(rows),
      columns_(columns),
      stride_(row_stride(columns)),
      form_(form) {
  const std::size_t bytes = static_cast<std::size_t>(rows) * static_cast<std::size_t>(stride_);
  if (stride_ != 0 && static_cast<std::size_t>(rows) > static_cast<std::size_t>(-1) / 2 / static_cast<std::size_t>(stride_))
    throw std::bad_alloc();
  storage_ = aligned_buffer((bytes + sizeof(double) - 1) / sizeof(double));
  data_ = reinterpret_cast<std::int8_t*>(storage_.data());
  if (zero_fill) std::memset(data_, 0, bytes);
}

std::unique_ptr<genotype_codes> integer_codes_of(const Eigen::Ref<const Eigen::MatrixXd>& X, code_form form,
                                                 int threads, kernels::instruction_set instructions) {
  const Index n = X.rows(), m = X.cols();
  std::unique_ptr<genotype_codes> codes;
  try {
    codes.reset(new genotype_codes(n, m, form, false));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  std::atomic<bool> rejected(false);
  const Index blocks = (m + column_block - 1) / column_block;
  const int team = X.size() < (Index(1) << 20) ? 1 : std::max(threads, 1);
  const bool dominance = form == code_form::dominance;
  genotype_codes& target = *codes;
  const kernels::code_conversion convert = kernels::code_conversion_for(instructions);
#ifdef _OPENMP
#pragma omp parallel for schedule(dynamic) num_threads(team) if (team > 1)
#endif
  for (Index b = 0; b < blocks; ++b) {
    if (rejected.load(std::memory_order_relaxed)) continue;
    const Index j0 = b * column_block, j1 = std::min(m, j0 + column_block);
    std::int64_t sums[column_block] = {}, squares[column_block] = {};
    bool exact = true;
    for (Index i0 = 0; i0 < n && exact; i0 += row_block) {
      const Index i1 = std::min(n, i0 + row_block);
      for (Index j = j0; j < j1; ++j)
        exact = convert(X.col(j).data() + i0, i1 - i0, target.row(i0) + j, target.stride(), dominance,
                        &sums[j - j0], &squares[j - j0]) && exact;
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
  const Index padding = target.stride() - m;
  if (padding > 0) {
#ifdef _OPENMP
#pragma omp parallel for schedule(static) num_threads(team) if (team > 1)
#endif
    for (Index i = 0; i < n; ++i) std::memset(target.row(i) + m, 0, static_cast<std::size_t>(padding));
  }
  return codes;
}

}  // namespace lumbra
