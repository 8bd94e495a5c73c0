// The random-draw source of one model. Every draw builds its distribution object
// anew, so the stream depends only on the seed and the order of the draws.
#ifndef LUMBRA_METHODS_SAMPLER_H
#define LUMBRA_METHODS_SAMPLER_H

#include <random>
#include <string>

namespace lumbra {

class sampler {
 public:
  std::mt19937 engine;

  void seed(unsigned int s);
  // `sd` is a standard deviation.
  double rnorm(double mean, double sd);
  // Twice a gamma draw of shape k / 2 and scale 1: a chi-square with k degrees of
  // freedom, k any positive number.
  double rchisq(double k);
  // One gamma draw of the given shape and scale.
  double rgamma(double shape, double scale);
  // Uniform on [0, 1).
  double runif();
  // Beta(a, b) from two gamma draws.
  double rbeta(double a, double b);
  // Inverse Gaussian with the given mean and shape (Michael, Schucany and Haas:
  // one normal and one uniform draw).
  double rinvgauss(double mean, double shape);
  // (scale * df + ss) / chi-square with n + df degrees of freedom: a draw from the
  // scaled inverse chi-square full conditional.
  double draw_variance(double ss, int n, double df, double scale);
};

// Rejects a setting that would make `draw_variance` use a chi-square with fewer than
// one degree of freedom (or more than an int holds). `setting` names the prior
// degrees of freedom and `count_text` the count added to it, for the message.
void require_chi_square_degrees(double count, double df, const std::string& setting, const std::string& count_text);

}  // namespace lumbra

#endif
