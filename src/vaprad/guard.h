// The daemon's guards of the sync folder and of the cloud account, decided here and kept in
// the guard state (src/foundation/guard_state.h):
//  - root identity: a marker file in the sync root holds a random id that is also recorded
//    with the sync records; a root that is missing or holds no marker or another one while
//    records exist halts sync until the right folder is back or the user adopts the folder;
//  - the deletion hold: before a cycle's deletion passes, a side whose deletions (with those
//    of recent cycles) would remove all or most of its synced files is held until the user
//    carries the deletions out or restores the files from the other side;
//  - the status rows of those states and of a refused sign-in.
// Main thread only, except where a function says otherwise.
#ifndef VAPRAD_GUARD_H
#define VAPRAD_GUARD_H

#include <time.h>

#include <string>

#include "guard_state.h"

/* ---------------------------------------------------------------- root identity */

enum RootCheck {
    kRootOk = 0,
    kRootMissing,     // no folder at the root's path
    kRootNoMarker,    // records exist, an id was recorded, the folder has no marker
    kRootForeign,     // records exist and the folder's marker holds another id
    kRootNotAdopted,  // records but no id yet (an older installation) and most files missing
};

// The halt a check result stands for (kHaltNone for kRootOk).
GuardHalt Root_HaltOf(RootCheck eCheck);

// Checks the sync root against the id recorded with the sync records (Parameters
// "root_id"). Where nothing can be lost it records the identity itself: with no sync records
// it takes the folder's marker or writes one; an older installation (records, no id) is
// adopted when most of its recorded entries are in the folder. Needs the database open.
RootCheck Root_Check(const char *pszRoot);
// The user confirmed that pszRoot is the sync folder: a fresh id is written into its marker
// and recorded. 0, or the negated errno (the root must exist).
int Root_Adopt(const char *pszRoot);
// The marker's id: 0, -ENOENT without a marker, -EINVAL for one that holds no id.
int Root_ReadMarker(const char *pszRoot, std::string &strId);

/* ---------------------------------------------------------------- deletion hold */

struct HoldLimits {
    int iAllAbove = 2;       // hold when every synced file would go and there are more than this
    int iHalfAbove = 50;     // hold when more than half would go and there are more than this
    long lWindowSec = 3600;  // deletions of recent cycles counted with the cycle's own
};
// The limits from the deployment settings ("deletion_hold_all_above",
// "deletion_hold_half_above", "deletion_hold_window").
HoldLimits Hold_Limits();
// With iDeletions files to go out of iSynced synced files: whether to hold.
bool Hold_Decide(int iDeletions, int iSynced, const HoldLimits &limits);
// Files the cycle's deletion passes would delete on the side: files gone on the other side
// that still match their sync record, and files below folders gone on the other side. -1 on
// an SQL failure.
int Hold_PendingDeletions(GuardSide eSide);
// Files with a sync record. -1 on an SQL failure.
int Hold_SyncedFiles();
// Forgets the sync records of everything gone on the side opposite eSide, so the copies kept
// on eSide are copied back to where they were deleted. 0 or -1.
int Hold_Restore(GuardSide eSide);

// Decides, just before the deletion passes of a cycle with both indexes complete, whether
// the side's deletions may run (bRuns: the settings would run them at all). Applies the
// user's choice waiting for the side: a restore is carried out (no deletion this cycle), a
// confirmation lets the deletions run once unless more are waiting than were confirmed.
// Sets or clears the side's hold in the guard state; a hold stays until the user chooses or
// nothing is left to delete.
bool Hold_AllowDeletions(GuardSide eSide, bool bRuns, time_t tNow);
// After the deletion passes: deletions that ran on the user's confirmation stop counting for
// the window.
void Hold_AfterDeletions();

/* ---------------------------------------------------------------- requests and rows */

// Takes the front ends' waiting requests and applies those that answer the present state:
// a choice about held deletions made after the hold began, an adoption asked for while the
// root's marker is missing or foreign. True when something was applied (a cycle is wanted).
bool Guard_ApplyRequests(const char *pszRoot);

// Shows the guard state's rows on the status board when it changed since the last call.
void Guard_UpdateRows();

#endif
