/*
 * Runs Gibbs sweeps over designs held in four storage layouts and computes column sums of squares
 * for three of them. Each sweep passes a column's dot product with the residuals to
 * draw_coefficient, then adds the returned delta times that column to the residuals before the
 * next draw. Dense and coded layouts fuse this correction with the next column's dot product,
 * while the sparse one makes two separate calls. Residuals are changed in place, so on entry they
 * must already match the estimates.
 */
#include "methods/sweep.h"

#include "linalg/sparse_block_product.h"

namespace lumbra {

Eigen::VectorXd sums_of_squares(const dense_design& X) {
  Eigen::VectorXd xtx(X.cols());
  if (X.compact) {
    // Whole numbers below 2^53, so exact in any order: the same sums as the doubles'
    // from an eighth of the bytes (unit codes, stored as 64 x code, give 4096 times
    // theirs).
    const std::int64_t rows = X.rows();
    // Each stored unit code carries a factor 64, so its square carries 4096 = 2^12 and the shift
    // removes it exactly: stored 64, -64, 0 sum to 8192, and 8192 >> 12 is 2.
    const int scale_bits = X.unit_codes ? 12 : 0;
    for (Eigen::Index j = 0; j < X.cols(); ++j) {
      const std::int8_t* column = X.compact + j * rows;
      std::int64_t sum = 0;
      for (std::int64_t i = 0; i < rows; ++i) sum += column[i] * column[i];
      xtx[j] = static_cast<double>(sum >> scale_bits);
    }
    return xtx;
  }
  for (Eigen::Index j = 0; j < X.cols(); ++j) xtx[j] = X.col(j).squaredNorm();
  return xtx;
}

Eigen::VectorXd sums_of_squares(const sparse_design& X) {
  Eigen::VectorXd xtx(X.cols());
  const int* starts = X.outerIndexPtr();
  const double* values = X.valuePtr();
  for (Eigen::Index j = 0; j < X.cols(); ++j) {
    double sum = 0.0;
    for (int k = starts[j]; k < starts[j + 1]; ++k) sum += values[k] * values[k];
    xtx[j] = sum;
  }
  return xtx;
}

Eigen::VectorXd sums_of_squares(const coded_design& X) {
  Eigen::VectorXd xtx(X.cols);
  for (std::int64_t j = 0; j < X.cols; ++j) {
    const std::int8_t* column = X.codes + j * X.rows;
    std::int64_t sum = 0;
    for (std::int64_t i = 0; i < X.rows; ++i) sum += column[i] * column[i];
    // The codes hold 0 on imputed rows, so the coded part and the imputed part added below never
    // count a row twice.
    double total = static_cast<double>(sum >> 12);
    for (int k = X.starts[j]; k < X.starts[j + 1]; ++k) total += X.imputed_values[k] * X.imputed_values[k];
    xtx[j] = total;
  }
  return xtx;
}

namespace {

// The imputed values of column j times the residuals.
double imputed_dot(const coded_design& X, std::int64_t j, const double* residuals) {
  double sum = 0.0;
  for (int k = X.starts[j]; k < X.starts[j + 1]; ++k) sum += X.imputed_values[k] * residuals[X.imputed_rows[k]];
  return sum;
}

// The dot product for column j + 1 must see the residuals after column j's correction. correct_dot
// does both in one pass over the rows, so only the first dot product and the last correction stand
// alone.
template <class T>
void sweep_columns(const column_passes<T>& passes, const T* design, Eigen::Index columns, std::int64_t rows,
                   const Eigen::VectorXd& xtx, Eigen::VectorXd& estimates, double* residuals,
                   const Eigen::VectorXd& variances, double s2e, sampler& rng, const inclusion_state* selection) {
  // With no columns there is no first column for the dot product below to read.
  if (columns == 0) return;
  double r = passes.dot(design, residuals, rows);
  for (Eigen::Index j = 0; j < columns; ++j) {
    const T* column = design + j * rows;
    const double delta = draw_coefficient(r, xtx[j], estimates[j], variances[j], s2e, rng, selection, j);
    if (j + 1 < columns)
      r = passes.correct_dot(delta, column, column + rows, residuals, rows);
    else
      passes.correct(delta, column, residuals, rows);
  }
}

}  // namespace

void sweep(const column_kernels& passes, const dense_design& X, const Eigen::VectorXd& xtx,
           Eigen::VectorXd& estimates, double* residuals, const Eigen::VectorXd& variances, double s2e,
           sampler& rng, const inclusion_state* selection) {
  if (X.compact)
    sweep_columns(X.unit_codes ? passes.unit_codes : passes.codes, X.compact, X.cols(), X.rows(), xtx, estimates,
                  residuals, variances, s2e, rng, selection);
  else
    sweep_columns(passes.doubles, X.data(), X.cols(), X.rows(), xtx, estimates, residuals, variances, s2e, rng,
                  selection);
}

// Column j stands for scale * code + shift, so a correction has a part that differs by row and a
// part equal on every row. Only the first is written to the residuals; the second gathers in one
// running offset, which spares a pass over the rows for every column.
void sweep(const column_kernels& passes, const affine_codes& X, const Eigen::VectorXd& xtx,
           Eigen::VectorXd& estimates, double* residuals, const Eigen::VectorXd& variances, double s2e, sampler& rng,
           const inclusion_state* selection) {
  const std::int64_t rows = X.rows;
  const std::int64_t columns = X.cols;
  if (columns == 0) return;
  const column_passes<std::int8_t>& codes = passes.unit_codes;
  const double n = static_cast<double>(rows);
  // The residuals are stored + offset; `stored_sum` is the sum of the stored ones.
  double stored_sum = 0.0;
  // Summed afresh in each sweep and then only updated, so rounding in the running sum does not
  // carry over to the next sweep.
  for (std::int64_t i = 0; i < rows; ++i) stored_sum += residuals[i];
  double offset = 0.0;
  double code_dot = codes.dot(X.values.data(), residuals, rows);
  for (std::int64_t j = 0; j < columns; ++j) {
    const std::int8_t* column = X.values.data() + j * rows;
    const double scale = X.scale[static_cast<std::size_t>(j)];
    const double shift = X.shift[static_cast<std::size_t>(j)];
    const double code_sum = X.code_sums[static_cast<std::size_t>(j)];
    // The product of scale * code + shift with stored + offset, multiplied out. Codes (1, 0),
    // stored (3, 1), offset 0.5, scale 2 and shift -1 give 2 * (3 + 0.5) - (4 + 1) = 2, the same
    // as (1, -1) times (3.5, 1.5).
    const double r = scale * (code_dot + offset * code_sum) + shift * (stored_sum + n * offset);
    const double delta = draw_coefficient(r, xtx[j], estimates[j], variances[j], s2e, rng, selection, j);
    const double code_delta = delta * scale;
    offset += delta * shift;
    // Keeps the sum in step with the correction made just below without rereading the rows. In the
    // example above, delta 0.5 gives code_delta 1 and offset 0, and the stored values become (4,
    // 1) with sum 5.
    stored_sum += code_delta * code_sum;
    if (j + 1 < columns)
      code_dot = codes.correct_dot(code_delta, column, column + rows, residuals, rows);
    else
      codes.correct(code_delta, column, residuals, rows);
  }
  // The offset is local to this sweep, so it has to be folded in before returning; until then the
  // caller's array lacks it.
  for (std::int64_t i = 0; i < rows; ++i) residuals[i] += offset;
}

void sweep(const column_kernels& passes, const coded_design& X, const Eigen::VectorXd& xtx,
           Eigen::VectorXd& estimates, double* residuals, const Eigen::VectorXd& variances, double s2e, sampler& rng,
           const inclusion_state* selection) {
  const std::int64_t rows = X.rows;
  const std::int64_t columns = X.cols;
  if (columns == 0) return;
  const column_passes<std::int8_t>& codes = passes.unit_codes;
  double r = codes.dot(X.codes, residuals, rows);
  if (X.imputed(0)) r += imputed_dot(X, 0, residuals);
  for (std::int64_t j = 0; j < columns; ++j) {
    const std::int8_t* column = X.codes + j * rows;
    const double delta = draw_coefficient(r, xtx[j], estimates[j], variances[j], s2e, rng, selection, j);
    // Corrected first, so the fused pass below reads final residuals on these rows
    // (where column j's codes are 0).
    for (int k = X.starts[j]; k < X.starts[j + 1]; ++k) residuals[X.imputed_rows[k]] += delta * X.imputed_values[k];
    if (j + 1 < columns) {
      r = codes.correct_dot(delta, column, column + rows, residuals, rows);
      // Added after the fused pass, because column j's codes may be nonzero on rows where column j
      // + 1 is imputed, and those residuals are final only then.
      if (X.imputed(j + 1)) r += imputed_dot(X, j + 1, residuals);
    } else {
      codes.correct(delta, column, residuals, rows);
    }
  }
}

void sweep(const sparse_design& X, const Eigen::VectorXd& xtx, Eigen::VectorXd& estimates, double* residuals,
           const Eigen::VectorXd& variances, double s2e, sampler& rng, const inclusion_state* selection) {
  const Eigen::Index rows = X.rows();
  for (Eigen::Index j = 0; j < X.cols(); ++j) {
    // A one-column view lets the block products serve a single coefficient, with r and delta as 1
    // by 1 blocks.
    const sparse_design column = sparse_column(X, j);
    double r;
    sparse_transpose_times_block(column, residuals, rows, 1, &r, 1);
    const double delta = draw_coefficient(r, xtx[j], estimates[j], variances[j], s2e, rng, selection, j);
    // Accumulating adds the change to the residuals, which still hold what all the other columns
    // leave unexplained.
    sparse_times_block(column, &delta, 1, 1, residuals, rows, block_output::accumulate);
  }
}

}  // namespace lumbra
