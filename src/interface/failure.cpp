/*
 * Carries a C++ failure across to R in two steps. While the exception is still being handled,
 * record_current_exception copies its class and text into a failure_record; once the handler has
 * ended, raise_failure builds an R condition from that record or resumes a jump R had already
 * begun. The split matters because R leaves by longjmp, which would skip destructors.
 */
#include "interface/failure.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <typeinfo>

#include "memory/allocation_failure.h"

namespace lumbra {
namespace {

// Cuts text longer than the buffer: a 256-byte target keeps 255 characters. strncpy writes no
// terminator when it cuts, so the last byte is set by hand; size must be at least 1.
void copy_text(char* target, std::size_t size, const char* text) {
  std::strncpy(target, text, size - 1);
  target[size - 1] = '\0';
}

// __cxa_demangle returns a malloc'd string, or null on failure, as when memory is short; the
// mangled name is then recorded instead, and free accepts the null.
void copy_demangled(char* target, std::size_t size, const char* mangled) {
  int status = 0;
  char* readable = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  copy_text(target, size, status == 0 && readable ? readable : mangled);
  std::free(readable);
}

void record_error(failure_record& record, const char* type_name, const char* message) {
  record.what = failure_record::kind::error;
  copy_text(record.type_name, sizeof record.type_name, type_name);
  copy_text(record.message, sizeof record.message, message);
}

}  // namespace

// Call only inside a catch block: the bare throw needs a current exception, or the program
// terminates. The first matching handler wins, so host_error and bad_alloc must stand before their
// base std::exception.
void record_current_exception(failure_record& record) noexcept {
  try {
    throw;
  } catch (const r_unwind& unwind) {
    record.what = failure_record::kind::unwind;
    record.token = unwind.token;
  } catch (const host_error& error) {
    record_error(record, error.type_name(), error.what());
  } catch (const allocation_failure& error) {
    // The class stays "std::bad_alloc", which callers may catch by type.
    record_error(record, "std::bad_alloc", "");
    std::snprintf(record.message, sizeof record.message, "could not allocate %s for %s (std::bad_alloc)",
                  error.size_text(), error.purpose());
  } catch (const std::bad_alloc& error) {
    // Eigen's own allocations and others that know no size.
    record_error(record, "", "");
    std::snprintf(record.message, sizeof record.message, "out of memory (%s)", error.what());
    copy_demangled(record.type_name, sizeof record.type_name, typeid(error).name());
  } catch (const std::exception& error) {
    record_error(record, "", error.what());
    copy_demangled(record.type_name, sizeof record.type_name, typeid(error).name());
  } catch (...) {
    record_error(record, "C++Exception", "c++ exception (unknown reason)");
  }
}

void raise_failure(const failure_record& record) {
  if (record.what == failure_record::kind::unwind) {
    // Undoes the R_PreserveObject made in call_r's cleanup. It has to come first because
    // R_ContinueUnwind does not return.
    R_ReleaseObject(record.token);
    R_ContinueUnwind(record.token);
  }
  SEXP condition = PROTECT(Rf_allocVector(VECSXP, 2));
  // Element 1, "call", stays NULL, the value a new R list starts with.
  SET_VECTOR_ELT(condition, 0, Rf_mkString(record.message));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
  SET_STRING_ELT(names, 0, Rf_mkChar("message"));
  SET_STRING_ELT(names, 1, Rf_mkChar("call"));
  Rf_setAttrib(condition, R_NamesSymbol, names);
  // R tries classes in order, most specific first: a std::invalid_argument can be caught under
  // that name, as "C++Error" or as "error".
  SEXP classes = PROTECT(Rf_allocVector(STRSXP, 4));
  SET_STRING_ELT(classes, 0, Rf_mkChar(record.type_name));
  SET_STRING_ELT(classes, 1, Rf_mkChar("C++Error"));
  SET_STRING_ELT(classes, 2, Rf_mkChar("error"));
  SET_STRING_ELT(classes, 3, Rf_mkChar("condition"));
  Rf_setAttrib(condition, R_ClassSymbol, classes);
  // Evaluated in the base environment, so a user's own function called stop is not picked up.
  SEXP stop_call = PROTECT(Rf_lang2(Rf_install("stop"), condition));
  Rf_eval(stop_call, R_BaseEnv);
  UNPROTECT(4);
  // Reached only if stop returns. The "%s" keeps percent signs in the message from being read as
  // formats.
  Rf_error("%s", record.message);
}

void check_interrupt() {
  call_r([] {
    R_CheckUserInterrupt();
    return R_NilValue;
  });
}

}  // namespace lumbra
