// The library's blocked dense product C += L * R, spread over its own OpenMP team:
// both factors are packed into register-block panels once per slice of the inner
// dimension, then the result tiles are shared out dynamically. Symmetric products
// (X * D * X', Z' * D * Z) compute the lower triangle only and mirror it, so they are
// exactly symmetric and cost half.
#ifndef LUMBRA_LINALG_BLOCKED_PRODUCT_H
#define LUMBRA_LINALG_BLOCKED_PRODUCT_H

#include <functional>

#include "eigen.h"
#include "linalg/kernels.h"

namespace lumbra {

// How a call's products run: the team size, the micro-kernel's instruction set, and
// a check run on the calling thread between slices (it may throw to end the call).
struct product_settings {
  int threads = 1;
  kernels::instruction_set instructions = kernels::instruction_set::portable;
  std::function<void()> between_slices;
};

// One factor as the packer reads it: element (r, p), with r the result row (left
// factor) or result column (right factor) and p the inner index, is
//   (code(x) - offset) * scale,
// with x = data[r + p * stride] (rows contiguous) or data[p + r * stride] (inner
// index contiguous). Absent offsets and scales are 0 and 1.
struct product_factor {
  enum class layout { rows_contiguous, inner_contiguous };
  // x, x + 1 (allele count from -1/0/1 genotypes), 1 - |x| (heterozygosity).
  enum class coding { plain, allele_count, dominance };

  const double* data = nullptr;
  Eigen::Index stride = 0;
  layout order = layout::rows_contiguous;
  coding code = coding::plain;
  const double* offset = nullptr;
  bool offset_by_inner = true;  // offset[p] when true, offset[r] otherwise
  const double* scale = nullptr;  // always indexed by the inner index p
};

// Factor views of a column-major matrix M (rows x inner) and of its transpose.
product_factor factor_of(const Eigen::Ref<const Eigen::MatrixXd>& M);
product_factor factor_of_transpose(const Eigen::Ref<const Eigen::MatrixXd>& M);

// result (rows x columns, column-major, column stride `leading`) += L * R over
// `depth` inner indices. With `lower_triangle` (rows == columns) only the entries on
// and below the diagonal are formed; those above it are left unspecified.
void blocked_product(const product_factor& left, const product_factor& right, Eigen::Index rows,
                     Eigen::Index columns, Eigen::Index depth, bool lower_triangle, const product_settings& settings,
                     double* result, Eigen::Index leading);

// Copies the strict lower triangle of a square matrix above the diagonal.
void mirror_lower(double* result, Eigen::Index size, Eigen::Index leading);

// The exactly symmetric size x size product L * R (both factors read the same data
// with their own codings): the lower triangle, mirrored.
Eigen::MatrixXd symmetric_product(const product_factor& left, const product_factor& right, Eigen::Index size,
                                  Eigen::Index depth, const product_settings& settings);

}  // namespace lumbra

#endif
