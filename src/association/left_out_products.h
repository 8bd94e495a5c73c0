// The products K_c V of leave-one-chromosome-out relationship operators, for a
// block V whose every column leaves out its own chromosome (or none): the list of
// markers comes in segments (chromosomes), and each segment is read once for all
// the columns that keep it.
#ifndef LUMBRA_ASSOCIATION_LEFT_OUT_PRODUCTS_H
#define LUMBRA_ASSOCIATION_LEFT_OUT_PRODUCTS_H

#include <functional>
#include <vector>

#include "association/centred_products.h"
#include "eigen.h"

namespace lumbra {

// C_s C_s' W for the markers [first, first + count) of the caller's list.
using segment_square = std::function<centred_products_result(Eigen::Index first, Eigen::Index count,
                                                             const Eigen::Ref<const Eigen::MatrixXd>& W)>;

// Column j of the product is the sum over the segments s (of `sizes[s]` markers
// each, in list order) other than left_out[j] - 1 of C_s C_s' V_j (left_out[j] = 0
// keeps every segment). Means and squares are per marker of the list, NaN for a
// segment that every column leaves out.
centred_products_result left_out_products(const segment_square& square, const std::vector<Eigen::Index>& sizes,
                                          const std::vector<int>& left_out, const Eigen::Ref<const Eigen::MatrixXd>& V);

}  // namespace lumbra

#endif
