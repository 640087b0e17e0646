// Task routines queued by the planner and the verification pass. Each takes a one-row
// TableList (made with TableList::Copy) that it owns and destroys, and returns null.
#ifndef VAPRAD_TASKS_H
#define VAPRAD_TASKS_H

class TableList;
class FileSystemManager;
struct SyncContext;

// Transfers, on TransferExecuter; each ends by setting g_bReSync (the context's flag).
void *UploadTask(void *pArg);
void *DownloadTask(void *pArg);
void *UpdateTask(void *pArg);
void *VerifyTask(void *pData);
// One digest check (CheckLocalDigests): columns path, the record's digest, the local row's
// MTIMENS, CTIMENS, INODE and SIZE.
void *DigestTask(void *pData);
// The bodies in a given context (sync_context.h): its concrete managers, status board and
// re-sync flag. The routines above run them in DaemonContext().
void *UploadTaskIn(const SyncContext &ctx, TableList *pRow);
void *DownloadTaskIn(const SyncContext &ctx, TableList *pRow);
void *UpdateTaskIn(const SyncContext &ctx, TableList *pRow);
void *VerifyTaskIn(const SyncContext &ctx, TableList *pRow);
void *DigestTaskIn(const SyncContext &ctx, TableList *pRow);

// Folder creation and deletions, on g_Executer. The bodies serve both sides; the deletions
// end by setting the context's re-sync flag.
void *CreateFolerTask(TableList *pTable, FileSystemManager *pFSM);
void *DelFolderTask(TableList *pTable, FileSystemManager *pFSM);
void *DeleteTask(TableList *pTable, FileSystemManager *pFSM);
// The bodies in a given context (sync_context.h): pFSM is ctx.pLocal or ctx.pRemote, and the
// side's table follows from which. The bodies above run them in DaemonContext(). A local
// folder is removed only by a LocalFSM, which alone can tell what below it changed.
void *CreateFolerTaskIn(const SyncContext &ctx, TableList *pTable, FileSystemManager *pFSM);
void *DelFolderTaskIn(const SyncContext &ctx, TableList *pTable, FileSystemManager *pFSM);
void *DeleteTaskIn(const SyncContext &ctx, TableList *pTable, FileSystemManager *pFSM);
void *LocalCreateFolerTask(void *pData);
void *RemoteCreateFolerTask(void *pData);
void *LocalDelFolderTask(void *pData);
void *RemoteDelFolderTask(void *pData);
void *LocalDeleteTask(void *pData);
void *RemoteDeleteTask(void *pData);

#endif
