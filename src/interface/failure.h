// Exceptions raised at the R boundary and the one path by which every entry point
// turns a C++ failure into an R error.
#ifndef LUMBRA_INTERFACE_FAILURE_H
#define LUMBRA_INTERFACE_FAILURE_H

#include <stdexcept>
#include <string>

#include "interface/r_api.h"

namespace lumbra {

// A failure whose R condition class is named explicitly, in the form R callers of
// Rcpp-based code know ("Rcpp::not_compatible", ...).
class host_error : public std::runtime_error {
 public:
  host_error(const char* type_name, const std::string& message)
      : std::runtime_error(message), type_name_(type_name) {}
  const char* type_name() const noexcept { return type_name_; }

 private:
  const char* type_name_;
};

namespace error_type {
constexpr const char* not_compatible = "Rcpp::not_compatible";
constexpr const char* not_s4 = "Rcpp::not_s4";
constexpr const char* no_such_slot = "Rcpp::no_such_slot";
constexpr const char* index_out_of_bounds = "Rcpp::index_out_of_bounds";
constexpr const char* eval_error = "Rcpp::eval_error";
constexpr const char* s4_creation_error = "Rcpp::S4_creation_error";
}  // namespace error_type

// An R longjmp caught by `call_r`; it is resumed once the C++ frames are gone.
struct r_unwind {
  SEXP token;
};

// What a failed call leaves behind once every C++ object of the call is gone:
// plain storage only, so that R may longjmp over it.
struct failure_record {
  enum class kind { none, error, unwind };
  kind what = kind::none;
  SEXP token = nullptr;
  char type_name[256];
  char message[8192];
};

void record_current_exception(failure_record& record) noexcept;

// Raises the recorded failure in R; does not return.
[[noreturn]] void raise_failure(const failure_record& record);

// Runs `body` (which returns the result SEXP) and turns every exception into an R
// error. The lambda's frame, with all its C++ objects, has ended before R is
// called, so nothing is skipped by R's longjmp.
template <class Body>
SEXP run_entry(Body&& body) {
  failure_record record;
  SEXP result = R_NilValue;
  try {
    result = body();
  } catch (...) {
    record_current_exception(record);
  }
  if (record.what != failure_record::kind::none) raise_failure(record);
  return result;
}

// Calls `f` (an R API call that may raise an R error) so that an R error unwinds
// the C++ frames as an `r_unwind` exception instead of jumping over them.
template <class F>
SEXP call_r(F f) {
  struct payload {
    F* f;
    SEXP token;
    static SEXP run(void* data) { return (*static_cast<payload*>(data)->f)(); }
    // R continues its jump when this returns, so leave by throwing instead.
    static void cleanup(void* data, Rboolean jump) {
      if (!jump) return;
      SEXP token = static_cast<payload*>(data)->token;
      R_PreserveObject(token);
      throw r_unwind{token};
    }
  };
  payload data{&f, PROTECT(R_MakeUnwindCont())};
  SEXP value;
  try {
    value = R_UnwindProtect(payload::run, &data, payload::cleanup, &data, data.token);
  } catch (...) {
    UNPROTECT(1);
    throw;
  }
  UNPROTECT(1);
  return value;
}

// Lets R handle a pending user interrupt (or an elapsed time limit) on R's thread.
// R's jump is caught as `r_unwind`, so the call ends the way R would have ended it,
// after the C++ frames are gone.
void check_interrupt();

}  // namespace lumbra

#endif
