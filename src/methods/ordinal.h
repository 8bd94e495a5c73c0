// The probit data-augmentation steps of an ordinal (or binary) response: a
// liability drawn from a normal truncated to its category's interval, and a
// threshold drawn uniformly between the liabilities of the two categories it
// separates (Albert and Chib).
#ifndef LUMBRA_METHODS_ORDINAL_H
#define LUMBRA_METHODS_ORDINAL_H

#include "methods/sampler.h"

namespace lumbra {

// Standard normal distribution function and its inverse.
double normal_cdf(double x);
double normal_quantile(double p);

// A draw of N(mean, 1) truncated to (lower, upper); the bounds may be infinite.
// Inverse-CDF on whichever tail keeps the probabilities away from 1, so bounds
// far in a tail keep their precision.
double draw_truncated_normal(double mean, double lower, double upper, sampler& rng);

}  // namespace lumbra

#endif
