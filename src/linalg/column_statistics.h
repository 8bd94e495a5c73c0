// Per-column summaries of a dense matrix, read once in storage order.
#ifndef LUMBRA_LINALG_COLUMN_STATISTICS_H
#define LUMBRA_LINALG_COLUMN_STATISTICS_H

#include <vector>

#include "eigen.h"

namespace lumbra {

// Frequency of the counted allele for genotypes coded -1, 0, 1: sum(x + 1) / (2 n).
Eigen::RowVectorXd allele_frequencies(const Eigen::Ref<const Eigen::MatrixXd>& genotypes);

Eigen::RowVectorXd column_means(const Eigen::Ref<const Eigen::MatrixXd>& X);

// Sample variances (denominator n - 1), deviations summed in row order.
Eigen::RowVectorXd column_variances(const Eigen::Ref<const Eigen::MatrixXd>& X);

// Mean and sample variance of column j, exactly as column_means and
// column_variances form them.
void column_mean_and_variance(const Eigen::Ref<const Eigen::MatrixXd>& X, Eigen::Index j, double& mean,
                              double& variance);

// Where a matrix first holds a value that cannot be squared and summed, as
// positions in storage order (0-based) or -1 for none: a missing value (NaN, R's NA
// included), a value that is infinite or whose square overflows, and the first
// column whose sum of squares over its other values overflows.
struct square_check {
  Eigen::Index first_missing = -1;
  Eigen::Index first_unsquarable = -1;
  Eigen::Index first_overflowing_column = -1;
};

// One pass in storage order; a column is looked at value by value only when its
// plain sum of squares is not finite.
square_check check_squares(const Eigen::Ref<const Eigen::MatrixXd>& X);

// The middle value of those that are not NaN (R's NA included), or the two middle
// ones in increasing order for an even count; none for none.
std::vector<double> middle_values(const double* values, Eigen::Index count);

// Sum of the leading diagonal, in index order; 0 for an empty matrix.
double trace(const Eigen::Ref<const Eigen::MatrixXd>& X);

}  // namespace lumbra

#endif
