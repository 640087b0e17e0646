// Seams of the remote indexer for its tests and for the daemon's orderly stop (not part of
// any program's interface).
#ifndef VAPRA_REMOTE_INDEXER_INT_H
#define VAPRA_REMOTE_INDEXER_INT_H

class VapraApiFSM;

// One indexing pass with the given manager (UpdateRemoteTable passes g_pVapraFSM).
int UpdateRemoteTableWith(VapraApiFSM *pFSM, const char *pszID, const char *pszDir, int ilevel,
                          const char *pszTableName);

// Asks RemoteTableUpdater to return at its next check (between pages, steps and pauses), so
// the daemon can join it before it destroys the managers the thread uses.
void RemoteIndexer_RequestStop();
bool RemoteIndexer_StopRequested();

#endif
