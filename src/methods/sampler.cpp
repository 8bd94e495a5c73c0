#include "methods/sampler.h"

#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace lumbra {

void sampler::seed(unsigned int s) { engine.seed(s); }

double sampler::rnorm(double mean, double sd) {
  if (sd > 0.0) {
    std::normal_distribution<double> distribution(mean, sd);
    return distribution(engine);
  }
  // A zero or NaN sd (a chain that carries NaN) is outside the distribution's
  // domain. The standard draw takes the same engine outputs and is scaled the same
  // way, so the result is mean + 0 * z, or NaN, as before and without undefined
  // behaviour.
  std::normal_distribution<double> standard(0.0, 1.0);
  return standard(engine) * sd + mean;
}

double sampler::rgamma(double shape, double scale) {
  std::gamma_distribution<double> distribution(shape, scale);
  return distribution(engine);
}

double sampler::runif() {
  std::uniform_real_distribution<double> distribution(0.0, 1.0);
  return distribution(engine);
}

double sampler::rbeta(double a, double b) {
  const double x = rgamma(a, 1.0);
  const double y = rgamma(b, 1.0);
  return x / (x + y);
}

double sampler::rinvgauss(double mean, double shape) {
  const double z = rnorm(0.0, 1.0);
  const double w = mean * z * z;
  // The smaller root, written to avoid cancellation when w is large against the shape.
  const double x = mean + mean * (w - std::sqrt(w * (4.0 * shape + w))) / (2.0 * shape);
  return runif() * (mean + x) <= mean ? x : mean * mean / x;
}

double sampler::rchisq(double k) {
  std::gamma_distribution<double> distribution(k * 0.5, 1.0);
  return 2.0 * distribution(engine);
}

// The degrees of freedom are used exactly: for whole-number n + df the gamma shape
// is the same number as when it was truncated first, so those chains are unchanged.
double sampler::draw_variance(double ss, int n, double df, double scale) {
  const double c = rchisq(n + df);
  return (scale * df + ss) / c;
}

void require_chi_square_degrees(double count, double df, const std::string& setting, const std::string& count_text) {
  const double k = std::trunc(count + df);
  if (k >= 1.0 && k <= static_cast<double>(std::numeric_limits<int>::max())) return;
  std::ostringstream text;
  text << setting << " = " << df << " would draw a variance from a chi-square with trunc(" << count_text << " + "
       << df << ") = " << k << " degrees of freedom; it needs between 1 and " << std::numeric_limits<int>::max();
  throw std::invalid_argument(text.str());
}

}  // namespace lumbra
