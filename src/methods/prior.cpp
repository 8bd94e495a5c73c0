#include "methods/prior.h"

#include <cmath>

namespace lumbra {
namespace {

Eigen::VectorXd mean_of(const Eigen::VectorXd& sum, int n_samples) { return sum / static_cast<double>(n_samples); }

double mean_variance(const Eigen::VectorXd& variances) {
  return variances.size() > 0 ? variances.mean() : 0.0;
}

// Draws pi from its Beta full conditional given the indicators, when it is learned,
// and sets the prior odds every indicator draw uses.
void draw_inclusion_probability(coefficient_state& state, sampler& rng, int iteration) {
  if (state.learn_pi) {
    long long in = 0;
    for (int flag : state.included) in += flag;
    state.pi = rng.rbeta(state.pi_shape1 + static_cast<double>(in),
                         state.pi_shape2 + static_cast<double>(state.ncol - in));
    state.pi_samples.at(static_cast<std::size_t>(iteration)) = state.pi;
  }
}

void accumulate_inclusion_probability(coefficient_state& state) {
  state.pi_sum += state.pi;
  state.pi_squares += state.pi * state.pi;
}

void start_selection(coefficient_state& state) {
  state.included.assign(static_cast<std::size_t>(state.ncol), 1);
}

class flat_prior : public prior {
 public:
  void start(coefficient_state& state, double var_y, int) const override {
    state.variances = Eigen::VectorXd::Constant(state.ncol, 1000.0 * var_y);
    state.variances_sum = Eigen::VectorXd::Zero(1);
  }
  void draw_variances(coefficient_state&, sampler&, int) const override {}
  void accumulate(coefficient_state& state) const override { state.estimates_sum += state.estimates; }
  bool has_variances() const override { return false; }
  named_values summary(const coefficient_state& state, int n_samples) const override {
    named_values result;
    result.emplace_back("estimates_mean", mean_of(state.estimates_sum, n_samples));
    return result;
  }
};

class shared_variance_prior : public prior {
 public:
  void start(coefficient_state& state, double var_y, int term_count) const override {
    state.variances = Eigen::VectorXd::Constant(state.ncol, 0.5 * var_y * term_count);
    state.variances_sum = Eigen::VectorXd::Zero(1);
  }
  void draw_variances(coefficient_state& state, sampler& rng, int iteration) const override {
    const double ss = state.estimates.squaredNorm();
    const double s2 = rng.draw_variance(ss, state.ncol, state.df, state.scale);
    state.variances.setConstant(s2);
    state.variance_samples.at(static_cast<std::size_t>(iteration)) = s2;
  }
  void accumulate(coefficient_state& state) const override {
    state.estimates_sum += state.estimates;
    // An empty term has no variance entry to add.
    if (state.variances.size() > 0) state.variances_sum[0] += state.variances[0];
  }
  named_values summary(const coefficient_state& state, int n_samples) const override {
    named_values result;
    result.emplace_back("estimates_mean", mean_of(state.estimates_sum, n_samples));
    result.emplace_back("variance_mean", mean_of(state.variances_sum, n_samples));
    result.emplace_back("variance", Eigen::Map<const Eigen::VectorXd>(
                                        state.variance_samples.data(),
                                        static_cast<Eigen::Index>(state.variance_samples.size())));
    return result;
  }
};

class bayesA_prior : public prior {
 public:
  // The starting variances of the term add up to 0.5 * var(y) * term_count.
  void start(coefficient_state& state, double var_y, int term_count) const override {
    state.variances = Eigen::VectorXd::Constant(state.ncol, 0.5 * var_y * term_count / state.ncol);
    state.variances_sum = Eigen::VectorXd::Zero(state.ncol);
  }
  void draw_variances(coefficient_state& state, sampler& rng, int iteration) const override {
    for (int j = 0; j < state.ncol; ++j)
      state.variances[j] = rng.draw_variance(state.estimates[j] * state.estimates[j], 1, state.df, state.scale);
    state.variance_samples.at(static_cast<std::size_t>(iteration)) = mean_variance(state.variances);
    if (!state.learn_scale) return;
    // Given the variances, the scale's full conditional is Gamma with shape
    // a + ncol * df / 2 and rate b + df / 2 * sum(1 / variance), drawn after them.
    double inverse_sum = 0.0;
    for (int j = 0; j < state.ncol; ++j) inverse_sum += 1.0 / state.variances[j];
    const double shape = state.scale_shape + 0.5 * state.ncol * state.df;
    const double rate = state.scale_rate + 0.5 * state.df * inverse_sum;
    state.scale = rng.rgamma(shape, 1.0 / rate);
    state.scale_samples.at(static_cast<std::size_t>(iteration)) = state.scale;
  }
  void accumulate(coefficient_state& state) const override {
    state.estimates_sum += state.estimates;
    state.variances_sum += state.variances;
    if (state.learn_scale) {
      state.scale_sum += state.scale;
      state.scale_squares += state.scale * state.scale;
    }
  }
  bool shared_variance() const override { return false; }
  named_values summary(const coefficient_state& state, int n_samples) const override {
    named_values result;
    result.emplace_back("estimates_mean", mean_of(state.estimates_sum, n_samples));
    result.emplace_back("variances_mean", mean_of(state.variances_sum, n_samples));
    if (state.learn_scale) {
      result.emplace_back("scale_mean", Eigen::VectorXd::Constant(1, state.scale_sum / n_samples));
      result.emplace_back("scale", Eigen::Map<const Eigen::VectorXd>(
                                       state.scale_samples.data(), static_cast<Eigen::Index>(state.scale_samples.size())));
    }
    return result;
  }
};

// BayesC: a coefficient is 0 with probability 1 - pi, else normal with a variance
// shared by the included ones, which has a scaled inverse chi-square prior; starts
// with every coefficient included, at the prior scale.
class bayesC_prior : public shared_variance_prior {
 public:
  void start(coefficient_state& state, double, int) const override {
    state.variances = Eigen::VectorXd::Constant(state.ncol, state.scale);
    state.variances_sum = Eigen::VectorXd::Zero(1);
    start_selection(state);
  }
  void draw_variances(coefficient_state& state, sampler& rng, int iteration) const override {
    int in = 0;
    for (int flag : state.included) in += flag;
    // Excluded coefficients are exactly 0, so the norm sums the included ones.
    const double s2 = rng.draw_variance(state.estimates.squaredNorm(), in, state.df, state.scale);
    state.variances.setConstant(s2);
    state.variance_samples.at(static_cast<std::size_t>(iteration)) = s2;
    draw_inclusion_probability(state, rng, iteration);
  }
  void accumulate(coefficient_state& state) const override {
    shared_variance_prior::accumulate(state);
    accumulate_inclusion_probability(state);
  }
};

// BayesB: a coefficient is 0 with probability 1 - pi, else normal with a variance
// of its own, scaled inverse chi-square a priori; the variance of an excluded
// coefficient is drawn from its prior.
class bayesB_prior : public bayesA_prior {
 public:
  void start(coefficient_state& state, double, int) const override {
    state.variances = Eigen::VectorXd::Constant(state.ncol, state.scale);
    state.variances_sum = Eigen::VectorXd::Zero(state.ncol);
    start_selection(state);
  }
  void draw_variances(coefficient_state& state, sampler& rng, int iteration) const override {
    for (int j = 0; j < state.ncol; ++j) {
      const int in = state.included[static_cast<std::size_t>(j)];
      state.variances[j] = rng.draw_variance(in ? state.estimates[j] * state.estimates[j] : 0.0, in, state.df,
                                             state.scale);
    }
    state.variance_samples.at(static_cast<std::size_t>(iteration)) = mean_variance(state.variances);
    draw_inclusion_probability(state, rng, iteration);
  }
  void accumulate(coefficient_state& state) const override {
    bayesA_prior::accumulate(state);
    accumulate_inclusion_probability(state);
  }
};

// The Bayesian LASSO: b_j ~ N(0, tau_j^2) with tau_j^2 ~ Exponential(rate lambda^2 / 2),
// so b_j is Laplace(lambda) a priori; lambda^2 is held in `scale`. Given b_j,
// 1 / tau_j^2 is inverse Gaussian with mean lambda / |b_j| and shape lambda^2; a
// learned lambda^2 with a Gamma(shape, rate) prior is drawn after them, from Gamma with
// shape + p and rate + sum(tau^2) / 2.
class lasso_prior : public bayesA_prior {
 public:
  void start(coefficient_state& state, double, int) const override {
    state.variances = Eigen::VectorXd::Constant(state.ncol, 2.0 / state.scale);
    state.variances_sum = Eigen::VectorXd::Zero(state.ncol);
  }
  void draw_variances(coefficient_state& state, sampler& rng, int iteration) const override {
    const double lambda2 = state.scale;
    const double lambda = std::sqrt(lambda2);
    double total = 0.0;
    for (int j = 0; j < state.ncol; ++j) {
      const double b = std::fabs(state.estimates[j]);
      // A coefficient of exactly 0 leaves the mixing variance at its prior.
      const double tau2 = b > 0.0 ? 1.0 / rng.rinvgauss(lambda / b, lambda2) : rng.rgamma(1.0, 2.0 / lambda2);
      state.variances[j] = tau2;
      total += tau2;
    }
    state.variance_samples.at(static_cast<std::size_t>(iteration)) = mean_variance(state.variances);
    if (!state.learn_scale) return;
    state.scale = rng.rgamma(state.scale_shape + state.ncol, 1.0 / (state.scale_rate + 0.5 * total));
    state.scale_samples.at(static_cast<std::size_t>(iteration)) = state.scale;
  }
};

}  // namespace

std::unique_ptr<prior> make_prior(const std::string& method, bool all_kinds) {
  if (method == "fixed") return std::unique_ptr<prior>(new flat_prior);
  if (method == "random") return std::unique_ptr<prior>(new shared_variance_prior);
  if (method == "BayesA") return std::unique_ptr<prior>(new bayesA_prior);
  if (!all_kinds) return nullptr;
  if (method == "BayesB") return std::unique_ptr<prior>(new bayesB_prior);
  if (method == "BayesC") return std::unique_ptr<prior>(new bayesC_prior);
  if (method == "BL") return std::unique_ptr<prior>(new lasso_prior);
  return nullptr;
}

std::string prior_kinds_text(bool all_kinds) {
  return all_kinds ? "\"fixed\", \"random\", \"BayesA\", \"BayesB\", \"BayesC\" or \"BL\""
                   : "\"fixed\", \"random\" or \"BayesA\"";
}

}  // namespace lumbra
