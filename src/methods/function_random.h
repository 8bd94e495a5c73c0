// Random effects sharing one variance, drawn every iteration from its scaled
// inverse chi-square full conditional.
#ifndef LUMBRA_METHODS_FUNCTION_RANDOM_H
#define LUMBRA_METHODS_FUNCTION_RANDOM_H

#include "methods/function_base.h"

namespace lumbra {

template <class T>
class function_random : public function_with_design<T> {
 public:
  explicit function_random(const T& design) : function_with_design<T>(design) {}

  LUMBRA_EFFECT_METHOD_OPERATIONS
};

extern template class function_random<dense_design>;
extern template class function_random<sparse_design>;

}  // namespace lumbra

#endif
