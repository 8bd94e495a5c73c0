/*
 * Gives each coefficient of a term its own prior variance. After initialize has set up the kernel
 * and the starting values, sample_variance redraws the variances from the current estimates, and
 * update_means adds both vectors to running sums that summary divides by n_samples. The object
 * holds only the design view; the vectors belong to the caller.
 */
#include "methods/function_bayesA.h"

namespace lumbra {

template <class T>
void function_bayesA<T>::initialize(base_methods_abstract& kernel, Eigen::VectorXd& xtx, int& ncol,
                                    Eigen::VectorXd& variances, Eigen::VectorXd& variances_sum, double var_y,
                                    bool& ready, int term_count) {
  kernel.initialize(this->X, xtx, ncol);
  // The starting variances of the term add up to 0.5 * var(y) * term_count.
  variances = Eigen::VectorXd::Constant(ncol, 0.5 * var_y * term_count / ncol);
  variances_sum = Eigen::VectorXd::Zero(ncol);
  ready = true;
}

template <class T>
void function_bayesA<T>::sample_variance(Eigen::VectorXd& variances, double scale, double df,
                                         const Eigen::VectorXd& estimates, int ncol, sampler& rng,
                                         std::vector<double>&, int) {
  // Each draw sees one squared estimate with a count of 1. The per-iteration sample vector is not
  // written here.
  for (int j = 0; j < ncol; ++j) variances[j] = rng.draw_variance(estimates[j] * estimates[j], 1, df, scale);
}

template <class T>
void function_bayesA<T>::update_means(Eigen::VectorXd& estimates_sum, const Eigen::VectorXd& estimates,
                                      Eigen::VectorXd& variances_sum, const Eigen::VectorXd& variances) {
  estimates_sum += estimates;
  variances_sum += variances;
}

template <class T>
named_values function_bayesA<T>::summary(const Eigen::VectorXd& estimates_sum, const Eigen::VectorXd& variances_sum,
                                         int n_samples, const std::vector<double>&) {
  named_values result;
  result.emplace_back("estimates_mean", mean_of(estimates_sum, n_samples));
  result.emplace_back("variances_mean", mean_of(variances_sum, n_samples));
  return result;
}

// The header declares these instantiations extern, so a further design type needs a line in both
// places.
template class function_bayesA<dense_design>;
template class function_bayesA<sparse_design>;

}  // namespace lumbra
