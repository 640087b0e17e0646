// The remote indexer: the thread that keeps RemoteFiles equal to the cloud container, and
// its indexing pass.
#ifndef VAPRA_REMOTE_INDEXER_H
#define VAPRA_REMOTE_INDEXER_H

// One indexing pass: lists pszID ("/" = the whole container) into the snapshot table
// "TmpTable<ilevel>" and merges it into pszTableName; index rows missing from the listing
// at every depth below pszDir are removed. 0, or the failing step's negative result (a
// failed listing leaves the index untouched). The daemon calls
// UpdateRemoteTable("/", "/", 0, "RemoteFiles").
int UpdateRemoteTable(const char *pszID, const char *pszDir, int ilevel, const char *pszTableName);

// Thread body: a pass now, again 20 s after a failure, and every 600 s after a success
// (both scaled by VAPRA_TIME_SCALE); sets bRemoteIndexed and g_bReSync after each success.
// Returns only when the daemon is stopping.
void *RemoteTableUpdater(void *pArg);

#endif
