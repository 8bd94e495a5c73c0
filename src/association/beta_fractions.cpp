/*
 * Steps up to four continued fractions in lockstep and picks the kernel for an instruction set.
 * The loop ends once no lane is open or the step limit is reached, and h is then returned as it
 * stands.
 */
#include "association/beta_fractions.h"

#include <cmath>

namespace lumbra {

namespace {
constexpr double tiny = 1e-300;
constexpr double epsilon = 1e-16;
constexpr int most_steps = 1000;
}  // namespace

void beta_fractions_portable(const fraction_job* jobs, int count, double* out) {
  // Lentz's method divides by these values, so one close to zero, of either sign, becomes +1e-300.
  auto guarded = [](double v) { return std::abs(v) < tiny ? tiny : v; };
  double a[fraction_lanes], b[fraction_lanes], x[fraction_lanes], sum[fraction_lanes], above[fraction_lanes],
      below[fraction_lanes], c[fraction_lanes], d[fraction_lanes], h[fraction_lanes];
  bool open[fraction_lanes];
  int running = 0;
  for (int k = 0; k < fraction_lanes; ++k) {
    // Spare lanes repeat job 0 so that they have valid input; they start closed and are not copied
    // out.
    const fraction_job job = jobs[k < count ? k : 0];
    a[k] = job.a;
    b[k] = job.b;
    x[k] = job.x;
    sum[k] = a[k] + b[k];
    above[k] = a[k] + 1.0;
    below[k] = a[k] - 1.0;
    c[k] = 1.0;
    // For a = b = 1 and x = 0.5 this is 1 / (1 - 2 * 0.5 / 2) = 2.
    d[k] = 1.0 / guarded(1.0 - sum[k] * x[k] / above[k]);
    h[k] = d[k];
    open[k] = k < count;
    running += open[k];
  }
  // Every lane steps on; a closed lane's h no longer changes.
  for (int m = 1; m <= most_steps && running > 0; ++m) {
    const double twice = 2.0 * m;
    for (int k = 0; k < fraction_lanes; ++k) {
      double step = m * (b[k] - m) * x[k] / ((below[k] + twice) * (a[k] + twice));
      d[k] = 1.0 / guarded(1.0 + step * d[k]);
      c[k] = guarded(1.0 + step / c[k]);
      const double first = d[k] * c[k];
      step = -(a[k] + m) * (sum[k] + m) * x[k] / ((a[k] + twice) * (above[k] + twice));
      d[k] = 1.0 / guarded(1.0 + step * d[k]);
      c[k] = guarded(1.0 + step / c[k]);
      const double change = d[k] * c[k];
      // Doubles next to 1 are at least 1.1e-16 away from it, so this holds only when change is
      // exactly 1.
      const bool last = open[k] && std::abs(change - 1.0) < epsilon;
      // The step that closes a lane still enters its h, because open is cleared afterwards.
      h[k] = open[k] ? h[k] * first * change : h[k];
      running -= last;
      open[k] = open[k] && !last;
    }
  }
  for (int k = 0; k < count; ++k) out[k] = h[k];
}

beta_fractions beta_fractions_for(kernels::instruction_set set) {
#ifdef LUMBRA_HAVE_AVX2_KERNELS
  if (kernels::includes(set, kernels::instruction_set::avx2_fma)) return beta_fractions_avx2;
#else
  (void)set;
#endif
  return beta_fractions_portable;
}

}  // namespace lumbra
