#include "quality/hardy_weinberg.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace lumbra {

double hardy_weinberg_p(std::int64_t hom_first, std::int64_t het, std::int64_t hom_second, std::vector<double>& work) {
  const std::int64_t genotypes = hom_first + het + hom_second;
  if (genotypes <= 0) return std::numeric_limits<double>::quiet_NaN();
  const std::int64_t rare_homs = std::min(hom_first, hom_second);
  const std::int64_t rare = 2 * rare_homs + het;
  // Heterozygote counts share the parity of the rare allele count; P(h) for those
  // from the mode outwards by the ratio of neighbouring probabilities, the mode at 1.
  work.assign(static_cast<std::size_t>(rare + 1), 0.0);
  std::int64_t mode = static_cast<std::int64_t>(
      static_cast<double>(rare) * static_cast<double>(2 * genotypes - rare) / static_cast<double>(2 * genotypes));
  if ((mode & 1) != (rare & 1)) ++mode;
  if (mode > rare) mode -= 2;
  work[static_cast<std::size_t>(mode)] = 1.0;
  double total = 1.0;
  {
    std::int64_t homr = (rare - mode) / 2;
    std::int64_t homc = genotypes - mode - homr;
    for (std::int64_t h = mode; h > 1; h -= 2) {
      const double next = work[static_cast<std::size_t>(h)] * static_cast<double>(h) * static_cast<double>(h - 1) /
                          (4.0 * static_cast<double>(homr + 1) * static_cast<double>(homc + 1));
      work[static_cast<std::size_t>(h - 2)] = next;
      total += next;
      ++homr;
      ++homc;
    }
  }
  {
    std::int64_t homr = (rare - mode) / 2;
    std::int64_t homc = genotypes - mode - homr;
    for (std::int64_t h = mode; h <= rare - 2; h += 2) {
      const double next = work[static_cast<std::size_t>(h)] * 4.0 * static_cast<double>(homr) *
                          static_cast<double>(homc) / (static_cast<double>(h + 2) * static_cast<double>(h + 1));
      work[static_cast<std::size_t>(h + 2)] = next;
      total += next;
      --homr;
      --homc;
    }
  }
  // Probabilities equal to the observed one up to rounding count as equally likely.
  const double observed = work[static_cast<std::size_t>(het)] * (1.0 + 1e-8);
  double tail = 0.0;
  for (std::int64_t h = rare & 1; h <= rare; h += 2)
    if (work[static_cast<std::size_t>(h)] <= observed) tail += work[static_cast<std::size_t>(h)];
  return std::min(1.0, tail / total);
}

}  // namespace lumbra
