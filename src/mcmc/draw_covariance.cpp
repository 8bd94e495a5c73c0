/*
 * Builds up the mean and centred scatter of a stream of draws, from which the covariance can be
 * read between additions. A call to start must come first, since it sizes and zeroes everything.
 * After that, add fills a block column by column, and fold merges each full block into the running
 * sums.
 */
#include "mcmc/draw_covariance.h"

#include "memory/allocation_failure.h"

namespace lumbra {

namespace {

// Wide enough for the rank update to run at matrix-matrix speed.
constexpr Eigen::Index block_width = 64;

}  // namespace

void draw_covariance::start(Eigen::Index size) {
  block_ = result_matrix(size, size > 0 ? block_width : 0, "block of draws");
  scatter_ = result_matrix(size, size, "covariance of the draws");
  scatter_.setZero();
  mean_ = Eigen::VectorXd::Zero(size);
  pending_ = 0;
  count_ = 0.0;
}

void draw_covariance::add(const Eigen::VectorXd& draw) {
  if (block_.cols() == 0) return;
  block_.col(pending_++) = draw;
  if (pending_ == block_.cols()) {
    fold(block_, pending_, scatter_, mean_, count_);
    pending_ = 0;
  }
}

// The second update accounts for the gap between the old mean and the block's mean. With 64 draws
// held and 64 added, its weight is 64 * 64 / 128 = 32 and the mean moves halfway.
void draw_covariance::fold(const Eigen::MatrixXd& block, Eigen::Index used, Eigen::MatrixXd& scatter,
                           Eigen::VectorXd& mean, double& count) {
  if (used == 0) return;
  const double added = static_cast<double>(used);
  const Eigen::VectorXd block_mean = block.leftCols(used).rowwise().sum() / added;
  const Eigen::MatrixXd centred = block.leftCols(used).colwise() - block_mean;
  scatter.selfadjointView<Eigen::Lower>().rankUpdate(centred);
  const Eigen::VectorXd shift = block_mean - mean;
  const double total = count + added;
  if (count > 0) scatter.selfadjointView<Eigen::Lower>().rankUpdate(shift, count * added / total);
  mean += shift * (added / total);
  count = total;
}

Eigen::MatrixXd draw_covariance::covariance() const {
  Eigen::MatrixXd scatter = scatter_;
  Eigen::VectorXd mean = mean_;
  double count = count_;
  // Folds the partly filled block into local copies, so the members stay unchanged and more draws
  // can follow. With fewer than two draws the result is all zeros, undivided.
  fold(block_, pending_, scatter, mean, count);
  Eigen::MatrixXd out = scatter.selfadjointView<Eigen::Lower>();
  if (count > 1) out /= count - 1.0;
  return out;
}

}  // namespace lumbra
