// Registration of the native routines with R. Each routine is listed with its argument
// count, so a `.Call` with the wrong number of arguments is an R error instead of a call
// through a mismatched signature. Dynamic lookup stays on: `.Call("cmaf", ..., PACKAGE =
// "lumbra")` finds a routine by name as well.
#include <R_ext/Rdynload.h>

#include <chrono>
#include <thread>

#include "interface/export.h"
#include "interface/r_api.h"
#include "linalg/symmetric_eigen.h"

extern "C" {
// These declarations must match the definitions by hand. extern "C" names carry no parameter
// types, so the linker accepts a definition with a different number of arguments. When a routine
// gains or loses one, change its definition, its declaration here and its count in the table below
// together.
SEXP cGWAS(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP ctrace(SEXP);
SEXP cmaf(SEXP);
SEXP ccolmv(SEXP, SEXP);
SEXP csquare_check(SEXP);
SEXP cmiddle_values(SEXP);
SEXP ccov(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP csolve(SEXP, SEXP);
// clmm and clmm_terms both take 8 arguments, so the count check cannot tell a call to one from a
// call meant for the other.
SEXP clmm(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP clmm_terms(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP ccoded_columns(SEXP, SEXP);
SEXP ccoded_statistics(SEXP);
SEXP clmm_conditional_draws(SEXP, SEXP, SEXP, SEXP);
// Takes 3 arguments where the other three ccp_ routines take 2. The count check catches a mix-up
// with this one, but not one among those three; they have to tell by the type of what they are
// given.
SEXP ccp_dense_dense(SEXP, SEXP, SEXP);
SEXP ccp_dense_sparse(SEXP, SEXP);
SEXP ccp_sparse_dense(SEXP, SEXP);
SEXP ccp_sparse_sparse(SEXP, SEXP);
SEXP ccross(SEXP, SEXP, SEXP);
SEXP cgrm(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP camat(SEXP, SEXP, SEXP, SEXP);
SEXP cdmat(SEXP, SEXP, SEXP);
// In C++ an empty parameter list means no arguments at all, which matches a count of 0 in the
// table; R then rejects a .Call that passes any.
SEXP check_openmp();
SEXP get_max_threads();
SEXP cscanx(SEXP);
SEXP cthread_default();
SEXP cset_thread_default(SEXP);
SEXP cbed_read(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP cbed_unit_codes(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP cbed_counts(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP cbed_scan(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP cbed_write(SEXP, SEXP);
SEXP cbed_relationship(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP cfield_table(SEXP, SEXP, SEXP);
SEXP cwrite_plink(SEXP, SEXP, SEXP, SEXP);
SEXP cfile_identity(SEXP);
SEXP csymmetric_eigen(SEXP);
SEXP cread_table(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP cpack_codes(SEXP, SEXP, SEXP);
SEXP ccode_product(SEXP, SEXP, SEXP, SEXP);
// The centred routines take 9 and 6 arguments and their left_out counterparts 10 and 7, one more
// in each case. The four counts differ, so R reports a call that names the wrong one of them with
// its usual arguments.
SEXP cbed_centred_products(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP cmatrix_centred_products(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP cbed_left_out_products(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP cmatrix_left_out_products(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP cshifted_step(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP cseed_step(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP cunpack_codes(SEXP, SEXP);
SEXP cexact_relationships();
SEXP cchunk_statistics(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP cbed_chunk_statistics(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP cadd_cross(SEXP, SEXP);
SEXP cmirror_lower(SEXP);
SEXP crelease_memory();
// Shares its count of 7 with cimputed_finish, just as cbed_chunk_statistics and cbed_imputed_chunk
// share 9. Within such a pair, swapped names pass R's check and reach the routine.
SEXP crelationship_finish(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP cimputed_chunk(SEXP, SEXP, SEXP, SEXP);
SEXP cbed_imputed_chunk(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP cimputed_finish(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP cgenotype_survey(SEXP, SEXP);
SEXP cgenotype_take(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP cbed_qc(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP cbed_row_counts(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP chardy_weinberg(SEXP);
SEXP cmarker_reml(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP creml_reduce(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP creml_profile(SEXP, SEXP, SEXP);
SEXP creml_search(SEXP, SEXP, SEXP);
SEXP creml_band_solve(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP creml_band_positive(SEXP, SEXP);
SEXP creml_band_eigenvalues(SEXP);
SEXP creml_shifted_inverse(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP crelationship_asymmetry(SEXP);
// Takes 9 arguments, against 13 for cbed_logistic_scan.
SEXP clogistic_scan(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP cbed_logistic_scan(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
}

namespace {

// Builds one table row, with the R-visible name taken from the C++ identifier so that the two
// cannot drift apart: LUMBRA_ROUTINE(cmaf, 1) becomes {"cmaf", reinterpret_cast<DL_FUNC>(&cmaf),
// 1}. A misspelled name fails to compile, but the count is not compared with the declaration. The
// cast is needed because R stores every routine as one generic function pointer type and casts it
// back by the count when calling.
#define LUMBRA_ROUTINE(name, count) {#name, reinterpret_cast<DL_FUNC>(&name), count}

// R reads rows until it meets a null name, so the last row must stay last: a routine listed after
// it would be ignored, and without it R would read past the array. Renaming a routine also changes
// the name by which R code finds it.
const R_CallMethodDef routines[] = {
    LUMBRA_ROUTINE(cGWAS, 10),
    LUMBRA_ROUTINE(ctrace, 1),
    LUMBRA_ROUTINE(cmaf, 1),
    LUMBRA_ROUTINE(ccolmv, 2),
    LUMBRA_ROUTINE(csquare_check, 1),
    LUMBRA_ROUTINE(cmiddle_values, 1),
    LUMBRA_ROUTINE(ccov, 5),
    LUMBRA_ROUTINE(csolve, 2),
    LUMBRA_ROUTINE(clmm, 8),
    LUMBRA_ROUTINE(clmm_terms, 8),
    LUMBRA_ROUTINE(ccoded_columns, 2),
    LUMBRA_ROUTINE(ccoded_statistics, 1),
    LUMBRA_ROUTINE(clmm_conditional_draws, 4),
    LUMBRA_ROUTINE(ccp_dense_dense, 3),
    LUMBRA_ROUTINE(ccp_dense_sparse, 2),
    LUMBRA_ROUTINE(ccp_sparse_dense, 2),
    LUMBRA_ROUTINE(ccp_sparse_sparse, 2),
    LUMBRA_ROUTINE(ccross, 3),
    LUMBRA_ROUTINE(cgrm, 5),
    LUMBRA_ROUTINE(camat, 4),
    LUMBRA_ROUTINE(cdmat, 3),
    LUMBRA_ROUTINE(check_openmp, 0),
    LUMBRA_ROUTINE(get_max_threads, 0),
    LUMBRA_ROUTINE(cscanx, 1),
    LUMBRA_ROUTINE(cthread_default, 0),
    LUMBRA_ROUTINE(cset_thread_default, 1),
    LUMBRA_ROUTINE(cbed_read, 9),
    LUMBRA_ROUTINE(cbed_unit_codes, 7),
    LUMBRA_ROUTINE(cbed_counts, 5),
    LUMBRA_ROUTINE(cbed_scan, 12),
    LUMBRA_ROUTINE(cbed_write, 2),
    LUMBRA_ROUTINE(cbed_relationship, 12),
    LUMBRA_ROUTINE(cfield_table, 3),
    LUMBRA_ROUTINE(cwrite_plink, 4),
    LUMBRA_ROUTINE(cfile_identity, 1),
    LUMBRA_ROUTINE(csymmetric_eigen, 1),
    LUMBRA_ROUTINE(cread_table, 6),
    LUMBRA_ROUTINE(cpack_codes, 3),
    LUMBRA_ROUTINE(ccode_product, 4),
    LUMBRA_ROUTINE(cbed_centred_products, 9),
    LUMBRA_ROUTINE(cmatrix_centred_products, 6),
    LUMBRA_ROUTINE(cbed_left_out_products, 10),
    LUMBRA_ROUTINE(cmatrix_left_out_products, 7),
    LUMBRA_ROUTINE(cshifted_step, 8),
    LUMBRA_ROUTINE(cseed_step, 6),
    LUMBRA_ROUTINE(cunpack_codes, 2),
    LUMBRA_ROUTINE(cexact_relationships, 0),
    LUMBRA_ROUTINE(cchunk_statistics, 5),
    LUMBRA_ROUTINE(cbed_chunk_statistics, 9),
    LUMBRA_ROUTINE(cadd_cross, 2),
    LUMBRA_ROUTINE(cmirror_lower, 1),
    LUMBRA_ROUTINE(crelease_memory, 0),
    LUMBRA_ROUTINE(crelationship_finish, 7),
    LUMBRA_ROUTINE(cimputed_chunk, 4),
    LUMBRA_ROUTINE(cbed_imputed_chunk, 9),
    LUMBRA_ROUTINE(cimputed_finish, 7),
    LUMBRA_ROUTINE(cgenotype_survey, 2),
    LUMBRA_ROUTINE(cgenotype_take, 5),
    LUMBRA_ROUTINE(cbed_qc, 5),
    LUMBRA_ROUTINE(cbed_row_counts, 6),
    LUMBRA_ROUTINE(chardy_weinberg, 1),
    LUMBRA_ROUTINE(cmarker_reml, 6),
    LUMBRA_ROUTINE(creml_reduce, 5),
    LUMBRA_ROUTINE(creml_profile, 3),
    LUMBRA_ROUTINE(creml_search, 3),
    LUMBRA_ROUTINE(creml_band_solve, 5),
    LUMBRA_ROUTINE(creml_band_positive, 2),
    LUMBRA_ROUTINE(creml_band_eigenvalues, 1),
    LUMBRA_ROUTINE(creml_shifted_inverse, 5),
    LUMBRA_ROUTINE(crelationship_asymmetry, 1),
    LUMBRA_ROUTINE(clogistic_scan, 9),
    LUMBRA_ROUTINE(cbed_logistic_scan, 13),
    {nullptr, nullptr, 0}};

#undef LUMBRA_ROUTINE

}  // namespace

// R calls this by name when it loads the library, forming the name from "R_init_" and the
// library's own name. Renaming the library without renaming this function would leave the table
// unregistered, with no error at load time.
LUMBRA_ENTRY void R_init_lumbra(DllInfo* dll) {
  // The table goes in the .Call position; the null arguments stand for the .C, .Fortran and
  // .External tables, which this library does not have.
  R_registerRoutines(dll, nullptr, routines, nullptr, nullptr);
  // With TRUE, a name absent from the table can still be found among the exported symbols. A
  // routine found that way has no recorded count, so its arguments go unchecked; new routines
  // therefore belong in the table.
  R_useDynamicSymbols(dll, TRUE);
}

// A decomposition abandoned by an interrupt still runs this library's code: the
// library stays until it has ended.
LUMBRA_ENTRY void R_unload_lumbra(DllInfo*) {
  while (lumbra::abandoned_decompositions() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}
