/*
 * Throws std::invalid_argument at the first pair of dimensions that would not fit in the model's
 * matrix products, naming both arguments and their sizes.
 */
#include "association/association_sizes.h"

#include <stdexcept>
#include <string>

namespace lumbra {
namespace {

void require(Eigen::Index have, const char* argument, const char* unit, Eigen::Index want, const char* other,
             const char* other_unit) {
  if (have == want) return;
  // For y of 90 and a transform of 100 columns: `y` has 90 entries, `transform` has 100 columns.
  throw std::invalid_argument(std::string("`") + argument + "` has " + std::to_string(have) + " " + unit + ", `" +
                              other + "` has " + std::to_string(want) + " " + other_unit);
}

}  // namespace

void check_association_sizes(const association_shapes& s) {
  require(s.y_length, "y", "entries", s.transform_columns, "transform", "columns");
  require(s.fixed_rows, "fixed", "rows", s.transform_columns, "transform", "columns");
  // The product is transform * (incidence * markers): a 100-column transform takes a 100 x 40
  // incidence and 40 marker rows.
  if (s.use_incidence) {
    require(s.incidence_rows, "incidence", "rows", s.transform_columns, "transform", "columns");
    require(s.incidence_columns, "incidence", "columns", s.markers_rows, "markers", "rows");
  } else {
    // Markers meet the transform directly here, so the incidence sizes are ignored.
    require(s.markers_rows, "markers", "rows", s.transform_columns, "transform", "columns");
  }
}

}  // namespace lumbra
