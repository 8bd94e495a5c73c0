// An effect method: how one term's coefficients are treated by the sampler (prior
// variances, their draws, running sums, result). The sweep itself is the kernel's.
// All chain state belongs to the term and is passed in by reference.
#ifndef LUMBRA_METHODS_FUNCTION_BASE_H
#define LUMBRA_METHODS_FUNCTION_BASE_H

#include <string>
#include <utility>
#include <vector>

#include "methods/base_methods_abstract.h"

namespace lumbra {

// A term's posterior summary: named numeric vectors in result order (a number is a
// vector of length 1).
using named_values = std::vector<std::pair<std::string, Eigen::VectorXd>>;

class function_base {
 public:
  virtual ~function_base() = default;

  virtual void initialize(base_methods_abstract& kernel, Eigen::VectorXd& xtx, int& ncol, Eigen::VectorXd& variances,
                          Eigen::VectorXd& variances_sum, double var_y, bool& ready, int term_count) = 0;
  virtual void sample_effects(base_methods_abstract& kernel, Eigen::VectorXd& xtx, Eigen::VectorXd& estimates,
                              double* residuals, Eigen::VectorXd& variances, double* s2e, sampler& rng,
                              thread_blocks_t& thread_blocks) = 0;
  virtual void sample_variance(Eigen::VectorXd& variances, double scale, double df, const Eigen::VectorXd& estimates,
                               int ncol, sampler& rng, std::vector<double>& variance_samples, int iteration) = 0;
  virtual void update_means(Eigen::VectorXd& estimates_sum, const Eigen::VectorXd& estimates,
                            Eigen::VectorXd& variances_sum, const Eigen::VectorXd& variances) = 0;
  virtual named_values summary(const Eigen::VectorXd& estimates_sum, const Eigen::VectorXd& variances_sum,
                               int n_samples, const std::vector<double>& variance_samples) = 0;
};

// The operations every effect method overrides besides the sweep.
#define LUMBRA_EFFECT_METHOD_OPERATIONS                                                                             \
  void initialize(base_methods_abstract& kernel, Eigen::VectorXd& xtx, int& ncol, Eigen::VectorXd& variances,       \
                  Eigen::VectorXd& variances_sum, double var_y, bool& ready, int term_count) override;              \
  void sample_variance(Eigen::VectorXd& variances, double scale, double df, const Eigen::VectorXd& estimates,        \
                       int ncol, sampler& rng, std::vector<double>& variance_samples, int iteration) override;      \
  void update_means(Eigen::VectorXd& estimates_sum, const Eigen::VectorXd& estimates, Eigen::VectorXd& variances_sum, \
                    const Eigen::VectorXd& variances) override;                                                     \
  named_values summary(const Eigen::VectorXd& estimates_sum, const Eigen::VectorXd& variances_sum, int n_samples,    \
                       const std::vector<double>& variance_samples) override;

// Holds the design view and forwards the sweep to the kernel overload of its kind.
template <class T>
class function_with_design : public function_base {
 public:
  explicit function_with_design(const T& design) : X(design) {}

  void sample_effects(base_methods_abstract& kernel, Eigen::VectorXd& xtx, Eigen::VectorXd& estimates,
                      double* residuals, Eigen::VectorXd& variances, double* s2e, sampler& rng,
                      thread_blocks_t& thread_blocks) override {
    kernel.sample_effects(X, xtx, estimates, residuals, variances, s2e, rng, thread_blocks);
  }

 protected:
  T X;
};

// The posterior mean of a running sum.
inline Eigen::VectorXd mean_of(const Eigen::VectorXd& sum, int n_samples) {
  return sum / static_cast<double>(n_samples);
}

}  // namespace lumbra

#endif
