// Size checks of entry points whose arguments must fit each other; a failure names
// both arguments and their sizes.
#ifndef LUMBRA_INTERFACE_SIZE_CHECKS_H
#define LUMBRA_INTERFACE_SIZE_CHECKS_H

#include "eigen.h"

namespace lumbra {

// What a size counts, for the message: "1 row", "3 rows".
enum class extent { rows, columns, entries };

// Throws std::invalid_argument "`A` has 3 columns, `B` has 4 rows" unless the two
// sizes are equal.
void require_equal_sizes(const char* first_name, Eigen::Index first, extent first_kind, const char* second_name,
                         Eigen::Index second, extent second_kind);

// Throws std::invalid_argument "`A` must be square: it has 3 rows and 4 columns".
void require_square(const char* name, Eigen::Index rows, Eigen::Index columns);

}  // namespace lumbra

#endif
