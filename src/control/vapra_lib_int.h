// Private seam of the daemon control library: the reader of what a user's socket sends (the
// status table), apart from the child that connects as the user, so what a daemon (or
// whatever sits at the socket's path) sends can be checked alone. Not part of any program's
// interface.
#ifndef VAPRA_LIB_INT_H
#define VAPRA_LIB_INT_H

#include <stddef.h>

#include <string>

// Largest status table taken from a daemon.
#define VAPRA_MAX_STATUS (64 * 1024)

// Reads iFd to its end into strOut until llDeadline (milliseconds of CLOCK_MONOTONIC): 0;
// -E2BIG when more than cbMax bytes come; -ETIMEDOUT; or the negated errno. strOut holds what
// was read (the caller drops it on failure).
int VapraLib_ReadWithin(int iFd, long long llDeadline, size_t cbMax, std::string &strOut);

#endif
