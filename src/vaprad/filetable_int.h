// Seams of the sync database for its tests, and what its sources share (not part of the
// daemon's interface).
#ifndef VAPRA_FILETABLE_INT_H
#define VAPRA_FILETABLE_INT_H

#include "filetable.h"

// InsertSyncFileInfo on any two entries: the typed overloads forward here.
int InsertSyncEntries(FileInfo *pLocal, FileInfo *pRemote);

// Stores one "filter_extname" entry in the name filter table its asterisks select.
// 0; -1 when the row could not be written. Empty entries are skipped (0).
int InsertFilterEntry(const char *pszEntry);

// Finalizes the prepared insert statements (filetable.cpp) before the connection closes.
// Under the database mutex.
void FinalizeInsertStatements();

#endif
