#include "association/marker_reml.h"

#include <algorithm>
#include <cmath>
#include <limits>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "reml/restricted_likelihood.h"

namespace lumbra {
namespace {

using Index = Eigen::Index;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

using vector_view = Eigen::Map<const Eigen::VectorXd>;

// Eigen's reductions are vectorised; a plain loop over a sum is not without
// reassociation.
double dot(const double* a, const double* b, Index n) { return vector_view(a, n).dot(vector_view(b, n)); }

// In-place lower Cholesky factor of the p x p weighted cross-product of [F, x, y]
// (column-major, leading dimension p). False when the pivot of F or x is lost to
// rounding (collinear columns) or y is fitted exactly.
bool cholesky(double* G, Index p) {
  for (Index j = 0; j < p; ++j) {
    const double original = G[j + j * p];
    double pivot = original;
    for (Index k = 0; k < j; ++k) pivot -= G[j + k * p] * G[j + k * p];
    if (!(pivot > 1e-12 * original) || !(original > 0)) return false;
    const double root = std::sqrt(pivot);
    G[j + j * p] = root;
    for (Index i = j + 1; i < p; ++i) {
      double value = G[i + j * p];
      for (Index k = 0; k < j; ++k) value -= G[i + k * p] * G[j + k * p];
      G[i + j * p] = value / root;
    }
  }
  return true;
}

// The restricted log-likelihood (sigma_g^2 profiled out, constants of delta left
// out) from the factor of the weighted cross-product and the sum of log(s + delta).
double factor_loglik(const double* L, Index p, Index n, double log_sum) {
  const Index regressors = p - 1;
  const double residual = L[(p - 1) + (p - 1) * p] * L[(p - 1) + (p - 1) * p];
  double log_det = 0.0;
  for (Index j = 0; j < regressors; ++j) log_det += 2.0 * std::log(L[j + j * p]);
  return restricted_loglik(static_cast<double>(n - regressors), residual, log_sum, log_det);
}

// Per-thread scratch: the weights, the weighted marker and the cross-product.
struct workspace {
  Eigen::VectorXd weights, weighted;
  Eigen::VectorXd gram;
};

class marker_search {
 public:
  marker_search(const marker_reml_inputs& in) : in_(in), n_(in.y.size()), c_(in.fixed.cols()), p_(c_ + 2) {
    const Index points = static_cast<Index>(in.grid.size());
    double mean = in.values.mean();
    scale_ = mean > 0 ? mean : 1.0;
    weights_.resize(n_, points);
    log_sums_.resize(points);
    fixed_gram_.resize((c_ + 1) * (c_ + 1), points);
    Eigen::VectorXd h(n_);
    for (Index g = 0; g < points; ++g) {
      const double delta = std::exp(in.grid[static_cast<std::size_t>(g)]);
      h = (in.values.array() + delta) / scale_;
      log_sums_[g] = sum_of_logs(h.data(), n_) + static_cast<double>(n_) * std::log(scale_);
      weights_.col(g) = (in.values.array() + delta).inverse();
      double* block = fixed_gram_.col(g).data();
      for (Index b = 0; b <= c_; ++b) {
        const Eigen::VectorXd weighted = weights_.col(g).cwiseProduct(vector_view(column(b), n_));
        for (Index a = b; a <= c_; ++a) block[a + b * (c_ + 1)] = dot(weighted.data(), column(a), n_);
      }
    }
  }

  Index rows() const { return n_; }
  Index parameters() const { return p_; }

  // Estimate, standard error and delta of marker j.
  void fit(Index j, workspace& work, double& estimate, double& se, double& delta) const {
    const double* x = in_.markers.col(j).data();
    estimate = se = delta = nan;
    const grid_maximum best = search_grid(
        in_.grid,
        [&](std::size_t g) {
          grid_gram(static_cast<Index>(g), x, work);
          if (!cholesky(work.gram.data(), p_)) return -std::numeric_limits<double>::infinity();
          return factor_loglik(work.gram.data(), p_, n_, log_sums_[static_cast<Index>(g)]);
        },
        [&](double t) { return loglik_at(t, x, work); });
    if (!best.found) return;
    const double log_delta = best.argument;
    if (loglik_at(log_delta, x, work) == -std::numeric_limits<double>::infinity()) return;
    const double* L = work.gram.data();
    const Index xi = p_ - 2, yi = p_ - 1;
    const double residual_variance = L[yi + yi * p_] * L[yi + yi * p_] / static_cast<double>(n_ - c_ - 1);
    estimate = L[yi + xi * p_] / L[xi + xi * p_];
    se = std::sqrt(residual_variance) / L[xi + xi * p_];
    delta = std::exp(log_delta);
  }

