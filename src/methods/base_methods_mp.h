// The kernel for one model on several threads: every dense coefficient update is
// split over the row blocks of the team. Draws stay on the calling thread.
#ifndef LUMBRA_METHODS_BASE_METHODS_MP_H
#define LUMBRA_METHODS_BASE_METHODS_MP_H

#include <vector>

#include "methods/base_methods_abstract.h"

namespace lumbra {

class base_methods_mp : public base_methods_abstract {
 public:
  LUMBRA_KERNEL_OPERATIONS

 private:
  // One partial dot product per thread, each on its own cache line.
  struct alignas(64) partial_sum {
    double value;
  };
  std::vector<partial_sum> partials_;
};

}  // namespace lumbra

#endif
