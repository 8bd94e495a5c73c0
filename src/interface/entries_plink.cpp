// Native routines for PLINK binary files: cbed_read, cbed_counts, cbed_write,
// cbed_relationship and cfield_table.
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "interface/bed_arguments.h"
#include "interface/convert.h"
#include "interface/failure.h"
#include "interface/kernel_choice.h"
#include "interface/wrap.h"
#include "toolkit/bed_blocks.h"
#include "toolkit/bed_relationship.h"
#include "toolkit/field_table.h"
#include "toolkit/plink_bed.h"

namespace {

// Each element of the named list `attributes` set as an attribute of the fresh
// result: set in R, the first change could copy a result of gigabytes.
void set_attributes(SEXP result, SEXP attributes) {
  if (Rf_isNull(attributes)) return;
  lumbra::call_r([&] {
    SEXP names = Rf_getAttrib(attributes, R_NamesSymbol);
    for (R_xlen_t k = 0; k < XLENGTH(attributes); ++k)
      Rf_setAttrib(result, Rf_install(CHAR(STRING_ELT(names, k))), VECTOR_ELT(attributes, k));
    return R_NilValue;
  });
}

int team_of(SEXP threads) {
  const int t = lumbra::as_int(threads);
  return t > 0 ? t : 1;
}

}  // namespace

extern "C" SEXP cbed_read(SEXP path, SEXP samples, SEXP variants, SEXP columns, SEXP rows, SEXP count_second,
                          SEXP attributes, SEXP impute, SEXP threads) {
  return lumbra::run_entry([&] {
    const lumbra::bed_arguments file(path, samples, variants, columns, rows);
    const std::size_t n = file.row_count(), m = file.variants.size();
    const lumbra::bed::decoder codes(lumbra::as_flag(count_second), NA_REAL);
    SEXP result = PROTECT(lumbra::new_matrix(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(m)));
    lumbra::bed::advise_large_pages(REAL(result), n * m * sizeof(double));
    lumbra::bed::decode_variants(file.source, codes, file.variants.data(), m, file.row_list(), n, REAL(result), n,
                                 team_of(threads), lumbra::as_flag(impute));
    set_attributes(result, attributes);
    UNPROTECT(1);
    return result;
  });
}

extern "C" SEXP cbed_counts(SEXP path, SEXP samples, SEXP variants, SEXP columns, SEXP threads) {
  return lumbra::run_entry([&] {
    const lumbra::bed_arguments file(path, samples, variants, columns, R_NilValue);
    const std::vector<int>& which = file.variants;
    std::vector<std::int64_t> counts(4 * which.size());
    lumbra::bed::count_variants(file.source, which.data(), which.size(), counts.data(), team_of(threads));
    SEXP result = lumbra::new_matrix(4, static_cast<Eigen::Index>(which.size()));
    for (std::size_t k = 0; k < counts.size(); ++k) REAL(result)[k] = static_cast<double>(counts[k]);
    return result;
  });
}

extern "C" SEXP cbed_write(SEXP path, SEXP genotypes) {
  return lumbra::run_entry([&] {
    const lumbra::dense_matrix X = lumbra::as_dense_matrix(genotypes);
    lumbra::bed::write_file(lumbra::as_text(path), X.data(), static_cast<std::size_t>(X.rows()),
                            static_cast<std::size_t>(X.cols()));
    return R_NilValue;
  });
}

extern "C" SEXP cbed_relationship(SEXP path, SEXP samples, SEXP variants, SEXP columns, SEXP form, SEXP weights,
                                  SEXP lambda, SEXP count_second, SEXP block, SEXP complete, SEXP attributes,
                                  SEXP threads) {
  return lumbra::run_entry([&] {
    lumbra::bed_arguments file(path, samples, variants, columns, R_NilValue);
    const lumbra::bed::file& source = file.source;
    lumbra::bed_relationship_request request;
    request.variants = std::move(file.variants);
    request.form = static_cast<lumbra::relationship_form>(lumbra::as_int(form));
    request.lambda = lumbra::as_double(lambda);
    request.count_second_allele = lumbra::as_flag(count_second);
    const int block_markers = lumbra::as_int(block);
    if (block_markers < 1) throw std::invalid_argument("block must be a positive marker count");
    request.block_markers = static_cast<std::size_t>(block_markers);
    request.complete = lumbra::as_flag(complete);
    if (!Rf_isNull(weights)) {
      const lumbra::dense_vector w = lumbra::as_dense_vector(weights);
      if (static_cast<std::size_t>(w.size()) != request.variants.size())
        throw std::invalid_argument("weights and columns differ in length");
      request.weights = w.data();
    }
    const Eigen::Index n = static_cast<Eigen::Index>(source.samples());
    SEXP result = PROTECT(lumbra::new_matrix(n, n));
    lumbra::bed_relationship(source, request, lumbra::product_settings_for(team_of(threads)), REAL(result));
    set_attributes(result, attributes);
    UNPROTECT(1);
    return result;
  });
}

extern "C" SEXP cfield_table(SEXP path, SEXP fields) {
  return lumbra::run_entry([&] {
    const std::vector<std::vector<std::string>> columns =
        lumbra::read_field_table(lumbra::as_text(path), lumbra::as_int(fields));
    // R's allocations may fail; call_r turns that into an exception past the tables.
    return lumbra::call_r([&] {
      SEXP result = PROTECT(Rf_allocVector(VECSXP, static_cast<R_xlen_t>(columns.size())));
      for (std::size_t c = 0; c < columns.size(); ++c) {
        SEXP text = Rf_allocVector(STRSXP, static_cast<R_xlen_t>(columns[c].size()));
        SET_VECTOR_ELT(result, static_cast<R_xlen_t>(c), text);
        for (std::size_t r = 0; r < columns[c].size(); ++r)
          SET_STRING_ELT(text, static_cast<R_xlen_t>(r),
                         Rf_mkCharLen(columns[c][r].data(), static_cast<int>(columns[c][r].size())));
      }
      UNPROTECT(1);
      return result;
    });
  });
}
