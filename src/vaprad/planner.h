// The change planner's passes, run by the main loop once per sync cycle in a fixed order,
// and the verification pass that settles paths differing on both sides. Main thread only.
#ifndef VAPRAD_PLANNER_H
#define VAPRAD_PLANNER_H

class FileSystemManager;

// Files changed on one side ("RemoteFiles" or "LocalFiles"): 0; -1 for another table name.
int FindModifiedFiles(const char *pszModifiedTable);
// Folders new on the first table's side, created on pFsm's side: 0, or -1 when the SELECT failed.
int FindNewFolders(const char *pszNewFolderTable, const char *pszAnotherTable,
                   const char *pszSyncTable, FileSystemManager *pFsm);
// Files new on the first table's side, copied to the other: 0, or -1 when the SELECT failed.
int FindNewFiles(const char *pszNewFileTable, const char *pszOtherTable);
// Folders deleted on the first table's side, deleted on pFSM's side: 0, or -1.
int FindDelFolders(const char *pszFolerDeletedTable, const char *pszAnothorTable,
                   const char *pszSyncTable, FileSystemManager *pFSM);
// Files deleted on the first table's side, deleted on pFSM's side: 0, or -1.
int FindDelFiles(const char *pszFileDeletedTable, const char *pszAnotherTable,
                 const char *pszSyncTable, FileSystemManager *pFSM);

// Queues a verification task per path whose sides differ with no usable sync record:
// 1 when tasks were queued, 0 otherwise.
int VerifyFiles();

#endif
