// An in-memory genotype matrix (doubles, or integers with a sentinel for a missing
// entry) read before the relationship routes take it: what the coding, the marker
// filters and the mean imputation need, from one pass over the columns, and the
// prepared matrix of the kept markers from a second.
#ifndef LUMBRA_GENOTYPES_GENOTYPE_SURVEY_H
#define LUMBRA_GENOTYPES_GENOTYPE_SURVEY_H

#include <cstdint>
#include <vector>

#include "eigen.h"

namespace lumbra {

// Entries of a double matrix: NaN (R's NA among them) is a missing call.
struct double_entries {
  const double* data;
  static bool missing(double v) { return v != v; }
  static double value(double v) { return v; }
};

// Entries of an integer (or logical) matrix: `absent` marks a missing call.
struct integer_entries {
  const int* data;
  int absent;
  bool missing(int v) const { return v == absent; }
  static double value(int v) { return static_cast<double>(v); }
};

struct genotype_survey {
  // The smallest and largest observed value; `observed` false when there is none.
  double lowest = 0.0, highest = 0.0;
  bool observed = false;
  // Per column: missing calls, whether every observed value is the same, and the
  // mean of the observed values x and of x - 1, formed as R's colMeans() forms them
  // (a long double sum in row order, divided by the count); NaN without any.
  std::vector<double> missing;
  std::vector<int> constant;
  std::vector<double> mean, shifted_mean;
};

// Columns in blocks over `threads` threads.
template <typename Entries>
genotype_survey survey_genotypes(const Entries& x, Eigen::Index rows, Eigen::Index columns, int threads);

// Columns `columns` (0-based) of x, each entry minus `shift` as a double, a missing
// call replaced by the column's `fill`, into `out` (rows x columns.size()).
template <typename Entries>
void take_genotypes(const Entries& x, Eigen::Index rows, const std::vector<int>& columns, double shift,
                    const double* fill, double* out, int threads);

}  // namespace lumbra

#endif
