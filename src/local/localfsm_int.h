// Seams of the local file-system manager and its watcher for their tests (not part of the
// interface of the programs).
#ifndef VAPRA_LOCALFSM_INT_H
#define VAPRA_LOCALFSM_INT_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "localfsm.h"

// The clock (milliseconds since the epoch) that stamps events and ages them for the quiet
// period. Null restores the real clock. Set it before any watcher thread reads it.
typedef int64_t (*LocalClockFn)(void);
void LocalFSM_SetClock(LocalClockFn pfnNowMs);
int64_t LocalFSM_NowMs(void);

// The quiet period in milliseconds: IS_EVENT_TIME_UP seconds through Vapra_ScaledMs.
int64_t LocalFSM_QuietMs(void);

// Name (15 characters) of the recycle-bin service's abstract socket; null restores the
// default "HX_IPC_RECYBIND".
void LocalFSM_SetRecycleService(const char *pszName);

// Hands pszPhyPath to the recycle-bin service: 0 moved, -n when the service answered n,
// or the negated errno of the exchange (-1 when a receive failed without one).
int Recycle_Unlink(const char *pszPhyPath);

// Whether the share holding pszPhyPath keeps deleted files in its recycle bin.
bool IsRecycleBinEnabled(const char *pszPhyPath);

// Copies pszSource as pszName into the folder iDirFd as "cp -af" would (mode, owner where
// permitted, times; a link as a link; an existing entry of that name replaced), through a
// temporary file in that folder renamed into place. 0 or the negated errno.
int CopyIntoPlaceAt(const char *pszSource, int iDirFd, const char *pszName);
// The copy of CopyIntoPlaceAt without its last step: a complete, synced copy under a fresh
// temporary name in the folder iDirFd, whose name goes to strTemp. 0 or the negated errno.
int CopyToTempIn(const char *pszSource, int iDirFd, std::string &strTemp);

// Moves pszStaged (a finished file in the folder iStagedDirFd, on the destination's file
// system) to pszName in the folder iDirFd: see LocalFSM::PutFresh for pReplaces. A local
// version kept beside gets a conflict name in iDirFd, which goes to pstrKept. 0, -EEXIST or
// the negated errno; on failure both entries are as they were, except after -EIO, when the
// local version could be neither kept beside nor put back and stays at pszStaged.
int SwapIntoPlace(int iStagedDirFd, const char *pszStaged, int iDirFd, const char *pszName,
                  const FileIdentity *pReplaces, std::string *pstrKept);

// Prefix of the temporary files CopyIntoPlaceAt leaves only while it copies.
// What the manager's sources share (localfsm.cpp, local_entries.cpp).
namespace localfsm {
const size_t kPathMax = 4096;
// root + relative path into a buffer of kPathMax bytes; false when it does not fit (a cut
// path could name a different, existing entry).
bool JoinPath(char *pszOut, const char *pszRoot, const char *pszPath);
// The sync root for path operations beneath it: the descriptor or -errno.
int OpenRoot(const char *pszRoot);
}  // namespace localfsm

#define LOCAL_PUT_TEMP_PREFIX ".vapra_put."

#endif
