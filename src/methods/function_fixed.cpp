/*
 * Keeps the prior variance of a term's coefficients at its starting value, 1000 times var_y, so
 * only the estimates are summed and reported.
 */
#include "methods/function_fixed.h"

namespace lumbra {

template <class T>
void function_fixed<T>::initialize(base_methods_abstract& kernel, Eigen::VectorXd& xtx, int& ncol,
                                   Eigen::VectorXd& variances, Eigen::VectorXd& variances_sum, double var_y,
                                   bool& ready, int) {
  kernel.initialize(this->X, xtx, ncol);
  variances = Eigen::VectorXd::Constant(ncol, 1000.0 * var_y);
  // A single zero that update_means never adds to, as the variance does not change.
  variances_sum = Eigen::VectorXd::Zero(1);
  ready = true;
}

// Deliberately empty: the interface requires the operation, but the variances keep their starting
// value and no random number is used.
template <class T>
void function_fixed<T>::sample_variance(Eigen::VectorXd&, double, double, const Eigen::VectorXd&, int, sampler&,
                                        std::vector<double>&, int) {}

template <class T>
void function_fixed<T>::update_means(Eigen::VectorXd& estimates_sum, const Eigen::VectorXd& estimates,
                                     Eigen::VectorXd&, const Eigen::VectorXd&) {
  estimates_sum += estimates;
}

template <class T>
named_values function_fixed<T>::summary(const Eigen::VectorXd& estimates_sum, const Eigen::VectorXd&, int n_samples,
                                        const std::vector<double>&) {
  named_values result;
  result.emplace_back("estimates_mean", mean_of(estimates_sum, n_samples));
  return result;
}

template class function_fixed<dense_design>;
template class function_fixed<sparse_design>;

}  // namespace lumbra
