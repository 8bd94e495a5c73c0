/*
 * Builds a relationship matrix by adding up marker blocks, so that only one block of decoded
 * markers is held beside the result. bed_relationship() chooses the route: integer codes where
 * integer_form() allows them, exact if the request is marked complete and imputed otherwise, and
 * doubles for the rest. If the exact route meets a missing call it gives up, and the imputed route
 * starts over on the same result buffer. In the double route terms_of() supplies each block's
 * centring and scaling, and the summed denominator is applied only after the last block.
 */
#include "plink/bed_relationship.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "plink/bed_blocks.h"
#include "plink/bed_codes.h"
#include "genotypes/code_cross_product.h"
#include "linalg/column_statistics.h"
#include "genotypes/imputed_relationship.h"
#include "genotypes/relationship_statistics.h"

namespace lumbra {
namespace {

using Index = Eigen::Index;

// Per-marker centring and scaling of one block, and its share of the denominator.
struct block_terms {
  // `scale` is read only when `scaled` is set; the plain genomic and dominance forms size it but
  // leave its entries unset.
  Eigen::VectorXd offset, scale;
  double denominator = 0.0;
  product_factor::coding code = product_factor::coding::plain;
  bool scaled = false;
};

// `first` is the block's position in request.variants, needed because the weights are indexed over
// all used markers and not within the block.
block_terms terms_of(const Eigen::Ref<const Eigen::MatrixXd>& X, const bed_relationship_request& request,
                     std::size_t first) {
  const Index markers = X.cols();
  block_terms t;
  t.offset.resize(markers);
  t.scale.resize(markers);
  switch (request.form) {
    case relationship_form::genomic:
      for (Index j = 0; j < markers; ++j) {
        double variance = 0.0;
        column_mean_and_variance(X, j, t.offset[j], variance);
        if (request.weights == nullptr) {
          t.denominator += variance;
        } else {
          // A weight of 2 on a marker of variance 0.5 gives the scale 4. The variance must not be
          // 0, which is why the request rules out constant markers.
          const double w = request.weights[first + static_cast<std::size_t>(j)];
          t.denominator += w;
          t.scale[j] = w / variance;
        }
      }
      t.scaled = request.weights != nullptr;
      break;
    case relationship_form::additive_vanraden:
    case relationship_form::additive_yang: {
      const Eigen::RowVectorXd p = allele_frequencies(X);
      t.code = product_factor::coding::allele_count;
      // For p = 0.25 the offset is 0.5, the share of the denominator 0.1875 and the scale 1 /
      // 0.375. The denominator leaves out the factor 2, which bed_relationship() applies once at
      // the end for additive_vanraden; additive_yang uses the scale instead.
      for (Index j = 0; j < markers; ++j) {
        t.offset[j] = 2.0 * p[j];
        t.denominator += p[j] * (1.0 - p[j]);
        t.scale[j] = 1.0 / (2.0 * p[j] * (1.0 - p[j]));
      }
      t.scaled = request.form == relationship_form::additive_yang;
      break;
    }
    case relationship_form::dominance: {
      const Eigen::RowVectorXd p = allele_frequencies(X);
      t.code = product_factor::coding::dominance;
      // The offset is the expected heterozygote share 2p(1 - p): p = 0.25 gives 0.375, and 0.375 *
      // 0.625 = 0.234375 goes to the denominator.
      for (Index j = 0; j < markers; ++j) {
        t.offset[j] = 2.0 * p[j] * (1.0 - p[j]);
        t.denominator += t.offset[j] * (1.0 - t.offset[j]);
      }
      break;
    }
  }
  return t;
}

// The Yang diagonal terms of one block, summed into `diagonal` marker by marker.
void add_yang_diagonal(const Eigen::Ref<const Eigen::MatrixXd>& X, const block_terms& t, Eigen::VectorXd& diagonal) {
  const Index n = X.rows();
  for (Index j = 0; j < X.cols(); ++j) {
    // terms_of() stored 2p as the offset for this form, so halving it recovers the allele
    // frequency without another pass over the column.
    const double pj = t.offset[j] / 2.0;
    const double denominator = (2.0 * pj) * (1.0 - pj);
    const double* column = X.col(j).data();
    for (Index i = 0; i < n; ++i) {
      // Codes run from -1 to 1, and adding 1 turns them into allele counts from 0 to 2. With p =
      // 0.25 a count of 2 adds (4 - 3 + 0.125) / 0.375 = 3, and a count of 0 adds 0.125 / 0.375 =
      // 1/3.
      const double a = column[i] + 1.0;
      diagonal[i] += ((a * a - (2.0 * pj + 1.0) * a) + 2.0 * (pj * pj)) / denominator;
    }
  }
}

// Weights and the Yang form scale each marker by its own real number, so they need the double
// route. The test looks at the pointer alone: non-null weights rule out integers whatever the
// form.
bool integer_form(const bed_relationship_request& request) {
  return request.weights == nullptr && request.form != relationship_form::additive_yang &&
         exact_relationships_available();
}

// additive_yang would fall through to genomic here, but integer_form() keeps it from the callers
// of this function.
relationship_kind kind_of(relationship_form form) {
  return form == relationship_form::dominance           ? relationship_kind::dominance
         : form == relationship_form::additive_vanraden ? relationship_kind::additive
                                                        : relationship_kind::genomic;
}

// Markers of a block of one-byte codes: eight times the markers of a block of
// doubles in the same memory.
std::size_t code_block(const bed_relationship_request& request) {
  // With block_markers at 1024, 20000 variants give blocks of 8192, while 5000 variants give one
  // block of 5000. The result is at least 1 because the loops advance by it and would not end on
  // 0.
  return std::max<std::size_t>(1, std::min(8 * request.block_markers, std::max<std::size_t>(request.variants.size(), 1)));
}

// The integer route with missing calls imputed by their marker's mean
// (imputed_relationship.h): the same bits for every thread count and block size.
void imputed_bed_relationship(const bed::file& source, const bed_relationship_request& request,
                              const product_settings& settings, double* result) {
  const Index n = static_cast<Index>(source.samples());
  const relationship_kind kind = kind_of(request.form);
  // Clearing is required even after the exact route has run, since that route may have left sums
  // of its first blocks here.
  std::fill(result, result + n * n, 0.0);
  imputed_numerator numerator(n, static_cast<Index>(request.variants.size()), kind, result);
  add_imputed_variants(source, request.count_second_allele, request.variants.data(), request.variants.size(),
                       code_block(request), numerator,
                       kind == relationship_kind::dominance ? code_form::dominance : code_form::genotype, settings);
  // The scaling and lambda depend on the whole set of markers, so this comes after the last block
  // has been added.
  numerator.finish(request.lambda, settings.threads);
}

// The exact route: false, with `result` partly written, when a missing call turns up
// after all (the caller's counts were of another file).
bool exact_bed_relationship(const bed::file& source, const bed_relationship_request& request,
                            const product_settings& settings, double* result) {
  const Index n = static_cast<Index>(source.samples());
  const std::size_t markers = request.variants.size();
  const std::size_t block = code_block(request);
  const bool dominance = request.form == relationship_form::dominance;
  const code_form form = dominance ? code_form::dominance : code_form::genotype;
  genotype_statistics statistics;
  statistics.form = form;
  // The sums are appended block by block and so stay in the order of request.variants, one entry
  // per marker.
  statistics.column_sums.reserve(markers);
  statistics.column_squares.reserve(markers);
  if (dominance) statistics.dominance_rows.assign(static_cast<std::size_t>(n), 0);
  std::fill(result, result + n * n, 0.0);
  std::vector<unsigned char> buffer(block * source.stride());
  std::unique_ptr<genotype_codes> codes;
  for (std::size_t first = 0; first < markers; first += block) {
    const std::size_t here = std::min(block, markers - first);
    if (!codes || static_cast<std::size_t>(codes->columns()) != here) {
      codes.reset();  // the last, shorter block replaces the full one rather than joining it
      codes.reset(new genotype_codes(n, static_cast<Index>(here), form));
    }
    // Earlier blocks are already summed into `result` at this point, so after false the caller
    // must treat its contents as void.
    if (!bed::decode_codes(source, request.count_second_allele, request.variants.data() + first, *codes,
                           buffer.data(), settings.threads))
      return false;
    add_code_cross_product(*codes, settings, result, n);
    if (dominance) add_dominance_rows(*codes, n, settings.threads, statistics.dominance_rows);
    statistics.column_sums.insert(statistics.column_sums.end(), codes->column_sums.begin(), codes->column_sums.end());
    statistics.column_squares.insert(statistics.column_squares.end(), codes->column_squares.begin(),
                                     codes->column_squares.end());
  }
  // The last block of codes is no longer needed and is freed before the matrix is finished, while
  // the statistics gathered from all blocks stay.
  codes.reset();
  mirror_lower(result, n, n);
  relationship_in_place(statistics, result, n, kind_of(request.form), request.lambda, settings.threads);
  return true;
}

}  // namespace

void add_imputed_variants(const bed::file& source, bool count_second_allele, const int* variants, std::size_t count,
                          std::size_t block, imputed_numerator& numerator, code_form form,
                          const product_settings& settings) {
  const Index n = static_cast<Index>(source.samples());
  // The caller's block is held between 1 and the number of variants: a block of 0 would keep the
  // loop from advancing, and a larger one would only enlarge the buffers.
  block = std::max<std::size_t>(1, std::min(block, std::max<std::size_t>(count, 1)));
  std::vector<unsigned char> buffer(block * source.stride());
  std::unique_ptr<imputed_block> codes;
  for (std::size_t first = 0; first < count; first += block) {
    const std::size_t here = std::min(block, count - first);
    if (!codes || static_cast<std::size_t>(codes->codes.columns()) != here) {
      codes.reset();  // the last, shorter block replaces the full one rather than joining it
      codes.reset(new imputed_block(n, static_cast<Index>(here), form));
    }
    bed::decode_imputed(source, count_second_allele, variants + first, *codes, buffer.data(), settings.threads);
    numerator.add(*codes, settings);
  }
}

void bed_relationship(const bed::file& source, const bed_relationship_request& request,
                      const product_settings& settings, double* result) {
  if (integer_form(request)) {
    // The exact route is tried only on the caller's word that no call is missing; if that proves
    // wrong, control falls to the imputed route, which begins again from zero.
    if (request.complete && exact_bed_relationship(source, request, settings, result)) return;
    imputed_bed_relationship(source, request, settings, result);
    return;
  }
  const Index n = static_cast<Index>(source.samples());
  const std::size_t markers = request.variants.size();
  const std::size_t block = std::max<std::size_t>(1, std::min(request.block_markers, std::max<std::size_t>(markers, 1)));
  // Missing calls have the code NaN in this decoder, so they must be replaced by their marker's
  // mean before terms_of() sees the block; a single NaN would spread into that marker's terms and
  // the shared denominator.
  const bed::decoder codes(request.count_second_allele, std::numeric_limits<double>::quiet_NaN());
  std::fill(result, result + n * n, 0.0);
  Eigen::MatrixXd X(n, static_cast<Index>(block));
  // Only the Yang form replaces the diagonal, so for the others this vector has length 0.
  Eigen::VectorXd yang_diagonal = Eigen::VectorXd::Zero(request.form == relationship_form::additive_yang ? n : 0);
  double denominator = 0.0;
  for (std::size_t first = 0; first < markers; first += block) {
    const std::size_t here = std::min(block, markers - first);
    bed::decode_variants(source, codes, request.variants.data() + first, here, nullptr, 0, X.data(),
                         static_cast<std::size_t>(n), settings.threads, true);
    // The last block may be shorter, and the columns behind it still hold markers of the previous
    // block, so everything below works on Xb and not on X.
    const auto Xb = X.leftCols(static_cast<Index>(here));
    const block_terms t = terms_of(Xb, request, first);
    denominator += t.denominator;
    product_factor right = factor_of(Xb);
    right.code = t.code;
    right.offset = t.offset.data();
    right.offset_by_inner = true;
    // Both factors are centred but only the left one is scaled, so each marker's scale enters its
    // product once and not squared. The factors point into `t`, which must live until
    // blocked_product() returns.
    product_factor left = right;
    if (t.scaled) left.scale = t.scale.data();
    blocked_product(left, right, n, n, static_cast<Index>(here), true, settings, result, n);
    if (request.form == relationship_form::additive_yang) add_yang_diagonal(Xb, t, yang_diagonal);
  }
  mirror_lower(result, n, n);
  Eigen::Map<Eigen::MatrixXd> R(result, n, n);
  // This form divides by the number of markers, as each was scaled already, and overwrites the
  // diagonal with its own estimate. Terms of 3 and 1/3 over two markers give 3.333 / 2 + 1 =
  // 2.667. It returns before lambda is applied.
  if (request.form == relationship_form::additive_yang) {
    const double m = static_cast<double>(markers);
    R /= m;
    for (Index i = 0; i < n; ++i) R(i, i) = yang_diagonal[i] / m + 1.0;
    return;
  }
  // Supplies the factor 2 left out per marker: p = 0.25 and p = 0.5 sum to 0.4375, making the
  // denominator 0.875.
  if (request.form == relationship_form::additive_vanraden) denominator *= 2.0;
  // Blends the matrix with the identity: with lambda 0.1 a diagonal entry of 1.2 becomes 1.08 +
  // 0.1 = 1.18, and off-diagonal entries shrink by a tenth.
  R = (R.array() / denominator) * (1.0 - request.lambda);
  R.diagonal().array() += request.lambda;
}

}  // namespace lumbra
