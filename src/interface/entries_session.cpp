// Entry points that report on the build and the thread settings.
#include "interface/export.h"
#include "interface/failure.h"
#include "interface/threads.h"
#include "interface/wrap.h"

LUMBRA_ENTRY SEXP check_openmp() {
  return lumbra::run_entry([] {
#ifdef _OPENMP
    return lumbra::wrap_int(1);
#else
    return lumbra::wrap_int(0);
#endif
  });
}

LUMBRA_ENTRY SEXP get_max_threads() {
  return lumbra::run_entry([] { return lumbra::wrap_int(lumbra::max_threads()); });
}
