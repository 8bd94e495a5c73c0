// The kernel for a model run wholly by one thread.
#ifndef LUMBRA_METHODS_BASE_METHODS_ST_H
#define LUMBRA_METHODS_BASE_METHODS_ST_H

#include "methods/base_methods_abstract.h"

namespace lumbra {

class base_methods_st : public base_methods_abstract {
 public:
  LUMBRA_KERNEL_OPERATIONS
};

}  // namespace lumbra

#endif
