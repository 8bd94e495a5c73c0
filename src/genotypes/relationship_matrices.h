// Relationship matrices between individuals (rows) from marker genotypes (columns):
// genomic (centred markers), additive (allele frequencies, two scalings) and
// dominance. When every genotype is one of -1, 0, 1, 2 the unweighted forms are
// formed exactly from integer statistics (relationship_statistics.h); otherwise, and
// for the weighted forms, each n x n product is one symmetric blocked product.
#ifndef LUMBRA_GENOTYPES_RELATIONSHIP_MATRICES_H
#define LUMBRA_GENOTYPES_RELATIONSHIP_MATRICES_H

#include "linalg/blocked_product.h"
#include "eigen.h"

namespace lumbra {

using genotype_view = Eigen::Map<Eigen::MatrixXd>;

// Column means and sample variances, which `cgrm` needs before it reads its weights.
struct marker_moments {
  Eigen::RowVectorXd means;
  Eigen::RowVectorXd variances;
};

// Column by column on `threads` threads; each column as column_means and
// column_variances form it.
marker_moments marker_moments_of(const genotype_view& X, int threads);

// ((C C' or C diag(w / v) C') / s) (1 - lambda) + lambda I, C the centred markers;
// `weights` is null for the unweighted form, otherwise holds one entry per marker.
Eigen::MatrixXd genomic_relationship(const genotype_view& X, const marker_moments& moments, const double* weights,
                                     double lambda, const product_settings& settings);

// The unweighted form, by the exact route where the genotypes allow it.
Eigen::MatrixXd genomic_relationship(const genotype_view& X, double lambda, const product_settings& settings);

// Z the centred allele counts; scaling 0: (Z Z' / s)(1 - lambda) + lambda I;
// otherwise Z diag(1 / w) Z' / m with its own diagonal (lambda unused).
Eigen::MatrixXd additive_relationship(const genotype_view& X, double lambda, int scaling,
                                      const product_settings& settings);

// (H H' / s)(1 - lambda) + lambda I, H the dominance deviations.
Eigen::MatrixXd dominance_relationship(const genotype_view& X, double lambda, const product_settings& settings);

}  // namespace lumbra

#endif
