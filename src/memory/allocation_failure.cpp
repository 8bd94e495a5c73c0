/*
 * Gives a failed allocation a readable size and purpose: the constructor formats both into the
 * exception's own arrays, and result_matrix rethrows a bare std::bad_alloc from Eigen in that
 * form.
 */
#include "memory/allocation_failure.h"

#include <cstdio>

namespace lumbra {
namespace {

void format_size(char* target, std::size_t size, double bytes) {
  static const char* const units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  if (bytes < 1024.0) {
    std::snprintf(target, size, "%.0f bytes", bytes);
    return;
  }
  // Starts at -1 because the first division already yields KB: 1536 bytes becomes 1.5 with unit 0,
  // "1.5 KB".
  int unit = -1;
  while (bytes >= 1024.0 && unit < 5) {
    bytes /= 1024.0;
    ++unit;
  }
  std::snprintf(target, size, "%.1f %s", bytes, units[unit]);
}

}  // namespace

allocation_failure::allocation_failure(double bytes, const std::string& purpose) {
  format_size(size_, sizeof size_, bytes);
  std::snprintf(purpose_, sizeof purpose_, "%s", purpose.c_str());
}

Eigen::MatrixXd result_matrix(Eigen::Index rows, Eigen::Index columns, const char* noun) {
  Eigen::MatrixXd result;
  try {
    result.resize(rows, columns);
  } catch (const std::bad_alloc&) {
    // Multiplied as doubles, since the element count itself may overflow Index.
    throw allocation_failure(static_cast<double>(rows) * static_cast<double>(columns) * sizeof(double),
                             "the " + std::to_string(rows) + " x " + std::to_string(columns) + " " + noun);
  }
  return result;
}

}  // namespace lumbra
