/*
 * Forms the genomic, additive and dominance matrices by trying integer arithmetic first and
 * falling back to double products. The unweighted forms go through one gate, which tries plain
 * integer codes, then codes with imputed means, and reports false if neither fits. On false the
 * caller computes its marker centres and divisor in doubles, forms one symmetric product and
 * blends in lambda. Weighted genomic matrices and the additive form with nonzero scaling go
 * straight to the double product.
 */
#include "genotypes/relationship_matrices.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "linalg/column_statistics.h"
#include "memory/allocation_failure.h"
#include "genotypes/genotype_codes.h"
#include "genotypes/imputed_relationship.h"
#include "genotypes/relationship_statistics.h"

#ifdef _OPENMP
#include <omp.h>
#endif

namespace lumbra {
namespace {

using Index = Eigen::Index;

// G / s (1 - lambda), then lambda added to the diagonal.
void normalise_and_blend(Eigen::MatrixXd& G, double s, double lambda) {
  // Lambda joins the diagonal only after the scaling, so it is not itself shrunk by 1 - lambda.
  G = (G.array() / s) * (1.0 - lambda);
  G.diagonal().array() += lambda;
}

// The offsets are one per marker, and markers are the inner dimension of the product, hence
// offset_by_inner. The factor is handed a pointer, so the caller keeps the array alive until the
// product is formed.
product_factor coded_markers(const genotype_view& X, product_factor::coding code, const double* offsets) {
  product_factor f = factor_of(X);
  f.code = code;
  f.offset = offsets;
  f.offset_by_inner = true;
  return f;
}

// The integer route of a matrix whose missing calls were imputed by their marker's
// mean (in each column the entries that are not codes share one value): false, and
// `result` untouched, when the matrix is not of that form.
bool imputed_relationship(const genotype_view& X, relationship_kind kind, double lambda,
                          const product_settings& settings, Eigen::MatrixXd& result) {
  const Index n = X.rows();
  const code_form form = kind == relationship_kind::dominance ? code_form::dominance : code_form::genotype;
  Eigen::MatrixXd N = result_matrix(n, n);
  N.setZero();
  imputed_numerator numerator(n, X.cols(), kind, N.data());
  // A refusal can come after some blocks were added, so the sums live in the local N, which is
  // dropped here; the caller's result is assigned only on success.
  if (!add_imputed_matrix(X, form, numerator, settings)) return false;
  numerator.finish(lambda, settings.threads);
  result = std::move(N);
  return true;
}

// The exact integer route, taken when every genotype is one of -1, 0, 1, 2, or the
// integer route with imputed calls: false (and `result` untouched) otherwise, or
// where the routes are not built.
bool exact_relationship(const genotype_view& X, relationship_kind kind, double lambda,
                        const product_settings& settings, Eigen::MatrixXd& result) {
  if (!exact_relationships_available()) return false;
  const code_form form = kind == relationship_kind::dominance ? code_form::dominance : code_form::genotype;
  genotype_statistics statistics;
  {
    // The scope frees the codes before the matrix is finished; the statistics hold their own
    // copies of the column sums.
    const std::unique_ptr<genotype_codes> codes = integer_codes_of(X, form, settings.threads, settings.instructions);
    if (!codes) return imputed_relationship(X, kind, lambda, settings, result);
    statistics = statistics_of(*codes, settings);
  }
  result = relationship_from_statistics(std::move(statistics), kind, lambda, settings.threads);
  return true;
}

}  // namespace

// Each column writes only its own two slots, so the threads share no sums. Below 2^20 entries the
// loop runs serially.
marker_moments marker_moments_of(const genotype_view& X, int threads) {
  marker_moments moments{Eigen::RowVectorXd(X.cols()), Eigen::RowVectorXd(X.cols())};
  const int team = X.size() < (Index(1) << 20) ? 1 : threads;
#ifdef _OPENMP
#pragma omp parallel for schedule(static) num_threads(team) if (team > 1)
#endif
  for (Index j = 0; j < X.cols(); ++j) column_mean_and_variance(X, j, moments.means[j], moments.variances[j]);
  return moments;
}

// Without weights the divisor s is the sum of the marker variances. With weights it is the sum of
// the weights, and each marker is scaled by weight over variance: weight 2 and variance 0.5 give a
// factor of 4. A variance of zero makes that quotient infinite or NaN.
Eigen::MatrixXd genomic_relationship(const genotype_view& X, const marker_moments& moments, const double* weights,
                                     double lambda, const product_settings& settings) {
  const Index markers = X.cols();
  const product_factor centred = coded_markers(X, product_factor::coding::plain, moments.means.data());
  product_factor left = centred;
  double s = 0.0;
  Eigen::VectorXd standardising;
  if (weights == nullptr) {
    s = moments.variances.sum();
  } else {
    standardising.resize(markers);
    for (Index j = 0; j < markers; ++j) {
      s += weights[j];
      standardising[j] = weights[j] / moments.variances[j];
    }
    // Only the left factor is scaled, so each weight enters the product once; C diag(w / v) C' is
    // still symmetric.
    left.scale = standardising.data();
  }
  Eigen::MatrixXd G = symmetric_product(left, centred, X.rows(), markers, settings);
  normalise_and_blend(G, s, lambda);
  return G;
}

// The moments are computed only after the integer routes have refused the matrix.
Eigen::MatrixXd genomic_relationship(const genotype_view& X, double lambda, const product_settings& settings) {
  Eigen::MatrixXd G;
  if (exact_relationship(X, relationship_kind::genomic, lambda, settings, G)) return G;
  return genomic_relationship(X, marker_moments_of(X, settings.threads), nullptr, lambda, settings);
}

// Scaling 0 divides the whole product by one s, to which a marker with p = 0.25 adds 2 * 0.25 *
// 0.75 = 0.375. Any other value weights each marker by its own 1 / (2p(1 - p)), averages over the
// markers and replaces the diagonal; it never tries the integer routes.
Eigen::MatrixXd additive_relationship(const genotype_view& X, double lambda, int scaling,
                                      const product_settings& settings) {
  Eigen::MatrixXd exact;
  if (scaling == 0 && exact_relationship(X, relationship_kind::additive, lambda, settings, exact)) return exact;
  const Index n = X.rows(), markers = X.cols();
  const Eigen::RowVectorXd p = allele_frequencies(X);
  const Eigen::RowVectorXd twice_p = 2.0 * p;
  const product_factor centred = coded_markers(X, product_factor::coding::allele_count, twice_p.data());
  if (scaling == 0) {
    double s = 0.0;
    for (Index j = 0; j < markers; ++j) s += p[j] * (1.0 - p[j]);
    s *= 2.0;
    Eigen::MatrixXd G = symmetric_product(centred, centred, n, markers, settings);
    normalise_and_blend(G, s, lambda);
    return G;
  }
  Eigen::VectorXd inverse_w(markers);
  // For p = 0.25 the weight is 1 / 0.375, about 2.67. A marker with p of 0 or 1 divides by zero
  // here and again in the diagonal sum.
  for (Index j = 0; j < markers; ++j) inverse_w[j] = 1.0 / (2.0 * p[j] * (1.0 - p[j]));
  product_factor left = centred;
  left.scale = inverse_w.data();
  Eigen::MatrixXd G = symmetric_product(left, centred, n, markers, settings);
  const double m = static_cast<double>(markers);
  G /= m;
  // The diagonal from each individual's own allele counts, summed over markers in
  // order: blocks of individuals over the team, each block column by column so that
  // X is read in runs.
  Eigen::VectorXd diagonal = Eigen::VectorXd::Zero(n);
  constexpr Index block = 256;
  const int team = X.size() < (Index(1) << 20) ? 1 : settings.threads;
#ifdef _OPENMP
#pragma omp parallel for schedule(dynamic) num_threads(team) if (team > 1)
#endif
  // Blocks cover disjoint ranges of individuals, so no two threads add to the same diagonal entry.
  for (Index i0 = 0; i0 < n; i0 += block) {
    const Index i1 = std::min(n, i0 + block);
    for (Index j = 0; j < markers; ++j) {
      const double pj = p[j];
      const double denominator = (2.0 * pj) * (1.0 - pj);
      const double* column = X.col(j).data();
      for (Index i = i0; i < i1; ++i) {
        const double a = column[i] + 1.0;
        // Here a is the allele count, 0 to 2 for codes. With p = 0.5, a = 2 gives (4 - 4 + 0.5) /
        // 0.5 = 1 and a = 1 gives (1 - 2 + 0.5) / 0.5 = -1.
        diagonal[i] += ((a * a - (2.0 * pj + 1.0) * a) + 2.0 * (pj * pj)) / denominator;
      }
    }
  }
  // This overwrites the product's diagonal and divides by m itself, so it has to follow the
  // division of G.
  for (Index i = 0; i < n; ++i) G(i, i) = diagonal[i] / m + 1.0;
  return G;
}

// The centre of a marker is 2p(1 - p) and its share of s is that value times one minus itself: p =
// 0.5 gives a centre of 0.5 and a share of 0.25. Both are needed only when the integer routes
// refuse.
Eigen::MatrixXd dominance_relationship(const genotype_view& X, double lambda, const product_settings& settings) {
  Eigen::MatrixXd exact;
  if (exact_relationship(X, relationship_kind::dominance, lambda, settings, exact)) return exact;
  const Index markers = X.cols();
  const Eigen::RowVectorXd p = allele_frequencies(X);
  Eigen::RowVectorXd two_pq(markers);
  double s = 0.0;
  for (Index j = 0; j < markers; ++j) {
    two_pq[j] = 2.0 * p[j] * (1.0 - p[j]);
    s += two_pq[j] * (1.0 - two_pq[j]);
  }
  const product_factor deviations = coded_markers(X, product_factor::coding::dominance, two_pq.data());
  Eigen::MatrixXd G = symmetric_product(deviations, deviations, X.rows(), markers, settings);
  normalise_and_blend(G, s, lambda);
  return G;
}

}  // namespace lumbra
