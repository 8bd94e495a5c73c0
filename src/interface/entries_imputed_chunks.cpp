// Relationship matrices with imputed missing calls gathered chunk by chunk of
// markers: a chunk's exact numerator and rank-one terms (an in-memory chunk of the
// imputed matrix, or variants read from a .bed file), and the finish of their sums.
// The parts are exact, so their sums are the same bits as the whole matrix's.
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "interface/bed_arguments.h"
#include "interface/convert.h"
#include "interface/export.h"
#include "interface/failure.h"
#include "interface/kernel_choice.h"
#include "interface/threads.h"
#include "interface/wrap.h"
#include "genotypes/imputed_relationship.h"
#include "plink/bed_relationship.h"

namespace lumbra {
namespace {

using Index = Eigen::Index;

relationship_kind imputed_kind(SEXP kind) {
  const int which = as_int(kind);
  if (which < 0 || which > 2) throw std::invalid_argument("kind must be 0, 1 or 2");
  return which == 0 ? relationship_kind::genomic : which == 1 ? relationship_kind::additive : relationship_kind::dominance;
}

code_form form_of(relationship_kind kind) {
  return kind == relationship_kind::dominance ? code_form::dominance : code_form::genotype;
}

Index marker_total(SEXP markers, Index here) {
  const double total = as_double(markers);
  if (!(total >= static_cast<double>(here)) || total > 1e15 || total != static_cast<double>(static_cast<Index>(total)))
    throw std::invalid_argument("markers must be a whole number at least the chunk's " + std::to_string(here));
  return static_cast<Index>(total);
}

SEXP wrap_doubles(const std::vector<double>& values) {
  SEXP out = call_r([&] { return Rf_allocVector(REALSXP, static_cast<R_xlen_t>(values.size())); });
  if (!values.empty()) std::memcpy(REAL(out), values.data(), values.size() * sizeof(double));
  return out;
}

// list(cross, row_high, row_low, constant, denominator) of a chunk whose numerator
// was formed in `cross` (protected by the caller).
SEXP wrap_parts(SEXP cross, const imputed_terms& terms) {
  named_list out;
  out.add("cross", cross);
  out.add("row_high", wrap_doubles(terms.row_high));
  out.add("row_low", wrap_doubles(terms.row_low));
  out.add("constant", wrap_doubles({terms.constant_high, terms.constant_low}));
  out.add("denominator", wrap_doubles(terms.denominator));
  return out.finish();
}

}  // namespace
}  // namespace lumbra

// The parts of the chunk X (n x chunk, the imputed genotypes) of a matrix of
// `markers` markers, kind 0 genomic, 1 additive, 2 dominance; NULL when the chunk is
// not of imputed codes.
LUMBRA_ENTRY SEXP cimputed_chunk(SEXP X, SEXP markers, SEXP kind, SEXP threads) {
  return lumbra::run_entry([&]() -> SEXP {
    if (!lumbra::exact_relationships_available()) return R_NilValue;
    const int team = lumbra::apply_thread_count(threads, lumbra::eigen_threads::products);
    const lumbra::dense_matrix genotypes = lumbra::as_dense_matrix(X);
    const lumbra::relationship_kind which = lumbra::imputed_kind(kind);
    const Eigen::Index n = genotypes.rows();
    const Eigen::Index total = lumbra::marker_total(markers, genotypes.cols());
    SEXP cross = PROTECT(lumbra::new_matrix(n, n));
    std::fill(REAL(cross), REAL(cross) + n * n, 0.0);
    lumbra::imputed_numerator numerator(n, total, which, REAL(cross));
    if (!lumbra::add_imputed_matrix(genotypes, lumbra::form_of(which), numerator, lumbra::product_settings_for(team))) {
      UNPROTECT(1);
      return R_NilValue;
    }
    const lumbra::imputed_terms terms = numerator.fold(team);
    SEXP out = lumbra::wrap_parts(cross, terms);
    UNPROTECT(1);
    return out;
  });
}

