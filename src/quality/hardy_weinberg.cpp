#include "quality/hardy_weinberg.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace lumbra {
namespace {

// Terms this far below the observed probability no longer change the sums: the
// distribution falls ever faster away from its mode, so a walk stops there.
constexpr double negligible = 1e-17;
// Probabilities equal to the observed one up to rounding count as equally likely.
constexpr double tie = 1.0 + 1e-8;

// The heterozygote count h of a marker with `rare` copies of its rarer allele
// among `genotypes` individuals, and the homozygote counts that go with it;
// step() and back() move h by two, the probability relative to the current one.
struct configuration {
  double het, rare_homs, common_homs;

  // P(h + 2) / P(h).
  double up() const { return 4.0 * rare_homs * common_homs / ((het + 2.0) * (het + 1.0)); }
  // P(h - 2) / P(h).
  double down() const { return het * (het - 1.0) / (4.0 * (rare_homs + 1.0) * (common_homs + 1.0)); }
  void step_up() { het += 2.0; rare_homs -= 1.0; common_homs -= 1.0; }
  void step_down() { het -= 2.0; rare_homs += 1.0; common_homs += 1.0; }
};

}  // namespace

// Wigginton et al.'s recurrence, P(h) relative to P(mode) = 1, walked from the
// mode outwards; no table of the distribution is kept.
double hardy_weinberg_p(std::int64_t hom_first, std::int64_t het, std::int64_t hom_second, std::vector<double>&) {
  const std::int64_t genotypes = hom_first + het + hom_second;
  if (genotypes <= 0) return std::numeric_limits<double>::quiet_NaN();
  const std::int64_t rare_homs = std::min(hom_first, hom_second);
  const std::int64_t rare = 2 * rare_homs + het;
  std::int64_t mode = static_cast<std::int64_t>(
      static_cast<double>(rare) * static_cast<double>(2 * genotypes - rare) / static_cast<double>(2 * genotypes));
  if ((mode & 1) != (rare & 1)) ++mode;
  if (mode > rare) mode -= 2;
  const configuration start{static_cast<double>(mode), static_cast<double>((rare - mode) / 2),
                            static_cast<double>(genotypes - mode - (rare - mode) / 2)};

  // The observed probability first, by the walk from the mode to the observed count.
  double observed = 1.0;
  {
    configuration at = start;
    for (std::int64_t h = mode; h < het; h += 2) {
      observed *= at.up();
      at.step_up();
    }
    for (std::int64_t h = mode; h > het; h -= 2) {
      observed *= at.down();
      at.step_down();
    }
  }
  const double threshold = observed * tie;
  const double stop = observed * negligible;
  double total = 1.0;
  double tail = 1.0 <= threshold ? 1.0 : 0.0;
  {
    configuration at = start;
    double p = 1.0;
    for (std::int64_t h = mode; h <= rare - 2; h += 2) {
      p *= at.up();
      at.step_up();
      total += p;
      if (p <= threshold) tail += p;
      if (p < stop || p == 0.0) break;
    }
  }
  {
    configuration at = start;
    double p = 1.0;
    for (std::int64_t h = mode; h > 1; h -= 2) {
      p *= at.down();
      at.step_down();
      total += p;
      if (p <= threshold) tail += p;
      if (p < stop || p == 0.0) break;
    }
  }
  return std::min(1.0, tail / total);
}

}  // namespace lumbra
