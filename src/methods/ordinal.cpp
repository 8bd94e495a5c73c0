/*
 * Supplies the normal distribution function, its inverse, and a truncated normal draw built on
 * both. The draw turns the bounds into probabilities, picks a uniform point between them and maps
 * it back through the inverse. It does this in the lower tail, where small probabilities keep
 * their digits.
 */
#include "methods/ordinal.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace lumbra {

// Using erfc keeps relative precision for very negative x, where 1 + erf would cancel to 0.
double normal_cdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

// Acklam's rational approximation, refined by one Halley step.
double normal_quantile(double p) {
  if (p <= 0.0) return -std::numeric_limits<double>::infinity();
  if (p >= 1.0) return std::numeric_limits<double>::infinity();
  static const double a[] = {-3.969683028665376e+01, 2.209460984245205e+02, -2.759285104469687e+02,
                             1.383577518672690e+02, -3.066479806614716e+01, 2.506628277459239e+00};
  static const double b[] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                             6.680131188771972e+01, -1.328068155288572e+01};
  static const double c[] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                             -2.549732539343734e+00, 4.374664141464968e+00, 2.938163982698783e+00};
  static const double d[] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                             3.754408661907416e+00};
  const double low = 0.02425;
  double x;
  if (p < low) {
    const double q = std::sqrt(-2.0 * std::log(p));
    x = (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
        ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
  } else if (p <= 1.0 - low) {
    const double q = p - 0.5;
    const double r = q * q;
    x = (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
        (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1.0);
  } else {
    // By symmetry this is the lower-tail formula at 1 - p with the sign turned; log1p avoids
    // rounding 1 - p first.
    const double q = std::sqrt(-2.0 * std::log1p(-p));
    x = -(((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
        ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
  }
  // The residual in probability is divided by the normal density to give a step in x, which the
  // last line corrects for curvature.
  const double e = normal_cdf(x) - p;
  const double u = e * std::sqrt(2.0 * M_PI) * std::exp(0.5 * x * x);
  return x - u / (1.0 + 0.5 * x * u);
}

double draw_truncated_normal(double mean, double lower, double upper, sampler& rng) {
  double a = lower - mean;
  double b = upper - mean;
  // In the upper tail draw the mirrored problem, so the probabilities are small.
  const bool mirrored = a > 0.0;
  // Bounds 2 and 3 above the mean become -3 and -2. Unmirrored, bounds such as 10 and 11 would
  // both have probability 1 in a double, leaving nothing to draw between.
  if (mirrored) {
    const double swap = a;
    a = -b;
    b = -swap;
  }
  const double pa = normal_cdf(a);
  const double pb = normal_cdf(b);
  const double u = pa + rng.runif() * (pb - pa);
  // Both bounds so deep in the tail that their probabilities underflow: the bound
  // nearer the mean.
  double z = pb > pa ? normal_quantile(u) : (std::isinf(a) ? b : a);
  // Rounding in the two conversions can push z slightly past a bound, so it is clamped before the
  // mirroring is undone.
  z = std::min(std::max(z, a), b);
  return mean + (mirrored ? -z : z);
}

}  // namespace lumbra
