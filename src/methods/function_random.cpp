/*
 * Ties a term's coefficients together through one prior variance. That variance is stored repeated
 * in every entry of the variances vector, so the sweep can read it per coefficient, while its
 * running sum has a single entry. Each sample_variance call draws it from the current estimates
 * and records it under the iteration number; summary reports its mean and the recorded draws.
 */
#include "methods/function_random.h"

namespace lumbra {

template <class T>
void function_random<T>::initialize(base_methods_abstract& kernel, Eigen::VectorXd& xtx, int& ncol,
                                    Eigen::VectorXd& variances, Eigen::VectorXd& variances_sum, double var_y,
                                    bool& ready, int term_count) {
  kernel.initialize(this->X, xtx, ncol);
  variances = Eigen::VectorXd::Constant(ncol, 0.5 * var_y * term_count);
  variances_sum = Eigen::VectorXd::Zero(1);
  ready = true;
}

template <class T>
void function_random<T>::sample_variance(Eigen::VectorXd& variances, double scale, double df,
                                         const Eigen::VectorXd& estimates, int ncol, sampler& rng,
                                         std::vector<double>& variance_samples, int iteration) {
  // The coefficients are pooled: estimates 1, -2, 2 give a sum of squares of 9 with a count of 3.
  const double ss = estimates.squaredNorm();
  const double s2 = rng.draw_variance(ss, ncol, df, scale);
  variances.setConstant(s2);
  // The caller must size the vector beforehand: at() throws for an iteration beyond its end.
  variance_samples.at(static_cast<std::size_t>(iteration)) = s2;
}

template <class T>
void function_random<T>::update_means(Eigen::VectorXd& estimates_sum, const Eigen::VectorXd& estimates,
                                      Eigen::VectorXd& variances_sum, const Eigen::VectorXd& variances) {
  estimates_sum += estimates;
  // An empty term has no variance entry to add.
  if (variances.size() > 0) variances_sum[0] += variances[0];
}

template <class T>
named_values function_random<T>::summary(const Eigen::VectorXd& estimates_sum, const Eigen::VectorXd& variances_sum,
                                         int n_samples, const std::vector<double>& variance_samples) {
  named_values result;
  result.emplace_back("estimates_mean", mean_of(estimates_sum, n_samples));
  result.emplace_back("variance_mean", mean_of(variances_sum, n_samples));
  // The Map only views the caller's samples; storing it in the result copies them, so the summary
  // can outlive that vector.
  result.emplace_back("variance", Eigen::Map<const Eigen::VectorXd>(variance_samples.data(),
                                                                    static_cast<Eigen::Index>(variance_samples.size())));
  return result;
}

template class function_random<dense_design>;
template class function_random<sparse_design>;

}  // namespace lumbra
