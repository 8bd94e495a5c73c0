/*
 * Serial loops that reduce a dense matrix, or a plain run of doubles, to a few numbers. The
 * functions share no state and can be called in any order; column_variances repeats
 * column_mean_and_variance, and check_squares uses sum_of_squares to pass ordinary columns
 * quickly. NaN is treated differently by each: it carries through means, variances and trace,
 * check_squares reports its position, and middle_values drops it.
 */
#include "linalg/column_statistics.h"

#include <algorithm>
#include <cmath>

namespace lumbra {

Eigen::RowVectorXd allele_frequencies(const Eigen::Ref<const Eigen::MatrixXd>& genotypes) {
  // Two copies per row: genotypes -1, 0, 1, 1 count 0 + 1 + 2 + 2 = 5 of 8 copies, so 0.625. With
  // no rows the division is 0 / 0 and gives NaN.
  const double copies = 2.0 * static_cast<double>(genotypes.rows());
  Eigen::RowVectorXd frequencies(genotypes.cols());
  for (Eigen::Index j = 0; j < genotypes.cols(); ++j)
    frequencies[j] = (genotypes.col(j).array() + 1.0).sum() / copies;
  return frequencies;
}

Eigen::RowVectorXd column_means(const Eigen::Ref<const Eigen::MatrixXd>& X) {
  const double rows = static_cast<double>(X.rows());
  Eigen::RowVectorXd means(X.cols());
  for (Eigen::Index j = 0; j < X.cols(); ++j) means[j] = X.col(j).sum() / rows;
  return means;
}

void column_mean_and_variance(const Eigen::Ref<const Eigen::MatrixXd>& X, Eigen::Index j, double& mean,
                              double& variance) {
  const Eigen::Index rows = X.rows();
  const double* column = X.col(j).data();
  mean = X.col(j).sum() / static_cast<double>(rows);
  double squares = 0.0;
  for (Eigen::Index i = 0; i < rows; ++i) {
    const double deviation = column[i] - mean;
    squares += deviation * deviation;
  }
  // Values 1, 2, 6 have mean 3 and squares 4 + 1 + 9 = 14, so the variance is 7. A single finite
  // row gives 0 / 0, which is NaN.
  variance = squares / (static_cast<double>(rows) - 1.0);
}

Eigen::RowVectorXd column_variances(const Eigen::Ref<const Eigen::MatrixXd>& X) {
  Eigen::RowVectorXd variances(X.cols());
  // Each column is summed for its mean and then again for its deviations while it
  // is still in cache, so memory is streamed once.
  double mean;
  for (Eigen::Index j = 0; j < X.cols(); ++j) column_mean_and_variance(X, j, mean, variances[j]);
  return variances;
}

namespace {

double sum_of_squares(const double* column, Eigen::Index rows) {
  // Four sums side by side, so the loop is not held to one addition's latency.
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  Eigen::Index i = 0;
  for (; i + 4 <= rows; i += 4) {
    s0 += column[i] * column[i];
    s1 += column[i + 1] * column[i + 1];
    s2 += column[i + 2] * column[i + 2];
    s3 += column[i + 3] * column[i + 3];
  }
  for (; i < rows; ++i) s0 += column[i] * column[i];
  return (s0 + s1) + (s2 + s3);
}

}  // namespace

square_check check_squares(const Eigen::Ref<const Eigen::MatrixXd>& X) {
  square_check found;
  const Eigen::Index rows = X.rows();
  for (Eigen::Index j = 0; j < X.cols(); ++j) {
    const double* column = X.col(j).data();
    // NaN, infinities and overflowing squares all make the plain sum non-finite.
    if (std::isfinite(sum_of_squares(column, rows))) continue;
    // Summed again without the missing and unsquarable values, so overflow of the total is
    // reported separately: two values of 1e154 have finite squares near 1e308, but their sum is
    // infinite.
    double squares = 0.0;
    for (Eigen::Index i = 0; i < rows; ++i) {
      const double square = column[i] * column[i];
      if (std::isnan(column[i])) {
        // Counted by rows, not by the stride: row 1 of column 2 in a 5-row matrix is 11. Only the
        // first hit is kept.
        if (found.first_missing < 0) found.first_missing = j * rows + i;
      } else if (!std::isfinite(square)) {
        if (found.first_unsquarable < 0) found.first_unsquarable = j * rows + i;
      } else {
        squares += square;
      }
    }
    if (!std::isfinite(squares) && found.first_overflowing_column < 0) found.first_overflowing_column = j;
  }
  return found;
}

std::vector<double> middle_values(const double* values, Eigen::Index count) {
  std::vector<double> kept;
  kept.reserve(static_cast<std::size_t>(count));
  for (Eigen::Index i = 0; i < count; ++i)
    if (!std::isnan(values[i])) kept.push_back(values[i]);
  if (kept.empty()) return {};
  // The lower middle index: 2 for five values, 1 for four.
  const std::size_t n = kept.size(), lower = (n - 1) / 2;
  const auto at = kept.begin() + static_cast<std::ptrdiff_t>(lower);
  std::nth_element(kept.begin(), at, kept.end());
  std::vector<double> out{*at};
  // nth_element leaves nothing smaller behind `at`, so the tail's minimum is the upper middle: 4,
  // 1, 3, 2 gives 2, then 3.
  if (n % 2 == 0) out.push_back(*std::min_element(at + 1, kept.end()));
  return out;
}

double trace(const Eigen::Ref<const Eigen::MatrixXd>& X) {
  const Eigen::Index diagonal = std::min(X.rows(), X.cols());
  double sum = 0.0;
  for (Eigen::Index k = 0; k < diagonal; ++k) sum += X(k, k);
  return sum;
}

}  // namespace lumbra
