#include "methods/sampler.h"

#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace lumbra {

void sampler::seed(unsigned int s) { engine.seed(s); }

double sampler::rnorm(double mean, double sd) {
  std::normal_distribution<double> distribution(mean, sd);
  return distribution(engine);
}

double sampler::rchisq(int k) {
  std::gamma_distribution<double> distribution(k * 0.5, 1.0);
  return 2.0 * distribution(engine);
}

double sampler::draw_variance(double ss, int n, double df, double scale) {
  const int k = static_cast<int>(n + df);
  const double c = rchisq(k);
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
