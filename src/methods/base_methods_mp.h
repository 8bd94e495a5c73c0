// The kernel for one model on several threads: every dense coefficient update is
// split over the row blocks of the team. Draws stay on the calling thread.
#ifndef LUMBRA_METHODS_BASE_METHODS_MP_H
#define LUMBRA_METHODS_BASE_METHODS_MP_H

#include <atomic>
#include <cstdint>
#include <vector>

#include "methods/base_methods_abstract.h"

namespace lumbra {

class base_methods_mp : public base_methods_abstract {
 public:
  LUMBRA_KERNEL_OPERATIONS

 private:
  // A value handed between threads of a sweep, published with the ticket of its
  // column. Padded rather than over-aligned (heap blocks are only 16-byte aligned
  // here), so the hot fields of two mailboxes never share a cache line.
  struct mailbox {
    std::atomic<std::int64_t> ticket{0};
    double value = 0.0;
    char padding[112];
  };
  std::vector<mailbox> partials_;  // one per thread
  mailbox delta_;                  // old - new coefficient, from thread 0
  std::int64_t next_ticket_ = 0;   // grows over every column this kernel updates
};

}  // namespace lumbra

#endif
