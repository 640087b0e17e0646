// The daemon's guards in one place: whether sync is halted because the sync folder is
// missing or is not the one synced before, deletions held per side, whether the cloud
// refused the sign-in, the links skipped in the sync folder, the front ends' requests and
// the deletions of recent cycles.
//
// This module only keeps the state; the daemon decides (src/vaprad/guard.cpp). Every function
// is thread-safe: one mutex, a leaf (nothing else is taken while it is held), guards it all.
// Readers take a copy with Guard_Get().
#ifndef VAPRA_GUARD_STATE_H
#define VAPRA_GUARD_STATE_H

#include <stddef.h>
#include <time.h>

#include <string>
#include <vector>

// Why sync is halted. A halt stops every transfer and deletion until it clears.
enum GuardHalt {
    kHaltNone = 0,
    kHaltRootMissing,    // the sync folder does not exist (or is no folder)
    kHaltRootLost,       // the sync folder was deleted, moved or unmounted while watched
    kHaltMarkerMissing,  // the folder has no marker although it had one: not the synced folder
    kHaltMarkerForeign,  // the folder's marker names another sync
    kHaltNotAdopted,     // no marker yet and most synced files are missing from the folder
};

// The side on which held deletions would be carried out.
enum GuardSide {
    kSideLocal = 0,   // on the NAS (the files were deleted in the cloud)
    kSideRemote = 1,  // in the cloud (the files were deleted on the NAS)
};

struct GuardHeld {
    bool bHeld = false;
    int iCount = 0;     // files the deletion would remove, recent cycles' deletions included
    time_t tSince = 0;  // when the hold began
};

// What a front end asked for through the request file.
enum GuardDeletionChoice { kChoiceNone = 0, kChoiceCarry = 1, kChoiceRestore = 2 };
struct GuardRequest {
    GuardDeletionChoice eDeletions = kChoiceNone;
    time_t tDeletions = 0;  // when the choice was made
    bool bAdoptRoot = false;
    time_t tAdoptRoot = 0;
};

struct GuardState {
    GuardHalt eHalt = kHaltNone;
    time_t tHaltSince = 0;
    GuardHeld aHeld[2];
    bool bSignedOut = false;
    time_t tSignedOutSince = 0;
    size_t nSkippedLinks = 0;                  // distinct links reported since the last reset
    std::vector<std::string> vecSkippedLinks;  // the first ones of them (capped)
    size_t nSkippedNames = 0;                  // distinct names left out as not allowed
    std::vector<std::string> vecSkippedNames;  // the first ones of them (capped)
    size_t nCloudNames = 0;                    // cloud names left out by the last whole listing
    std::vector<std::string> vecCloudNames;    // the first ones of them (capped)
    unsigned long ulVersion = 0;               // changes whenever anything above changes
};

// A copy of the whole state.
GuardState Guard_Get();
// The state's ulVersion alone (no copy).
unsigned long Guard_Version();
bool Guard_IsHalted();
// A sentence for a halt reason (plain text, no markup).
const char *Guard_HaltText(GuardHalt eHalt);

// A halt keeps the time it began when only its reason changes.
void Guard_SetHalted(GuardHalt eHalt);
void Guard_ClearHalted();
// A hold keeps the time it began when only its count changes.
void Guard_SetHeld(GuardSide eSide, int iCount);
void Guard_ClearHeld(GuardSide eSide);
void Guard_SetSignedOut(bool bSignedOut);

// The one report of a symbolic link left out of the sync (pszPath relative to the sync root):
// one log line per link, however often it is met, until Guard_ResetSkippedLinks.
void Guard_ReportSkippedLink(const char *pszPath);
// The one report of an entry of the sync folder left out because its name holds a character
// that other NAS clients or the cloud cannot hold (IsNameNotAllowed). No log line: the
// listing's own line says it.
void Guard_ReportSkippedName(const char *pszPath);
// Forgets the links and names reported at pszPath and below it (they are gone or changed).
void Guard_ForgetSkipped(const char *pszPath);
// Cloud names the sync leaves out (no local form, or a character the NAS does not allow),
// collected during one whole listing of the container: Begin starts a collection, Report
// adds to it (nothing outside one), and Done(true) makes it the current set (Done(false): the
// listing failed and the set stays as it was).
void Guard_CloudNamesBegin();
void Guard_ReportCloudName(const char *pszPath);
void Guard_CloudNamesDone(bool bComplete);
// Forgets the links and names reported so far (a full index reports what is still there).
void Guard_ResetSkippedLinks();

// Requests: a later one of the same kind replaces an earlier one still waiting.
void Guard_PostRequest(const GuardRequest &req);
// The waiting requests, which are then gone.
GuardRequest Guard_TakeRequest();

// Deletions carried out on a side, for the hold's window over recent cycles.
void Guard_NoteDeletions(GuardSide eSide, int iFiles, time_t tNow);
// Files deleted on the side within the last lWindowSec seconds.
int Guard_RecentDeletions(GuardSide eSide, time_t tNow, long lWindowSec);
// Forgets the side's recent deletions (they were confirmed by the user).
void Guard_ForgetDeletions(GuardSide eSide);

#endif