 private:
  // Column a of [F, x, y] other than x (index c).
  const double* column(Index a) const { return a < c_ ? in_.fixed.col(a).data() : in_.y.data(); }

  // The cross-product of [F, x, y] at grid point g from the stored block of [F, y].
  void grid_gram(Index g, const double* x, workspace& work) const {
    double* G = work.gram.data();
    const double* block = fixed_gram_.col(g).data();
    const Index q = c_ + 1;
    auto at = [&](Index a) { return a < c_ ? a : a + 1; };  // [F, y] index to [F, x, y]
    for (Index a = 0; a < q; ++a)
      for (Index b = 0; b <= a; ++b) G[at(a) + at(b) * p_] = block[a + b * q];
    work.weighted = weights_.col(g).cwiseProduct(vector_view(x, n_));
    const double* wx = work.weighted.data();
    for (Index a = 0; a < c_; ++a) G[c_ + a * p_] = dot(wx, column(a), n_);
    G[c_ + c_ * p_] = dot(wx, x, n_);
    G[(c_ + 1) + c_ * p_] = dot(wx, in_.y.data(), n_);
  }

  // The restricted log-likelihood at log delta, leaving the factor in work.gram;
  // minus infinity when the cross-product is singular.
  double loglik_at(double log_delta, const double* x, workspace& work) const {
    const double delta = std::exp(log_delta);
    work.weights = (in_.values.array() + delta) * (1.0 / scale_);
    const double log_sum = sum_of_logs(work.weights.data(), n_) + static_cast<double>(n_) * std::log(scale_);
    work.weights = work.weights.cwiseInverse() * (1.0 / scale_);
    double* G = work.gram.data();
    auto col = [&](Index a) { return a == c_ ? x : column(a); };
    for (Index a = 0; a < p_; ++a) {
      work.weighted = work.weights.cwiseProduct(vector_view(col(a), n_));
      for (Index b = a; b < p_; ++b) G[b + a * p_] = dot(work.weighted.data(), col(b), n_);
    }
    if (!cholesky(G, p_)) return -std::numeric_limits<double>::infinity();
    return factor_loglik(G, p_, n_, log_sum);
  }

  const marker_reml_inputs& in_;
  Index n_, c_, p_;
  double scale_ = 1.0;
  Eigen::MatrixXd weights_;      // 1 / (s + delta), one column per grid point
  Eigen::VectorXd log_sums_;     // sum of log(s + delta) per grid point
  Eigen::MatrixXd fixed_gram_;   // weighted cross-product of [F, y] per grid point
};

}  // namespace

marker_reml_fits marker_reml_scan(const marker_reml_inputs& in, int team) {
  const Index m = in.markers.cols();
  const marker_search search(in);
  marker_reml_fits out;
  out.estimate.resize(m);
  out.se.resize(m);
  out.delta.resize(m);
  std::vector<workspace> spaces(static_cast<std::size_t>(std::max(team, 1)));
  for (workspace& work : spaces) {
    work.weights.resize(search.rows());
    work.weighted.resize(search.rows());
    work.gram.resize(search.parameters() * search.parameters());
  }
#ifdef _OPENMP
#pragma omp parallel for schedule(dynamic, 8) num_threads(team) if (team > 1)
#endif
  for (Index j = 0; j < m; ++j) {
    int thread = 0;
#ifdef _OPENMP
    thread = omp_get_thread_num();
#endif
    search.fit(j, spaces[static_cast<std::size_t>(thread)], out.estimate[j], out.se[j], out.delta[j]);
  }
  return out;
}

}  // namespace lumbra
