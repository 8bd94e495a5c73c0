// The restricted log-likelihood of y ~ N(F beta, s2 H) with beta and s2 profiled
// out, from the pieces every route computes its own way (a banded Cholesky factor,
// the eigenvalues of a rotated model, a per-marker cross-product), and the search
// of its maximum over log delta: a grid, then Brent's method between the
// neighbours of the grid's best point.
#ifndef LUMBRA_REML_RESTRICTED_LIKELIHOOD_H
#define LUMBRA_REML_RESTRICTED_LIKELIHOOD_H

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

namespace lumbra {

// -1/2 (nu log(2 pi q / nu) + nu + log|H| + log|F' H^-1 F|), nu = n - p degrees of
// freedom, q = the generalised residual sum of squares; the constant 1/2 log|F'F|
// is left to the caller.
double restricted_loglik(double nu, double quadratic, double log_det_h, double log_det_fixed);

// Sum of log(h_i) over positive values with one logarithm per eight: the running
// product's exponent is taken out after every eight factors, so it neither
// overflows nor underflows for values within a few hundred orders of magnitude.
double sum_of_logs(const double* h, std::ptrdiff_t n);

// Brent's one-dimensional search (golden sections and parabolic steps) for the
// maximum of `objective` over [lower, upper], to `tolerance` in the argument (plus
// a relative sqrt(epsilon)); `value` receives the objective there.
template <class Objective>
double brent_maximum(Objective objective, double lower, double upper, double& value, double tolerance = 1e-9) {
  const double golden = 0.3819660112501051;
  const double eps = std::sqrt(std::numeric_limits<double>::epsilon());
  double a = lower, b = upper;
  double v = a + golden * (b - a), w = v, u = v, xm = v;
  auto f = [&](double t) { return -objective(t); };
  double fx = f(xm), fv = fx, fw = fx;
  double d = 0.0, e = 0.0;
  for (int iteration = 0; iteration < 200; ++iteration) {
    const double middle = 0.5 * (a + b);
    const double tol1 = eps * std::fabs(xm) + tolerance / 3.0, tol2 = 2.0 * tol1;
    if (std::fabs(xm - middle) <= tol2 - 0.5 * (b - a)) break;
    bool golden_step = true;
    if (std::fabs(e) > tol1) {
      double r = (xm - w) * (fx - fv), q = (xm - v) * (fx - fw), p = (xm - v) * q - (xm - w) * r;
      q = 2.0 * (q - r);
      if (q > 0) p = -p;
      else q = -q;
      r = e;
      e = d;
      if (std::fabs(p) < std::fabs(0.5 * q * r) && p > q * (a - xm) && p < q * (b - xm)) {
        d = p / q;
        u = xm + d;
        if (u - a < tol2 || b - u < tol2) d = xm < middle ? tol1 : -tol1;
        golden_step = false;
      }
    }
    if (golden_step) {
      e = (xm < middle ? b : a) - xm;
      d = golden * e;
    }
    u = xm + (std::fabs(d) >= tol1 ? d : (d > 0 ? tol1 : -tol1));
    const double fu = f(u);
    if (fu <= fx) {
      (u < xm ? b : a) = xm;
      v = w; fv = fw;
      w = xm; fw = fx;
      xm = u; fx = fu;
    } else {
      (u < xm ? a : b) = u;
      if (fu <= fw || w == xm) {
        v = w; fv = fw;
        w = u; fw = fu;
      } else if (fu <= fv || v == xm || v == w) {
        v = u; fv = fu;
      }
    }
  }
  value = -fx;
  return xm;
}

// The maximum over the increasing `grid` of log delta: `at_point(g)` is the
// objective at grid point g (a route may have it cached), `objective(t)` anywhere.
// The grid's best point is refined by Brent's method between its neighbours and
// kept when the search finds nothing higher, so a likelihood with several maxima
// keeps the highest one found on the grid. `found` is false when the objective is
// -Inf on the whole grid.
struct grid_maximum {
  bool found = false;
  double argument = 0.0;
};

template <class AtPoint, class Objective>
grid_maximum search_grid(const std::vector<double>& grid, AtPoint at_point, Objective objective,
                         double tolerance = 1e-9) {
  const std::size_t points = grid.size();
  grid_maximum out;
  std::size_t best = 0;
  double best_value = -std::numeric_limits<double>::infinity();
  for (std::size_t g = 0; g < points; ++g) {
    const double value = at_point(g);
    if (value > best_value) {
      best_value = value;
      best = g;
      out.found = true;
    }
  }
  if (!out.found) return out;
  const double lower = grid[best > 0 ? best - 1 : 0];
  const double upper = grid[best + 1 < points ? best + 1 : points - 1];
  double found_value = 0.0;
  const double found = brent_maximum(objective, lower, upper, found_value, tolerance);
  out.argument = found_value >= best_value ? found : grid[best];
  return out;
}

}  // namespace lumbra

#endif
