// Seams of the guard state for its tests (not part of the programs' interface).
#ifndef VAPRA_GUARD_STATE_INT_H
#define VAPRA_GUARD_STATE_INT_H

#include "guard_state.h"

// Back to the state of a fresh process.
void Guard_ResetForTests();

#endif
