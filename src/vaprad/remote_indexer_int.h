// Seams of the remote indexer for its tests (not part of any program's interface).
#ifndef VAPRA_REMOTE_INDEXER_INT_H
#define VAPRA_REMOTE_INDEXER_INT_H

class VapraApiFSM;

// One indexing pass with the given manager (UpdateRemoteTable passes g_pVapraFSM).
int UpdateRemoteTableWith(VapraApiFSM *pFSM, const char *pszID, const char *pszDir, int ilevel,
                          const char *pszTableName);

// True once the daemon is stopping: RemoteTableUpdater returns at its next check (between
// pages, steps and pauses).
bool RemoteIndexer_StopRequested();

#endif
