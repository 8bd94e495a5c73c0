// Entry points that report on the build and the thread settings.
#include "interface/convert.h"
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

// The OpenMP default team size of R's thread, read and set without touching Eigen's
// thread count: the R functions put back the default they found after each call,
// so other packages' parallel code keeps its own setting.
extern "C" SEXP cthread_default() {
  return lumbra::run_entry([] { return lumbra::wrap_int(lumbra::max_threads()); });
}

extern "C" SEXP cset_thread_default(SEXP team) {
  return lumbra::run_entry([&] {
    lumbra::set_default_team_size(lumbra::as_int(team));
    return lumbra::wrap_int(lumbra::max_threads());
  });
}
