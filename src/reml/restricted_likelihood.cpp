/*
 * Turns quadratic forms and log-determinants into a restricted log-likelihood, and sums logarithms
 * cheaply by multiplying values first.
 */
#include "reml/restricted_likelihood.h"

namespace lumbra {

double restricted_loglik(double nu, double quadratic, double log_det_h, double log_det_fixed) {
  const double two_pi = 6.283185307179586476925286766559;
  return -0.5 * (nu * std::log(two_pi * quadratic / nu) + nu + log_det_h + log_det_fixed);
}

double sum_of_logs(const double* h, std::ptrdiff_t n) {
  double mantissa = 1.0, total = 0.0;
  long exponent = 0;
  std::ptrdiff_t i = 0;
  for (; i + 8 <= n; i += 8) {
    double product = h[i] * h[i + 1] * h[i + 2] * h[i + 3];
    product *= h[i + 4] * h[i + 5] * h[i + 6] * h[i + 7];
    int e = 0;
    // frexp leaves a mantissa in [0.5, 1): a product of 12 becomes 0.75 with 4 added to
    // `exponent`.
    mantissa = std::frexp(mantissa * product, &e);
    exponent += e;
  }
  for (; i < n; ++i) total += std::log(h[i]);
  return total + std::log(mantissa) + static_cast<double>(exponent) * std::log(2.0);
}

}  // namespace lumbra
