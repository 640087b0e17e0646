// Seams of the daemon's guards for their tests (not part of the daemon's interface).
#ifndef VAPRAD_GUARD_INT_H
#define VAPRAD_GUARD_INT_H

#include "guard.h"

// Forgets the cached root id and the users' waiting choices (a test opens a new database).
void Guard_ResetDaemonSideForTests();

#endif
