// Settings for the library's own blocked products in one call.
#ifndef LUMBRA_INTERFACE_KERNEL_CHOICE_H
#define LUMBRA_INTERFACE_KERNEL_CHOICE_H

#include "linalg/blocked_product.h"

namespace lumbra {

// A team of `threads`, the widest micro-kernel the CPU executes, and R's interrupt
// check between slices. Setting the environment variable LUMBRA_PORTABLE_KERNELS to
// a value other than "" or "0" selects the portable kernel instead: a diagnostic
// switch, read on R's thread at every call, that changes results only by rounding.
product_settings product_settings_for(int threads);

// The instruction set of this call's kernels, products and sampler sweeps alike: the
// widest the CPU executes, or the portable one under LUMBRA_PORTABLE_KERNELS, or at
// most AVX2 under LUMBRA_AVX2_KERNELS (the same switch values; a diagnostic switch
// for comparing the integer kernels, whose results it leaves bit for bit alone).
kernels::instruction_set instructions_for_call();

}  // namespace lumbra

#endif
