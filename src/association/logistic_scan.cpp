#include "association/logistic_scan.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

#include "association/column_products.h"
#include "association/paced_rounds.h"

namespace lumbra {
namespace {

using Eigen::Index;

constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

// A marker whose variance after the covariates is below this fraction of its own
// weighted sum of squares is collinear with them (the squared rank tolerance of lm.fit).
constexpr double collinear_ratio = 1e-14;

// The variance is a difference of sums of squares and loses about log10(1 / ratio)
// digits to it; below this ratio (a minor allele frequency below about 1e-3 among
// uncentred codes) the marker is centred and its sums taken again.
constexpr double careful_ratio = 1e-3;

// Markers per block; it never changes a result.
constexpr Index block_markers = 64;

}  // namespace

struct logistic_scan::workspace {
  workspace(const Eigen::Map<Eigen::VectorXd>& y, const Eigen::Map<Eigen::VectorXd>& offset,
            const Eigen::Map<Eigen::MatrixXd>& covariates, const logistic_limits& limits)
      : fitter(y, offset, covariates.cols() + 1, limits) {
    const Index n = covariates.rows();
    const Index p = covariates.cols();
    buffer.resize(n, block_markers);
    centred.resize(n);
    squares.resize(block_markers);
    products.resize(p + 3, block_markers);
    design.resize(n, p + 1);
    design.leftCols(p) = covariates;
    start.resize(p + 1);
  }
  Eigen::MatrixXd buffer;    // n x block: codes, when the supplier writes them
  Eigen::VectorXd centred;   // n: a marker minus its mean
  Eigen::VectorXd squares;   // block: x'Wx
  Eigen::MatrixXd products;  // (p + 3) x block: x'[W^1/2 Q, y - mu, y, 1]
  Eigen::MatrixXd design;    // n x (p + 1): covariates, then the refitted marker
  Eigen::VectorXd start;
  logistic_fitter fitter;
};

logistic_scan::logistic_scan(const Eigen::Map<Eigen::VectorXd>& y, const Eigen::Map<Eigen::VectorXd>& offset,
                             const Eigen::Map<Eigen::MatrixXd>& covariates, const Eigen::Map<Eigen::VectorXd>& fitted,
                             const Eigen::Map<Eigen::VectorXd>& coefficients, const logistic_scan_settings& settings)
    : y_(y), offset_(offset), covariates_(covariates), coefficients_(coefficients), settings_(settings) {
  const Index n = covariates.rows();
  const Index p = covariates.cols();
  for (Index i = 0; i < n; ++i) cases_ += y[i] == 1.0;
  weights_ = fitted.array() * (1.0 - fitted.array());
  const Eigen::VectorXd root_weights = weights_.cwiseSqrt();
  basis_.resize(n, p + 3);
  if (p > 0) {
    const Eigen::MatrixXd weighted = covariates.array().colwise() * root_weights.array();
    const Eigen::HouseholderQR<Eigen::MatrixXd> qr(weighted);
    basis_.leftCols(p) = (qr.householderQ() * Eigen::MatrixXd::Identity(n, p)).array().colwise() * root_weights.array();
  }
  basis_.col(p) = y - fitted;
  basis_.col(p + 1) = y;
  basis_.col(p + 2).setOnes();
  null_loglik_ = logistic_loglik(y, covariates * coefficients + offset);
}

void logistic_scan::run(Index m, const marker_columns& columns, int team, const round_hook& between_rounds) {
  result_.estimate.setConstant(m, not_a_number);
  result_.se.setConstant(m, not_a_number);
  result_.statistic.setConstant(m, not_a_number);
  result_.likelihood_ratio.setConstant(m, not_a_number);
  result_.case_mean.setConstant(m, not_a_number);
  result_.control_mean.setConstant(m, not_a_number);
  result_.test.assign(static_cast<std::size_t>(m), static_cast<int>(marker_test::untested));
  const Index blocks = (m + block_markers - 1) / block_markers;
  if (blocks == 0) return;
  const int threads = static_cast<int>(std::min<Index>(std::max(1, team), blocks));

  // Storage is made here, on the calling thread, so that a failed allocation is an
  // ordinary exception rather than one inside the parallel region.
  std::vector<workspace> spaces;
  spaces.reserve(static_cast<std::size_t>(threads));
  for (int t = 0; t < threads; ++t) spaces.emplace_back(y_, offset_, covariates_, settings_.limits);
  run_paced_rounds(
      blocks, threads, [&](Index block, int me) { scan_block(block, columns, spaces[me]); },
      [&](Index done) { between_rounds(std::min(m, done * block_markers)); });
}

void logistic_scan::scan_block(Index block, const marker_columns& columns, workspace& space) {
  const Index n = covariates_.rows();
  const Index p = covariates_.cols();
  const Index first = block * block_markers;
  const Index count = std::min<Index>(block_markers, static_cast<Index>(result_.test.size()) - first);
  const double* codes = columns(first, count, space.buffer.data());
  const double controls = static_cast<double>(n - cases_);
  // One pass of sums per marker gives its score, variance, and sums over cases and over
  // everyone.
  column_products(codes, n, n, count, basis_.data(), n, p + 3, space.squares.data(), space.products.data(),
                  weights_.data());
  for (Index b = 0; b < count; ++b) {
    const Index marker = first + b;
    const double* x = codes + b * n;
    const double* products = space.products.col(b).data();
    const double case_sum = products[p + 1];
    const double total = products[p + 2];
    result_.case_mean[marker] = cases_ > 0 ? case_sum / static_cast<double>(cases_) : not_a_number;
    result_.control_mean[marker] = controls > 0 ? (total - case_sum) / controls : not_a_number;
    double squares = space.squares[b];
    double explained = 0.0;
    for (Index q = 0; q < p; ++q) explained += products[q] * products[q];
    double variance = squares - explained;
    double score = products[p];
    if (settings_.centre && !(variance > careful_ratio * squares)) {
      const Eigen::Map<const Eigen::VectorXd> codes_of(x, n);
      space.centred = codes_of.array() - codes_of.sum() / static_cast<double>(n);
      double* centred = space.products.col(b).data();
      column_products(space.centred.data(), n, n, 1, basis_.data(), n, p + 1, &squares, centred, weights_.data());
      explained = 0.0;
      for (Index q = 0; q < p; ++q) explained += centred[q] * centred[q];
      variance = squares - explained;
      score = centred[p];
    }
    if (!(variance > collinear_ratio * squares)) continue;
    result_.estimate[marker] = score / variance;
    result_.se[marker] = 1.0 / std::sqrt(variance);
    result_.statistic[marker] = score / std::sqrt(variance);
    result_.test[static_cast<std::size_t>(marker)] = static_cast<int>(marker_test::score);
    if (std::abs(result_.statistic[marker]) >= settings_.refit_statistic) refit(marker, x, space);
  }
}

void logistic_scan::refit(Index marker, const double* codes, workspace& space) {
  const Index n = covariates_.rows();
  const Index p = covariates_.cols();
  std::copy(codes, codes + n, space.design.col(p).data());
  // From the null model and the score test's one-step estimate of the marker's effect.
  space.start.head(p) = coefficients_;
  space.start[p] = result_.estimate[marker];

  // Copies of the counted allele (code + 1) in each group, and of the minor allele over
  // everyone, decide the group and allele whose count is checked.
  const double controls = static_cast<double>(n - cases_);
  const double case_count = result_.case_mean[marker] * cases_ + cases_;
  const double control_count = result_.control_mean[marker] * controls + controls;
  const bool counted_minor = case_count + control_count <= static_cast<double>(n);
  const bool cases_smaller = static_cast<double>(cases_) <= controls;
  const double group = cases_smaller ? static_cast<double>(cases_) : controls;
  const double group_count = cases_smaller ? case_count : control_count;
  const double minor_count = counted_minor ? group_count : 2.0 * group - group_count;

  logistic_term term;
  marker_test test = marker_test::firth;
  if (minor_count >= settings_.firth_count && space.fitter.fit(space.design, space.start, null_loglik_, term))
    test = marker_test::logistic;
  else if (!space.fitter.firth(space.design, space.start, term))
    return;  // neither fit converged: the score test stands
  result_.estimate[marker] = term.estimate;
  result_.se[marker] = term.se;
  result_.statistic[marker] = term.estimate / term.se;
  result_.likelihood_ratio[marker] = term.likelihood_ratio;
  result_.test[static_cast<std::size_t>(marker)] = static_cast<int>(test);
}

}  // namespace lumbra
