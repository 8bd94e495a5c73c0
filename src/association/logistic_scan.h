// The case-control scan: a score test of every marker against the null logistic model
// of the covariates, fitted once per phenotype, on blocks of markers spread over
// threads; markers whose score statistic is large enough are refitted by
// Newton-Raphson, or by Firth's penalised likelihood when that fit fails or the minor
// allele is rare in the smaller of the two groups.
#ifndef LUMBRA_ASSOCIATION_LOGISTIC_SCAN_H
#define LUMBRA_ASSOCIATION_LOGISTIC_SCAN_H

#include <functional>
#include <vector>

#include "association/association_model.h"
#include "association/logistic_regression.h"
#include "eigen.h"

namespace lumbra {

// The test that produced a marker's row; `untested` when the marker has no estimable
// effect (it does not vary, or the covariates explain it).
enum class marker_test : int { untested = 0, score = 1, logistic = 2, firth = 3 };

struct logistic_scan_settings {
  double refit_statistic = 0.0;  // markers with |score z| at least this are refitted
  double firth_count = 0.0;      // minor-allele count in the smaller group below which the refit is Firth's
  // The covariates span the constant, so a marker can be centred without changing its
  // test (centring keeps the variance of the rarest markers free of cancellation).
  bool centre = true;
  logistic_limits limits;
};

// The codes (-1/0/1, imputed) of markers [first, first + count), n rows each, column-major:
// either a pointer into storage of the caller's or `buffer` (n x count) filled. Runs on
// the scan's worker threads, several at once for different markers; it must not touch R
// and may throw.
using marker_columns = std::function<const double*(Eigen::Index first, Eigen::Index count, double* buffer)>;

struct logistic_scan_result {
  Eigen::VectorXd estimate, se, statistic, likelihood_ratio;
  Eigen::VectorXd case_mean, control_mean;  // mean code among cases and among controls
  std::vector<int> test;                    // marker_test values
};

class logistic_scan {
 public:
  // y holds 0/1; `fitted` are the null model's fitted probabilities and `coefficients`
  // its estimates for the columns of `covariates` (n x p, full column rank). The views
  // must outlive the scan.
  logistic_scan(const Eigen::Map<Eigen::VectorXd>& y, const Eigen::Map<Eigen::MatrixXd>& covariates,
                const Eigen::Map<Eigen::VectorXd>& fitted, const Eigen::Map<Eigen::VectorXd>& coefficients,
                const logistic_scan_settings& settings);

  // Tests `markers` markers supplied by `columns` on `team` threads; `between_rounds`
  // runs on the calling thread between rounds of blocks.
  void run(Eigen::Index markers, const marker_columns& columns, int team, const round_hook& between_rounds);

  const logistic_scan_result& result() const { return result_; }

 private:
  struct workspace;

  void scan_block(Eigen::Index block, const marker_columns& columns, workspace& space);
  void refit(Eigen::Index marker, const double* codes, workspace& space);

  const Eigen::Map<Eigen::VectorXd>& y_;
  const Eigen::Map<Eigen::MatrixXd>& covariates_;
  const Eigen::Map<Eigen::VectorXd>& coefficients_;
  logistic_scan_settings settings_;
  Eigen::Index cases_ = 0;
  double null_loglik_ = 0.0;
  Eigen::VectorXd weights_;  // mu (1 - mu) of the null model
  // [W^1/2 Q, y - mu, y, 1] with Q an orthonormal basis of W^1/2 times the covariates:
  // for a marker x the score is x'(y - mu) and its variance x'Wx - |Q'W^1/2 x|^2; the
  // last two give the marker's sums over the cases and over everyone.
  Eigen::MatrixXd basis_;
  logistic_scan_result result_;
};

}  // namespace lumbra

#endif
