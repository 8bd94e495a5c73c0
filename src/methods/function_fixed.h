// Fixed effects under a nearly flat prior: variance 1000 * var(y), never drawn.
#ifndef LUMBRA_METHODS_FUNCTION_FIXED_H
#define LUMBRA_METHODS_FUNCTION_FIXED_H

#include "methods/function_base.h"

namespace lumbra {

template <class T>
class function_fixed : public function_with_design<T> {
 public:
  explicit function_fixed(const T& design) : function_with_design<T>(design) {}

  LUMBRA_EFFECT_METHOD_OPERATIONS
};

extern template class function_fixed<dense_design>;
extern template class function_fixed<sparse_design>;

}  // namespace lumbra

#endif
