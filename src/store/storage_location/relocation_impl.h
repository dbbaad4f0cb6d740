#pragma once
// Shared by the scheduling and the relocation steps.
#include "store/storage_location/storage_location.h"

namespace tvl::storage_location::detail {

// The test seam after each relocation step; none: nothing happens.
inline Result<void> after(const RelocationHooks& hooks, Step step) {
  if (hooks.after_step) return hooks.after_step(step);
  return {};
}

}  // namespace tvl::storage_location::detail
