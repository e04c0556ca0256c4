// Test access to the feature registry.
#pragma once

namespace twa::features::internal {
// Forgets every feature and clears the changed flag.
void ResetRegistry();
bool Changed();
}  // namespace twa::features::internal
