// Paths whose transfer or verification keeps failing (unreadable, refused, too long for the
// other side, a map entry that cannot be written) wait before they are tried again, with
// growing pauses: 20 s after the first failure, twice as long after each further one, at most
// an hour. A path whose file is still being written waits one quiet period instead, without
// counting as failed. The planner's transfer passes and the verification pass leave waiting
// paths out in their statements (BackoffWaiting), so one path that cannot be settled never
// holds up the others, and the verification pass never ends every cycle for it.
//
// The state is the per-run table WaitingPaths of the sync database; every call may come from
// any daemon thread and takes only the database mutex.
#ifndef VAPRAD_BACKOFF_H
#define VAPRAD_BACKOFF_H

#include <string>

// The first pause and the longest one, in milliseconds (scaled with VAPRA_TIME_SCALE).
const long kBackoffFirstMs = 20000;
const long kBackoffMaxMs = 3600000;

// One more failure of pszPath; pszWhy says what failed (logged and kept for the report).
void Backoff_Failed(const char *pszPath, const char *pszWhy);
// pszPath is still being written: it waits one quiet period.
void Backoff_Changing(const char *pszPath);
// pszPath was settled: it no longer waits, and its failures are forgotten.
void Backoff_Succeeded(const char *pszPath);
// Whether pszPath waits now.
bool Backoff_IsWaiting(const char *pszPath);
// How many paths have failed and not been settled since (paths gone from both sides are
// forgotten first); shows or clears the status row "N files could not be synced yet" (main
// loop, once per cycle).
int Backoff_Report();

// SQL text for a statement's WHERE clause: "<column> NOT IN (<paths waiting now>)".
std::string BackoffNotWaiting(const char *pszColumn);

#endif
