#include "methods/prior.h"

namespace lumbra {
namespace {

Eigen::VectorXd mean_of(const Eigen::VectorXd& sum, int n_samples) { return sum / static_cast<double>(n_samples); }

class flat_prior : public prior {
 public:
  void start(coefficient_state& state, double var_y, int) const override {
    state.variances = Eigen::VectorXd::Constant(state.ncol, 1000.0 * var_y);
    state.variances_sum = Eigen::VectorXd::Zero(1);
  }
  void draw_variances(coefficient_state&, sampler&, int) const override {}
  void accumulate(coefficient_state& state) const override { state.estimates_sum += state.estimates; }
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
    if (state.learn_scale) state.scale_sum += state.scale;
  }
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

}  // namespace

std::unique_ptr<prior> make_prior(const std::string& method) {
  if (method == "fixed") return std::unique_ptr<prior>(new flat_prior);
  if (method == "random") return std::unique_ptr<prior>(new shared_variance_prior);
  if (method == "BayesA") return std::unique_ptr<prior>(new bayesA_prior);
  return nullptr;
}

}  // namespace lumbra
