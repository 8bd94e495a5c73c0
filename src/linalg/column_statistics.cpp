#include "linalg/column_statistics.h"

#include <algorithm>

namespace lumbra {

Eigen::RowVectorXd allele_frequencies(const Eigen::Ref<const Eigen::MatrixXd>& genotypes) {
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

double trace(const Eigen::Ref<const Eigen::MatrixXd>& X) {
  const Eigen::Index diagonal = std::min(X.rows(), X.cols());
  double sum = 0.0;
  for (Eigen::Index k = 0; k < diagonal; ++k) sum += X(k, k);
  return sum;
}

}  // namespace lumbra
