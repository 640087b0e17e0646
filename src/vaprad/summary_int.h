// Private seams of the summary: the pure rules it is made of (summary_rules.cpp), so that tests
// can check them without a running daemon.
#ifndef VAPRAD_SUMMARY_INT_H
#define VAPRAD_SUMMARY_INT_H

#include <stdint.h>
#include <time.h>

#include <string>
#include <vector>

#include "guard_state.h"

// What the state is decided from.
struct SummaryInputs {
    bool bLocalIndexed = false;
    bool bRemoteIndexed = false;
    bool bEventsWaiting = false;  // a local change waits out its quiet period
    int iActiveTasks = 0;         // tasks queued or running on either executer
    bool bListingFresh = false;   // the last cloud listing is younger than the re-list interval
    GuardHalt eHalt = kHaltNone;
    bool bSignedOut = false;
    bool bHeld = false;           // deletions held on either side
    bool bHasSyncRecords = true;  // SyncFiles holds a record (only asked while the root is missing)
};

// "in_sync", "syncing", "waiting_for_folder", "halted" or "held".
const char *Summary_StateOf(const SummaryInputs &in);
// The sentence of a halt for a person (what is wrong, what to do); "" for none.
const char *Summary_HaltSentence(GuardHalt eHalt, bool bSignedOut);

// Whether the cloud listing counts as current at llNowMs: the last whole listing ended less
// than the re-list interval (plus llGraceMs, the indexer's own pause granularity) ago, or the
// next one began on time and has not yet run a whole interval. *pllUntilMs gets the moment
// this answer changes by itself (0 when it does not).
bool Summary_ListingFresh(int64_t llNowMs, int64_t llLastDoneMs, bool bRunning, int64_t llRunStartMs,
                          int64_t llIntervalMs, int64_t llGraceMs, int64_t *pllUntilMs);

// Files and bytes done of the current run: a run begins when the state leaves "in_sync" and
// ends when it comes back (all four figures 0 then). What is still pending only ever adds to
// the total; what no longer is counts as done.
struct SummaryProgress {
    long long llFilesDone = 0, llFilesTotal = 0, llBytesDone = 0, llBytesTotal = 0;
    void Update(bool bInSync, long long llPendingFiles, long long llPendingBytes);
};

struct SummaryProblem {
    std::string strPath;
    std::string strSide;  // "nas" or "cloud": where the file that cannot be synced is
    std::string strKind;
    std::string strText;
    std::string strCopy;  // a conflict copy's path ("" for other kinds)
    time_t tSince = 0;
};

struct SummaryDoc {
    std::string strState;
    long long llFilesInSync = 0, llPendingUpload = 0, llPendingDownload = 0, llBytesPending = 0;
    time_t tLastInSync = 0;  // 0: null
    SummaryProgress progress;
    std::vector<SummaryProblem> vecProblems;
    long long llProblemsMore = 0;
    int aiHeld[2] = {-1, -1};   // per GuardSide: files held, -1 when that side holds nothing
    std::string strHaltReason;  // "": null
    time_t tUpdated = 0;
};

// The document's JSON text (UTF-8: bytes that are not are shown as U+FFFD). Problems that
// do not fit within iCapBytes are dropped from the end and counted in "problems_more".
std::string Summary_Text(const SummaryDoc &doc, size_t iCapBytes);
// Appends s as a JSON string (quotes included).
void Summary_AppendJsonString(std::string &strOut, const std::string &s);

// The kind and side of a path that keeps failing, from the reason its back-off recorded.
struct SummaryFailure {
    const char *pszKind;
    const char *pszSide;
    const char *pszText;
};
SummaryFailure Summary_FailureOf(const char *pszWhy);

#endif
