// BayesA effects: one variance per coefficient, each drawn every iteration from
// its scaled inverse chi-square full conditional given that coefficient alone.
#ifndef LUMBRA_METHODS_FUNCTION_BAYESA_H
#define LUMBRA_METHODS_FUNCTION_BAYESA_H

#include "methods/function_base.h"

namespace lumbra {

template <class T>
class function_bayesA : public function_with_design<T> {
 public:
  explicit function_bayesA(const T& design) : function_with_design<T>(design) {}

  LUMBRA_EFFECT_METHOD_OPERATIONS
};

extern template class function_bayesA<dense_design>;
extern template class function_bayesA<sparse_design>;

}  // namespace lumbra

#endif
