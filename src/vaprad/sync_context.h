// What the change planner, the verification pass and the tasks act on: the two sides'
// managers, the two executers, the statement runner of the sync database, the status board
// and the re-sync flag. The daemon's context names its globals (DaemonContext); a test builds
// one of its own: the planner's with in-memory managers, executers, board and flag of its
// own, a runner that records each statement and a task starter that records what the planner
// decided; the transfer tasks' with managers of its own on a real folder and the real
// storage, its own status board and flag.
//
// The transfer tasks (UploadTask, DownloadTask, UpdateTask, VerifyTask, DigestTask) use
// operations only the concrete managers have (checked uploads, conditional downloads, free
// space, temporary files), so the context names those too. The tasks still write the sync
// database through filetable.h on the daemon's connection, and note failures in backoff.h.
#ifndef VAPRAD_SYNC_CONTEXT_H
#define VAPRAD_SYNC_CONTEXT_H

#include <string>

class Executer;
class FileSystemManager;
class LocalFSM;
class StatusManagement;
class TableList;
class VapraApiFSM;
class WakeFlag;

// The kinds of task the planner and the verification pass hand out.
enum class SyncTaskKind {
    Upload,        // UploadTask
    Download,      // DownloadTask
    Update,        // UpdateTask
    Verify,        // VerifyTask
    Digest,        // DigestTask
    CreateFolder,  // LocalCreateFolerTask / RemoteCreateFolerTask
    DeleteFolder,  // LocalDelFolderTask / RemoteDelFolderTask
    DeleteFile,    // LocalDeleteTask / RemoteDeleteTask
};

struct SyncContext {
    FileSystemManager *pLocal = nullptr;   // the NAS side
    FileSystemManager *pRemote = nullptr;  // the cloud side
    Executer *pTasks = nullptr;            // folder creation and deletions
    Executer *pTransfers = nullptr;        // transfers, verifications and digest checks
    // Runs one finished statement (its text is used as it stands): 0, or -1 on an SQL error;
    // the rows when ppRows is given, as SendQuery hands them back.
    int (*pfnQuery)(TableList **ppRows, const char *pszSql) = nullptr;
    // Starts one task on pExec named pszName; it owns pRow. pSide is the side it acts on
    // (pLocal or pRemote; null for the transfer kinds, which act on both).
    void (*pfnStart)(const SyncContext &ctx, Executer *pExec, const char *pszName, SyncTaskKind eKind,
                     FileSystemManager *pSide, TableList *pRow) = nullptr;
    // The tasks': the two sides as their concrete managers (the same objects as pLocal and
    // pRemote; null where no transfer runs, as in the planner's test).
    LocalFSM *pLocalFSM = nullptr;
    VapraApiFSM *pCloudFSM = nullptr;
    // The board the passes' rows and the tasks' progress and error rows go to, and the flag
    // every task sets when it ends and a pass sets when it hands out a transfer.
    StatusManagement *pStatus = nullptr;
    WakeFlag *pReSync = nullptr;
};

// The daemon's context: g_pLocalFSM, g_pVapraFSM, g_Executer, TransferExecuter, SendQuery on
// the daemon's connection, StartDaemonTask, g_StatusM and g_bReSync. Read at each call, since
// the managers are made during start-up.
SyncContext DaemonContext();

// Queues the routine of vaprad_tasks.h for eKind (the Local or Remote one by pSide, against
// ctx.pLocal) with AddTask. Those routines act in DaemonContext().
void StartDaemonTask(const SyncContext &ctx, Executer *pExec, const char *pszName, SyncTaskKind eKind,
                     FileSystemManager *pSide, TableList *pRow);

// Runs the routine of vaprad_tasks.h for eKind in ctx on this thread (its ...In form; the
// Local or Remote one by pSide, as StartDaemonTask picks it); it owns pRow. A test's task
// starter may carry out what a pass decides in place.
void RunSyncTask(const SyncContext &ctx, SyncTaskKind eKind, FileSystemManager *pSide, TableList *pRow);

// A statement's text made with sqlite3_mprintf (so "%q" quotes as everywhere else); empty
// when out of memory.
std::string SqlText(const char *pszFmt, ...);

// "SELECT COUNT(*) " followed by pszTail, through ctx.pfnQuery: the count, or -1 (logged as
// GetResultNumber does).
int CountRows(const SyncContext &ctx, const char *pszTail);

#endif
