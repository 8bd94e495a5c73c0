// The exact test of Hardy-Weinberg equilibrium for one biallelic marker (Wigginton,
// Cutler and Abecasis 2005): the probability, given the allele counts, of a number
// of heterozygotes as likely as the one observed or less.
#ifndef LUMBRA_QUALITY_HARDY_WEINBERG_H
#define LUMBRA_QUALITY_HARDY_WEINBERG_H

#include <cstdint>
#include <vector>

namespace lumbra {

// The p-value for `hom_first` and `hom_second` homozygotes and `het` heterozygotes;
// NaN without observed calls. `work` is scratch space, reused between calls.
double hardy_weinberg_p(std::int64_t hom_first, std::int64_t het, std::int64_t hom_second, std::vector<double>& work);

}  // namespace lumbra

#endif
