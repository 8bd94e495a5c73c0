#include "association/t_tail.h"

#include <cmath>
#include <limits>

namespace lumbra {
namespace {

constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

// log Gamma(a + 1/2) - log Gamma(a): from the asymptotic series where the difference
// of two large logarithms of Gamma would lose digits (its next term is below 1e-15
// relative from a = 20 on).
double log_gamma_half_step(double a) {
  if (a < 20.0) return std::lgamma(a + 0.5) - std::lgamma(a);
  const double r = 1.0 / a, r2 = r * r;
  return 0.5 * std::log(a) - r / 8.0 + r * r2 * (1.0 / 192.0 + r2 * (-1.0 / 640.0 + r2 * (17.0 / 14336.0)));
}

// The continued fraction of I_x(a, b) (modified Lentz), which converges quickly for
// x < (a + 1) / (a + b + 2); bounded in its number of steps.
double beta_fraction(double a, double b, double x) {
  constexpr double tiny = 1e-300;
  constexpr double epsilon = 1e-16;
  constexpr int most_steps = 1000;
  const double sum = a + b, above = a + 1.0, below = a - 1.0;
  auto guarded = [](double v) { return std::abs(v) < tiny ? tiny : v; };
  double c = 1.0;
  double d = 1.0 / guarded(1.0 - sum * x / above);
  double h = d;
  for (int m = 1; m <= most_steps; ++m) {
    const double twice = 2.0 * m;
    double step = m * (b - m) * x / ((below + twice) * (a + twice));
    d = 1.0 / guarded(1.0 + step * d);
    c = guarded(1.0 + step / c);
    h *= d * c;
    step = -(a + m) * (sum + m) * x / ((a + twice) * (above + twice));
    d = 1.0 / guarded(1.0 + step * d);
    c = guarded(1.0 + step / c);
    const double change = d * c;
    h *= change;
    if (std::abs(change - 1.0) < epsilon) break;
  }
  return h;
}

}  // namespace

two_sided_tail t_two_sided_tail(double t, double df) {
  if (std::isnan(t) || !(df > 0.0)) return {not_a_number, not_a_number};
  t = std::abs(t);
  if (t == 0.0) return {1.0, 0.0};
  if (std::isinf(t)) return {0.0, -std::numeric_limits<double>::infinity()};
  const double a = 0.5 * df, b = 0.5;
  const double ratio = t * t / df;
  // log x and log(1 - x) for x = df / (df + t^2), without forming 1 - x.
  const double log_x = -std::log1p(ratio);
  const double log_rest = std::log(ratio) + log_x;
  // log B(a, 1/2) = log Gamma(1/2) - (log Gamma(a + 1/2) - log Gamma(a)).
  const double log_beta = 0.5 * std::log(3.14159265358979323846) - log_gamma_half_step(a);
  const double front = a * log_x + b * log_rest - log_beta;
  const double x = std::exp(log_x);
  if (x < (a + 1.0) / (a + b + 2.0)) {
    const double log_p = front - std::log(a) + std::log(beta_fraction(a, b, x));
    return {std::exp(log_p), log_p};
  }
  // I_x(a, b) = 1 - I_{1-x}(b, a), whose fraction converges there.
  const double rest = ratio / (1.0 + ratio);
  const double q = std::exp(front - std::log(b)) * beta_fraction(b, a, rest);
  return {1.0 - q, std::log1p(-q)};
}

}  // namespace lumbra
