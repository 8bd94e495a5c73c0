/*
 * Compares the sizes of arguments and, when they do not fit, throws std::invalid_argument with a
 * message that gives the sizes in words; matching sizes return without building any text.
 */
#include "interface/size_checks.h"

#include <stdexcept>
#include <string>

namespace lumbra {
namespace {

// The enum value indexes both arrays, so their order must follow extent: count 1 with
// extent::entries gives "1 entry", 0 gives "0 entries".
std::string counted(Eigen::Index count, extent kind) {
  static const char* const singular[] = {"row", "column", "entry"};
  static const char* const plural[] = {"rows", "columns", "entries"};
  const int k = static_cast<int>(kind);
  return std::to_string(count) + " " + (count == 1 ? singular[k] : plural[k]);
}

}  // namespace

void require_equal_sizes(const char* first_name, Eigen::Index first, extent first_kind, const char* second_name,
                         Eigen::Index second, extent second_kind) {
  if (first == second) return;
  throw std::invalid_argument(std::string("`") + first_name + "` has " + counted(first, first_kind) + ", `" +
                              second_name + "` has " + counted(second, second_kind));
}

void require_square(const char* name, Eigen::Index rows, Eigen::Index columns) {
  if (rows == columns) return;
  throw std::invalid_argument(std::string("`") + name + "` must be square: it has " + counted(rows, extent::rows) +
                              " and " + counted(columns, extent::columns));
}

}  // namespace lumbra
