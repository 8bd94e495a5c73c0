// Relationship matrices from exact integer statistics of genotype codes.
//
// Whatever reads the genotypes (a numeric matrix, a PLINK file decoded to codes, or
// chunks of markers handled apart and summed), the statistics below are exact
// integers, so the finished matrix is the same bits however they were gathered.
//
// Use: fill a genotype_codes (integer_codes_of for a matrix, or row by row from a
// decoder, with its column sums and squares), take statistics_of, then
// relationship_from_statistics. For chunks of markers, statistics_of per chunk (all
// with the same individuals), combined as genotype_statistics says, then one
// relationship_from_statistics.
#ifndef LUMBRA_GENOTYPES_RELATIONSHIP_STATISTICS_H
#define LUMBRA_GENOTYPES_RELATIONSHIP_STATISTICS_H

#include <cstdint>
#include <vector>

#include "eigen.h"
#include "linalg/blocked_product.h"
#include "genotypes/genotype_codes.h"

namespace lumbra {

// Which matrix to finish: genomic is cgrm without weights, additive is camat with
// scaling 0, dominance is cdmat.
enum class relationship_kind { genomic, additive, dominance };

// Statistics of n individuals over a set of markers, for genotypes x in -1..2. Every
// member is a sum over markers (or one entry per marker), so the statistics of
// disjoint sets of markers of the same individuals combine exactly: add `cross` and
// `dominance_rows`, concatenate the per-marker vectors.
struct genotype_statistics {
  // What `cross` is the product of: x (genomic, additive) or 1 - |x| (dominance).
  code_form form = code_form::genotype;
  // n x n, S_ik = sum_j v_ij v_kj, integers held exactly in doubles (below 2^53).
  Eigen::MatrixXd cross;
  // One entry per marker, of the genotypes x whatever `form` is: sum_i x_ij and
  // sum_i x_ij^2.
  std::vector<std::int64_t> column_sums;
  std::vector<std::int64_t> column_squares;
  // Dominance only, one entry per individual: sum_j (1 - |x_ij|) (n^2 - c_j^2), c_j the
  // column sums above and n the number of individuals of the whole matrix.
  std::vector<std::int64_t> dominance_rows;
};

// The statistics of `codes` (form from the codes; dominance_rows filled for
// dominance codes): the cross product by code_cross_product on settings.threads
// threads with its interrupt checks, the rest in passes over the codes.
genotype_statistics statistics_of(const genotype_codes& codes, const product_settings& settings);

// Adds to rows[i] the dominance row sum of `codes` (dominance codes of some markers of
// all `individuals`, who are codes.rows()): sum_j h_ij (individuals^2 - c_j^2), with c_j
// the codes' column sums. Summed over disjoint blocks of markers this is
// dominance_rows of the whole set.
void add_dominance_rows(const genotype_codes& codes, Eigen::Index individuals, int threads,
                        std::vector<std::int64_t>& rows);

// True where the exact arithmetic of relationship_from_statistics is built (it needs
// 128-bit integers); elsewhere callers keep their double formulas.
bool exact_relationships_available();

// The finished n x n matrix from `statistics`, identical to what the double formulas
// give up to their rounding:
//   genomic    (C C' / s)(1 - lambda) + lambda I, C the centred genotypes, s the sum of
//              the markers' sample variances;
//   additive   (Z Z' / s)(1 - lambda) + lambda I, Z the centred allele counts,
//              s = 2 sum_j p_j (1 - p_j), p_j = (c_j + n) / (2n);
//   dominance  (H H' / s)(1 - lambda) + lambda I, h_ij = 1 - |x_ij| - 2 p_j q_j,
//              s = sum_j 2 p_j q_j (1 - 2 p_j q_j).
// The centring enters as exact rank-one corrections of S in 128-bit integers: with
// a = S 1 and q = sum_j c_j^2, n^2 C C' = n^2 S - n (a 1' + 1 a') + q 1 1'; with
// e_j = n^2 - c_j^2 and D = 2 n^2, D^2 H H' = D^2 S - D (b 1' + 1 b') + (sum e_j^2) 1 1',
// b = dominance_rows. Each entry is then one quotient of two exact integers, rounded
// once when both have at most 53 bits, before the blend with lambda. Degenerate data
// give NaN or infinite entries as the double formulas do (0 / 0 for n = 1, m = 0 or
// only constant markers). `statistics.form` must match `kind`, `cross` be square and
// the vectors have matching sizes (std::invalid_argument otherwise); `threads` share
// the entries. Consumes `statistics` (the result takes
// over the storage of `cross`). Requires exact_relationships_available().
Eigen::MatrixXd relationship_from_statistics(genotype_statistics statistics, relationship_kind kind, double lambda,
                                             int threads);

// The same arithmetic with the cross product held in `cross` (n x n, column-major,
// both triangles), which the finished matrix overwrites; statistics.cross is not
// read, so a cross product summed in a caller's buffer is finished without a copy.
// Consumes dominance_rows.
void relationship_in_place(genotype_statistics& statistics, double* cross, Eigen::Index n, relationship_kind kind,
                           double lambda, int threads);

}  // namespace lumbra

#endif
