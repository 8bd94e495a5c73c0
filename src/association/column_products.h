// Cross products of a block of columns with a few fixed columns, summed in one fixed
// order whatever the thread or the alignment of the data, so that a marker's result
// never depends on which thread or which buffer handled it.
#ifndef LUMBRA_ASSOCIATION_COLUMN_PRODUCTS_H
#define LUMBRA_ASSOCIATION_COLUMN_PRODUCTS_H

#include <cstddef>

namespace lumbra {

// Sum of x[i] * y[i] over i < n.
double ordered_dot(const double* x, const double* y, std::ptrdiff_t n);

// For each column c < columns of the n-row column-major block `block` (columns
// `block_stride` apart): squares[c] = z'z (z'Wz with `weights`, the diagonal of W) and
// products[c * basis_count + q] = z'b_q for the basis columns b_q (n rows,
// `basis_stride` apart), q < basis_count.
void column_products(const double* block, std::ptrdiff_t block_stride, std::ptrdiff_t n, std::ptrdiff_t columns,
                     const double* basis, std::ptrdiff_t basis_stride, std::ptrdiff_t basis_count, double* squares,
                     double* products, const double* weights = nullptr);

}  // namespace lumbra

#endif
