#include "association/t_tail.h"

#include <cmath>
#include <limits>

#include "association/beta_fractions.h"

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

// A tail either known at once or waiting for its continued fraction: I_x(a, b) =
// exp(front) / a * fraction(a, b, x) where x < (a + 1) / (a + b + 2), else
// 1 - exp(front) / b * fraction(b, a, 1 - x).
struct tail_plan {
  bool done;
  bool direct;
  double front;
  fraction_job job;
  two_sided_tail tail;
};

tail_plan plan_tail(double t, double df) {
  tail_plan plan{true, false, 0.0, {0.0, 0.0, 0.0}, {not_a_number, not_a_number}};
  if (std::isnan(t) || !(df > 0.0)) return plan;
  t = std::abs(t);
  if (t == 0.0) {
    plan.tail = {1.0, 0.0};
    return plan;
  }
  if (std::isinf(t)) {
    plan.tail = {0.0, -std::numeric_limits<double>::infinity()};
    return plan;
  }
  const double a = 0.5 * df, b = 0.5;
  const double ratio = t * t / df;
  // log x and log(1 - x) for x = df / (df + t^2), without forming 1 - x.
  const double log_x = -std::log1p(ratio);
  const double log_rest = std::log(ratio) + log_x;
  // log B(a, 1/2) = log Gamma(1/2) - (log Gamma(a + 1/2) - log Gamma(a)).
  const double log_beta = 0.5 * std::log(3.14159265358979323846) - log_gamma_half_step(a);
  plan.done = false;
  plan.front = a * log_x + b * log_rest - log_beta;
  const double x = std::exp(log_x);
  plan.direct = x < (a + 1.0) / (a + b + 2.0);
  // I_x(a, b) = 1 - I_{1-x}(b, a), whose fraction converges there.
  plan.job = plan.direct ? fraction_job{a, b, x} : fraction_job{b, a, ratio / (1.0 + ratio)};
  return plan;
}

two_sided_tail finish_tail(const tail_plan& plan, double fraction) {
  if (plan.direct) {
    const double log_p = plan.front - std::log(plan.job.a) + std::log(fraction);
    return {std::exp(log_p), log_p};
  }
  const double q = std::exp(plan.front - std::log(plan.job.a)) * fraction;
  return {1.0 - q, std::log1p(-q)};
}

}  // namespace

void t_two_sided_tails(const double* t, std::size_t count, double df, two_sided_tail* out,
                       kernels::instruction_set instructions) {
  const beta_fractions fractions_of = beta_fractions_for(instructions);
  tail_plan plans[fraction_lanes];
  std::size_t waiting[fraction_lanes];
  fraction_job jobs[fraction_lanes];
  double fractions[fraction_lanes];
  int queued = 0;
  const auto run = [&] {
    fractions_of(jobs, queued, fractions);
    for (int k = 0; k < queued; ++k) out[waiting[k]] = finish_tail(plans[k], fractions[k]);
    queued = 0;
  };
  for (std::size_t i = 0; i < count; ++i) {
    const tail_plan plan = plan_tail(t[i], df);
    if (plan.done) {
      out[i] = plan.tail;
      continue;
    }
    plans[queued] = plan;
    jobs[queued] = plan.job;
    waiting[queued] = i;
    if (++queued == fraction_lanes) run();
  }
  if (queued > 0) run();
}

two_sided_tail t_two_sided_tail(double t, double df) {
  two_sided_tail tail;
  t_two_sided_tails(&t, 1, df, &tail);
  return tail;
}

}  // namespace lumbra
