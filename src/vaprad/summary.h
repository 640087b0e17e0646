// The daemon's summary: "am I in sync, and if not, why?" as one JSON document, served whole
// on $HOME/.vapra/summary_socket to each client that connects (see docs/HACKING.md for its
// members). The document is prepared by its own thread when something it shows may have
// changed, never on a timer of its own; serving it copies the last prepared text.
//
// Every Summary_* call that reports something is cheap and may come from any thread with
// any lock held: it only takes the summary's own leaf mutexes and wakes the builder.
#ifndef VAPRAD_SUMMARY_H
#define VAPRAD_SUMMARY_H

#include <time.h>

#include <string>

// The most a document may take; problems beyond what fits are only counted.
const size_t kSummaryMaxBytes = 256 * 1024;
// Problems listed by name; the rest are counted in "problems_more".
const size_t kSummaryMaxProblems = 1000;

/* ---------------------------------------------------------------- threads */

// Prepares the document whenever it is woken (Summary_Touch), at most every so often while
// changes keep coming. Never returns.
void *Summary_Builder(void *);
// Serves the last prepared document on $HOME/.vapra/summary_socket: each client gets it
// whole and the connection is closed; nothing is read from a client. Returns only when the
// socket cannot be set up or accept fails.
void *Summary_Repeater(void *);

/* ---------------------------------------------------------------- what the daemon reports */

// Something the document shows may have changed: the builder looks again.
void Summary_Touch();
// The main thread's look at what no one reports (guards, the local event queue, the index
// flags), once per turn of its waits: wakes the builder only when one of them changed.
void Summary_Tick();
// The directions and the size limit in bytes (0: none) of this run (main thread, once the
// settings are loaded).
void Summary_SetSettings(bool bUpload, bool bDownload, long long llSizeLimit);
// The remote indexer began a whole listing of the container, and finished one.
void Summary_ListingBegin();
void Summary_ListingDone();
// The sync database is open: the summary's table is made and its kept figures read.
void Summary_DatabaseOpen();

// A transfer of pszPath found no space: in the cloud (bCloudFull) or on the NAS.
void Summary_NoteNoSpace(const char *pszPath, bool bCloudFull);
// A local file was moved aside under pszCopy (both relative to the sync root) because the
// cloud held another version of pszPath.
void Summary_NoteConflictCopy(const char *pszPath, const char *pszCopy);
// The path relative to the sync root of a copy kept beside pszPath, from the copy's physical
// path (the copy lies in the same folder).
std::string Summary_RelativeCopy(const char *pszPath, const char *pszCopyPhy);
// pszPath was settled: what the transfers reported about it no longer holds.
void Summary_PathSettled(const char *pszPath);

#endif
