// Seams of the local indexer for its tests: the same work on a manager given as a parameter
// instead of the daemon's g_pLocalFSM.
#ifndef VAPRAD_LOCAL_INDEXER_INT_H
#define VAPRAD_LOCAL_INDEXER_INT_H

#include "local_indexer.h"

class LocalFSM;

int MointerLocalFilesIn(LocalFSM *pFSM, const char *pszID, const char *pszDir, int ilevel);
int UpdateLocalTableIn(LocalFSM *pFSM);

// One turn of the LocalTableUpdater loop on pFSM: a full index when *piLastResult is not 0 or
// the watcher is not ready, else one event batch when an event is due, else a wait of up to
// one second. *piSID is the status board slot of the thread (-1 for none).
void LocalIndexerStep(LocalFSM *pFSM, int *piSID, int *piLastResult);

#endif
