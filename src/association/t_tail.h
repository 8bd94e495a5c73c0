// The two-sided tail of Student's t distribution without R, so that the scan's worker
// threads can form their markers' p-values: P(|T| > |t|) with df degrees of freedom is
// the regularized incomplete beta function I_x(df / 2, 1 / 2) at x = df / (df + t^2),
// taken from its continued fraction, on the log scale so that it keeps its digits
// where p underflows. It agrees with R's pt() to about 1e-11 relative up to
// t_tail_max_df degrees of freedom, above which pt() takes a normal approximation
// that this does not follow.
#ifndef LUMBRA_ASSOCIATION_T_TAIL_H
#define LUMBRA_ASSOCIATION_T_TAIL_H

#include <cstddef>

#include "linalg/kernels.h"

namespace lumbra {

constexpr double t_tail_max_df = 4e5;

struct two_sided_tail {
  double p;
  double log_p;  // natural logarithm
};

// NaN for a NaN t or a df that is not positive.
two_sided_tail t_two_sided_tail(double t, double df);

// out[i] = t_two_sided_tail(t[i], df), the same values whatever `instructions`, with
// the continued fractions of several t formed side by side.
void t_two_sided_tails(const double* t, std::size_t count, double df, two_sided_tail* out,
                       kernels::instruction_set instructions = kernels::instruction_set::portable);

}  // namespace lumbra

#endif
