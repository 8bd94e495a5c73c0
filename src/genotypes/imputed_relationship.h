// Relationship matrices of genotypes whose missing calls are imputed by their
// marker's mean, formed from integer kernels and exact corrections.
//
// With a_ij the code of an observed call (0 where the call is missing), m_ij the
// indicator of a missing call, w_j the code the imputed genotype takes and e_j the
// centring of marker j, the centred imputed matrix is C = A + M diag(w) - 1 e', so
//   C C' = A A' + T + T' + M diag(w^2) M' - y 1' - 1 y' + (sum_j e_j^2) 1 1'
// with T = A diag(w) M' and y = A e + M (w o e). A A' is the exact integer cross
// product; every weight of the other terms is rounded once to a multiple of 2^-K,
// with K fixed by the number of markers so that every sum of the whole matrix stays
// below 2^53 such units. Each product and each addition is then exact, so the
// numerator is the same bits for every thread count, kernel, order of blocks and
// split of the markers into chunks; only the finish rounds. Its difference from the
// double formulas on the imputed matrix is that of the rounded weights of T and of
// M diag(w^2) M', a few units in 2^-K per missing call.
#ifndef LUMBRA_GENOTYPES_IMPUTED_RELATIONSHIP_H
#define LUMBRA_GENOTYPES_IMPUTED_RELATIONSHIP_H

#include <cstdint>
#include <vector>

#include "eigen.h"
#include "memory/aligned_buffer.h"
#include "linalg/blocked_product.h"
#include "genotypes/genotype_codes.h"
#include "genotypes/relationship_statistics.h"

namespace lumbra {

// A block of markers of all individuals: the codes of the observed calls, 0 where
// a call is missing, and where the missing calls are.
struct imputed_block {
  imputed_block(Eigen::Index rows, Eigen::Index columns, code_form form);

  // column_sums and column_squares over the observed calls. Whoever fills the block
  // writes every code of every individual, in both layouts.
  genotype_codes codes;
  // The same codes by column in pieces of piece_rows rows: piece(c, j) holds rows
  // [c * piece_rows, (c + 1) * piece_rows) of column j, and the pieces of one c lie
  // together, so the rows of a piece's span for every column share few pages. Rows
  // past the last individual are 0.
  static constexpr Eigen::Index piece_rows = 32;
  std::int8_t* piece(Eigen::Index c, Eigen::Index j) { return transposed_ + (c * codes.columns() + j) * piece_rows; }
  const std::int8_t* piece(Eigen::Index c, Eigen::Index j) const {
    return transposed_ + (c * codes.columns() + j) * piece_rows;
  }
  std::int8_t& by_column(Eigen::Index i, Eigen::Index j) { return piece(i / piece_rows, j)[i % piece_rows]; }
  Eigen::Index pieces() const { return pieces_; }
  // Per column: the genotype that stands for each of its missing calls.
  std::vector<double> values;
  // Missing calls by column: the rows of column j are
  // missing_rows[column_start[j] .. column_start[j + 1]), ascending.
  std::vector<std::int64_t> column_start;
  std::vector<std::int32_t> missing_rows;
  // The same calls by row, as index_rows() lays them out.
  std::vector<std::int64_t> row_start;
  std::vector<std::int32_t> missing_columns;

  // Fills row_start and missing_columns from the lists by column.
  void index_rows();
  std::int64_t missing() const { return static_cast<std::int64_t>(missing_rows.size()); }

 private:
  Eigen::Index pieces_;
  aligned_buffer transposed_storage_;
  std::int8_t* transposed_;
};

// Fills `block` from columns [first, first + block.codes.columns()) of X when in
// each of them every entry that is not one of -1, 0, 1, 2 has one and the same
// finite value in [-1, 2] (the imputed mean), and such entries are few enough that
// this route is the faster one; false otherwise, with `block` partly written.
bool imputed_block_of(const Eigen::Ref<const Eigen::MatrixXd>& X, Eigen::Index first, imputed_block& block,
                      int threads, kernels::instruction_set instructions);

// The rank-one terms and the denominator of a numerator. The row terms y and the
// constant sum_j e_j^2 are held as exact sums on two grids, 2^-K and 2^-(K + 26),
// and are joined only when the matrix is finished: over blocks or chunks of markers
// each part adds exactly.
struct imputed_terms {
  std::vector<double> row_high, row_low;
  double constant_high = 0.0, constant_low = 0.0;
  // The denominator's terms, one per marker in marker order.
  std::vector<double> denominator;
};

// The numerator C C' of `kind` (genomic, additive or dominance: C centred on the
// imputed means, the allele frequencies 2 p_j or the dominance deviations 2 p_j q_j)
// summed block by block of markers into an n x n buffer.
class imputed_numerator {
 public:
  // `markers`: how many markers the whole matrix has, over all blocks and chunks
  // (it fixes the unit 2^-K). `numerator`: n x n, column-major, zero-filled; its
  // strict upper triangle is working space until fold().
  imputed_numerator(Eigen::Index n, Eigen::Index markers, relationship_kind kind, double* numerator);

  // Adds the block's terms (settings.threads threads, settings.between_slices run
  // between rounds of the integer product).
  void add(const imputed_block& block, const product_settings& settings);

  // Completes the quadratic part of the numerator in the buffer (both triangles,
  // exact) and hands over the rank-one terms; the object is spent.
  imputed_terms fold(int threads);

  // fold() and finish_imputed() of its terms in one pass: the buffer becomes the
  // matrix, the same bits; the object is spent.
  void finish(double lambda, int threads);

 private:
  Eigen::Index n_;
  relationship_kind kind_;
  double* numerator_;
  int unit_exponent_;
  imputed_terms terms_;
};

// Adds the markers of X (imputed genotypes as imputed_block_of takes them) to
// `numerator` in blocks; false, with `numerator` partly added to, when X is not of
// that form.
bool add_imputed_matrix(const Eigen::Ref<const Eigen::MatrixXd>& X, code_form form, imputed_numerator& numerator,
                        const product_settings& settings);

// Turns the quadratic part (both triangles) into the matrix in place: entry (i, k)
// becomes ((Q_ik - (y_i + y_k)) + c) / s (1 - lambda), plus lambda on the diagonal,
// with y_i and c each part high plus part low and s the sum of the denominator's
// terms in order.
void finish_imputed(double* numerator, Eigen::Index n, const imputed_terms& terms, double lambda, int threads);

}  // namespace lumbra

#endif
