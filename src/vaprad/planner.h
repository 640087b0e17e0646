// The change planner's passes, run by the main loop once per sync cycle in a fixed order,
// and the verification pass that settles paths differing on both sides. Main thread only.
#ifndef VAPRAD_PLANNER_H
#define VAPRAD_PLANNER_H

#include <string>

class FileSystemManager;
struct SyncContext;

// Files changed on one side ("RemoteFiles" or "LocalFiles"): 0; -1 for another table name.
int FindModifiedFiles(const char *pszModifiedTable);
// Folders new on the first table's side, created on pFsm's side: 0, or -1 when the SELECT failed.
int FindNewFolders(const char *pszNewFolderTable, const char *pszAnotherTable, const char *pszSyncTable,
                   FileSystemManager *pFsm);
// Files new on the first table's side, copied to the other: 0, or -1 when the SELECT failed.
int FindNewFiles(const char *pszNewFileTable, const char *pszOtherTable);
// Folders deleted on the first table's side, deleted on pFSM's side: 0, or -1.
int FindDelFolders(const char *pszFolerDeletedTable, const char *pszAnothorTable, const char *pszSyncTable,
                   FileSystemManager *pFSM);
// Files deleted on the first table's side, deleted on pFSM's side: 0, or -1.
int FindDelFiles(const char *pszFileDeletedTable, const char *pszAnotherTable, const char *pszSyncTable,
                 FileSystemManager *pFSM);

// Queues a verification task per path whose sides differ with no usable sync record:
// 1 when tasks were queued, 0 otherwise (also when every such path waits or is busy).
int VerifyFiles();

// Queues a digest check per local file whose identity differs from its sync record while its
// time and size do not; the cycle goes on meanwhile. The number queued.
int CheckLocalDigests();

// The same passes in a given context (sync_context.h): the functions above run them in
// DaemonContext(). The managers passed are compared with the context's to tell the sides apart.
int FindModifiedFilesIn(const SyncContext &ctx, const char *pszModifiedTable);
int FindNewFoldersIn(const SyncContext &ctx, const char *pszNewFolderTable, const char *pszAnotherTable,
                     const char *pszSyncTable, FileSystemManager *pFsm);
int FindNewFilesIn(const SyncContext &ctx, const char *pszNewFileTable, const char *pszOtherTable);
int FindDelFoldersIn(const SyncContext &ctx, const char *pszFolerDeletedTable, const char *pszAnothorTable,
                     const char *pszSyncTable, FileSystemManager *pFSM);
int FindDelFilesIn(const SyncContext &ctx, const char *pszFileDeletedTable, const char *pszAnotherTable,
                   const char *pszSyncTable, FileSystemManager *pFSM);
int VerifyFilesIn(const SyncContext &ctx);
int CheckLocalDigestsIn(const SyncContext &ctx);

// The five filter tables joined to the entries of alias x (ExtNameFilter F, FrontNameFilter
// FF, MiddleNameFilter FM, NameFilter N, ExtPathFilter P), and the condition that none of them
// matched: an entry the user's filters let through. Every statement that asks "is it synced
// at all" uses these two.
std::string FilterJoins(const char *x);
extern const char kNotFiltered[];

// Named conditions of the statements, over the aliases l (LocalFiles), r (RemoteFiles) and
// s (SyncFiles). LOCAL_DIGEST_CHANGED: the local file's content differs from the synced
// version although its whole-second time and size do not (a digest check found it: a
// same-size rewrite that kept its time). REMOTE_DIGEST_SAME: the cloud copy holds the synced
// version's content, whatever time it shows.
#define LOCAL_DIGEST_CHANGED "(l.DIGEST IS NOT NULL AND s.DIGEST IS NOT NULL AND l.DIGEST <> s.DIGEST)"
#define REMOTE_DIGEST_SAME "(r.DIGEST IS NOT NULL AND s.DIGEST IS NOT NULL AND r.DIGEST = s.DIGEST)"

#endif
