// Handing freed memory back to the system. R frees a vector of a few megabytes
// into the C library's heap, which keeps the pages for later requests of that size;
// where values of another size follow (n x n results after chunks of markers), the
// pages stay with the process unused.
#include "interface/failure.h"
#include "interface/r_api.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

// Returns the free pages of the C library's heap to the system where the library
// can (glibc); TRUE when it did so.
extern "C" SEXP crelease_memory() {
  return lumbra::run_entry([] {
#if defined(__GLIBC__)
    malloc_trim(0);
    const int done = 1;
#else
    const int done = 0;
#endif
    return lumbra::call_r([&] { return Rf_ScalarLogical(done); });
  });
}