// The same parts of the variants `columns` (1-based) of the .bed file `path` of
// `samples` x `variants`, read in blocks of `block` markers.
LUMBRA_ENTRY SEXP cbed_imputed_chunk(SEXP path, SEXP samples, SEXP variants, SEXP columns, SEXP count_second,
                                     SEXP markers, SEXP kind, SEXP block, SEXP threads) {
  return lumbra::run_entry([&]() -> SEXP {
    if (!lumbra::exact_relationships_available())
      throw std::invalid_argument("exact relationship statistics are not built on this platform");
    const int team = lumbra::apply_thread_count(threads, lumbra::eigen_threads::products);
    const lumbra::bed_arguments file(path, samples, variants, columns, R_NilValue);
    const lumbra::relationship_kind which = lumbra::imputed_kind(kind);
    const int block_markers = lumbra::as_int(block);
    if (block_markers < 1) throw std::invalid_argument("block must be a positive marker count");
    const Eigen::Index n = static_cast<Eigen::Index>(file.source.samples());
    const std::size_t count = file.variants.size();
    const Eigen::Index total = lumbra::marker_total(markers, static_cast<Eigen::Index>(count));
    SEXP cross = PROTECT(lumbra::new_matrix(n, n));
    std::fill(REAL(cross), REAL(cross) + n * n, 0.0);
    lumbra::imputed_numerator numerator(n, total, which, REAL(cross));
    lumbra::add_imputed_variants(file.source, lumbra::as_flag(count_second), file.variants.data(), count,
                                 static_cast<std::size_t>(block_markers), numerator, lumbra::form_of(which),
                                 lumbra::product_settings_for(team));
    const lumbra::imputed_terms terms = numerator.fold(team);
    SEXP out = lumbra::wrap_parts(cross, terms);
    UNPROTECT(1);
    return out;
  });
}

// Finishes, in place, the summed numerator `total` (n x n, both triangles; the
// caller's own buffer, which becomes the matrix, or a copy when it is shared) from
// the summed row parts, the summed constant parts (2) and the denominator's terms
// of all markers in marker order. Returns `total`.
LUMBRA_ENTRY SEXP cimputed_finish(SEXP total_, SEXP row_high, SEXP row_low, SEXP constant, SEXP denominator,
                                  SEXP lambda, SEXP threads) {
  return lumbra::run_entry([&] {
    if (TYPEOF(total_) != REALSXP || !Rf_isMatrix(total_) || Rf_nrows(total_) != Rf_ncols(total_))
      throw std::invalid_argument("total must be a square double matrix");
    const int team = lumbra::apply_thread_count(threads, lumbra::eigen_threads::products);
    const Eigen::Index n = Rf_nrows(total_);
    const lumbra::dense_vector high = lumbra::as_dense_vector(row_high), low = lumbra::as_dense_vector(row_low);
    const lumbra::dense_vector constants = lumbra::as_dense_vector(constant);
    const lumbra::dense_vector terms = lumbra::as_dense_vector(denominator);
    if (high.size() != n || low.size() != n)
      throw std::invalid_argument("row_high and row_low must have one entry per individual");
    if (constants.size() != 2) throw std::invalid_argument("constant must have 2 entries");
    lumbra::imputed_terms parts;
    parts.row_high.assign(high.data(), high.data() + n);
    parts.row_low.assign(low.data(), low.data() + n);
    parts.constant_high = constants[0];
    parts.constant_low = constants[1];
    parts.denominator.assign(terms.data(), terms.data() + terms.size());
    const double shrink = lumbra::as_double(lambda);
    SEXP total = total_;
    if (MAYBE_SHARED(total)) total = lumbra::call_r([&] { return Rf_duplicate(total_); });
    PROTECT(total);
    lumbra::finish_imputed(REAL(total), n, parts, shrink, team);
    UNPROTECT(1);
    return total;
  });
}
