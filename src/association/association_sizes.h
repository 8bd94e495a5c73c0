// Shape requirements of an association scan, checked before any product is formed.
#ifndef LUMBRA_ASSOCIATION_ASSOCIATION_SIZES_H
#define LUMBRA_ASSOCIATION_ASSOCIATION_SIZES_H

#include "eigen.h"

namespace lumbra {

struct association_shapes {
  Eigen::Index transform_columns;
  Eigen::Index y_length;
  Eigen::Index fixed_rows;
  Eigen::Index markers_rows;
  Eigen::Index incidence_rows;
  Eigen::Index incidence_columns;
  bool use_incidence;
};

// Throws std::invalid_argument naming both arguments and sizes of the first misfit.
void check_association_sizes(const association_shapes& shapes);

}  // namespace lumbra

#endif
