/*
 * Chooses the kernel instruction set from two environment switches and the CPU, and packs it with
 * the thread count and the interrupt check into product_settings.
 */
#include "interface/kernel_choice.h"

#include <cstdlib>
#include <cstring>

#include "interface/failure.h"

namespace lumbra {

namespace {

// Unset, "" and "0" count as off; any other text is on, even "false" or "00".
bool switched_on(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

}  // namespace

kernels::instruction_set instructions_for_call() {
  // Tested first, so the portable switch wins when both are set.
  if (switched_on("LUMBRA_PORTABLE_KERNELS")) return kernels::instruction_set::portable;
  const kernels::instruction_set best = kernels::best_available();
  // Without AVX2 support the switch has no effect and the best available set is used.
  if (switched_on("LUMBRA_AVX2_KERNELS") && kernels::includes(best, kernels::instruction_set::avx2_fma))
    return kernels::instruction_set::avx2_fma;
  return best;
}

product_settings product_settings_for(int threads) {
  product_settings settings;
  settings.threads = threads;
  settings.instructions = instructions_for_call();
  settings.between_slices = [] { check_interrupt(); };
  return settings;
}

}  // namespace lumbra
