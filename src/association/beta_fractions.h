// The continued fraction of the regularized incomplete beta function I_x(a, b)
// (modified Lentz) for a few (a, b, x) at once: each one's chain of divisions runs
// beside the others', with its own steps and its own stop, so that every kernel gives
// the bits one fraction formed alone gives. It converges quickly for
// x < (a + 1) / (a + b + 2) and is bounded in its number of steps. Behind plain
// pointers so that the AVX2 translation unit shares no inline code with the rest.
#ifndef LUMBRA_ASSOCIATION_BETA_FRACTIONS_H
#define LUMBRA_ASSOCIATION_BETA_FRACTIONS_H

#include "linalg/kernels.h"

namespace lumbra {

struct fraction_job {
  double a, b, x;
};

// Fractions one call forms at most.
constexpr int fraction_lanes = 4;

// out[k] for jobs[k], k < count (1 to fraction_lanes).
using beta_fractions = void (*)(const fraction_job* jobs, int count, double* out);

void beta_fractions_portable(const fraction_job* jobs, int count, double* out);

#ifdef LUMBRA_HAVE_AVX2_KERNELS
// Runs AVX2 instructions: call only when best_available() says so.
void beta_fractions_avx2(const fraction_job* jobs, int count, double* out);
#endif

// The kernel for `set`, falling back to the portable one where `set` is not built.
beta_fractions beta_fractions_for(kernels::instruction_set set);

}  // namespace lumbra

#endif
