// The change planner: five passes that turn the three tables of the sync database into
// tasks. Each pass counts, then selects at most 512 paths (the file-deletion pass takes every
// path), and queues one task per path with a one-row copy of its result row. Transfer passes
// return while their tasks run; folder and delete passes wait for their tasks so that the next
// pass sees their table changes.
//
// A file differs from another row of its path when its MTIME or its SIZE differs: a content
// change within the same second still counts, so no such path is ever taken as unchanged. A
// local change that kept both time and size is found by the digest check and named
// LOCAL_DIGEST_CHANGED (planner.h) in the modified-file and new-file passes.
//
// Paths that wait after failures (backoff.h) are left out of the transfer passes, so that
// they never take the place of others in a pass's 512.
// Runs on the main thread only. Each pass has an inner form that takes the sync context (the
// managers, executers and statement runner it acts with, sync_context.h); the specified
// functions run it in the daemon's context, where every statement goes through SendQuery.
#include "planner.h"

#include <memory>
#include <string>

#include "backoff.h"
#include "filetable.h"
#include "localfsm.h"
#include "vapra_fsm.h"
#include "vapra_util.h"
#include "vaprad.h"
#include "vaprad_tasks.h"
#include "sync_context.h"

namespace {

const int kMaxPathsPerPass = 512;

// The five filter tables, in the order the statements join them.
const char *const kExt = "ExtNameFilter";
const char *const kFront = "FrontNameFilter";
const char *const kMiddle = "MiddleNameFilter";
const char *const kName = "NameFilter";
const char *const kPath = "ExtPathFilter";
const char *const kNameFilterSelect = "SELECT NAME FROM NameFilter";

bool IsLocalManager(const SyncContext &ctx, FileSystemManager *pFsm)
{
    return pFsm != nullptr && pFsm == ctx.pLocal;
}

bool IsRemoteManager(const SyncContext &ctx, FileSystemManager *pFsm)
{
    return pFsm != nullptr && pFsm == ctx.pRemote;
}

void QueueTransfer(const SyncContext &ctx, const char *pszName, SyncTaskKind eKind, TableList *pRow)
{
    g_bReSync = true;
    DIAG_LOG("Set g_bReSync true\n");
    ctx.pfnStart(ctx, ctx.pTransfers, pszName, eKind, nullptr, pRow->Copy());
}

// Runs a finished SELECT through the context: its result (0 or -1) and the rows.
int Select(const SyncContext &ctx, std::unique_ptr<TableList> &apRows, const std::string &strSql)
{
    TableList *pRaw = nullptr;
    int iRet = ctx.pfnQuery(&pRaw, strSql.c_str());
    apRows.reset(pRaw);
    return iRet;
}

}  // namespace

int FindModifiedFiles(const char *pszModifiedTable)
{
    return FindModifiedFilesIn(DaemonContext(), pszModifiedTable);
}

int FindModifiedFilesIn(const SyncContext &ctx, const char *pszModifiedTable)
{
    const char *pszAlias = nullptr;
    if (pszModifiedTable && strcmp(pszModifiedTable, "LocalFiles") == 0)
        pszAlias = "l";
    else if (pszModifiedTable && strcmp(pszModifiedTable, "RemoteFiles") == 0)
        pszAlias = "r";
    if (!pszAlias) {
        DIAG_LOG("Table name error.\n");
        return -1;
    }
    long long llLimit = g_iFileSizeLimit;
    // The local side also counts as changed under the named condition, with equal rows.
    const char *pszDigestChanged = strcmp(pszAlias, "l") == 0 ? LOCAL_DIGEST_CHANGED : "0";
    std::string strNotWaiting = BackoffNotWaiting("l.PATH");

    int iCount = CountRows(ctx, SqlText(
        "FROM %s l,%s r ,%s s LEFT JOIN %s F ON l.NAME LIKE '%%' || F.NAME LEFT JOIN %s FF ON l.NAME LIKE FF.NAME || '%%' LEFT JOIN %s FM ON l.NAME LIKE '%%' || FM.NAME || '%%' LEFT JOIN %s N ON l.NAME = N.NAME LEFT JOIN %s P ON l.PATH LIKE P.PATH || '/%%' WHERE (l.SIZE < %lld OR %lld = 0) AND P.PATH is NULL AND F.NAME is NULL AND N.NAME is NULL AND FF.NAME is NULL AND FM.NAME is NULL AND l.PATH = s.PATH AND l.PATH = r.PATH and r.isFolder = 0 AND l.isFolder = 0 AND s.isFolder = 0 AND (((l.MTIME <> r.MTIME or l.SIZE <> r.SIZE) AND (%s.MTIME <> s.MTIME or %s.SIZE <> s.SIZE)) OR %s) AND %s;",
        "LocalFiles", "RemoteFiles", "SyncFiles", kExt, kFront, kMiddle, kName, kPath, llLimit,
        llLimit, pszAlias, pszAlias, pszDigestChanged, strNotWaiting.c_str()).c_str());
    DIAG_LOG("Unsyncfiles %d\n", iCount);
    if (iCount <= 0)
        return 0;
    if (iCount > kMaxPathsPerPass)
        g_bReIndex = true;

    std::unique_ptr<TableList> apResult;
    // Columns 9 on: the synced version's digest, the remote row's, a local digest found
    // changed, and the local identity the record was made with (UpdateTask decides by them).
    Select(ctx, apResult, SqlText(
              "SELECT l.id, r.id, l.MTIME, r.MTIME, l.PATH, l.size, r.size, s.MTIME,s.size, s.DIGEST, r.DIGEST, l.DIGEST, s.MTIMENS, s.CTIMENS, s.INODE FROM %s l,%s r ,%s s LEFT JOIN %s F ON l.NAME LIKE '%%' || F.NAME LEFT JOIN %s FF ON l.NAME LIKE FF.NAME || '%%' LEFT JOIN %s FM ON l.NAME LIKE '%%' || FM.NAME || '%%' LEFT JOIN %s N ON l.NAME = N.NAME LEFT JOIN %s P ON l.PATH LIKE P.PATH || '/%%' WHERE (l.SIZE < %lld OR %lld = 0) AND P.PATH is NULL AND F.NAME is NULL AND N.NAME is NULL AND FF.NAME is NULL AND FM.NAME is NULL AND l.PATH = s.PATH AND l.PATH = r.PATH and r.isFolder = 0 AND l.isFolder = 0 AND s.isFolder = 0 AND (((l.MTIME <> r.MTIME or l.SIZE <> r.SIZE) AND (%s.MTIME <> s.MTIME or %s.SIZE <> s.SIZE)) OR %s) AND %s LIMIT %d;",
              "LocalFiles", "RemoteFiles", "SyncFiles", kExt, kFront, kMiddle, kName, kPath,
              llLimit, llLimit, pszAlias, pszAlias, pszDigestChanged, strNotWaiting.c_str(),
              kMaxPathsPerPass));
    for (TableList *pRow = apResult.get(); pRow; pRow = pRow->pNext) {
        const char *pszLocalID = pRow->GetValue(0);
        if (!pszLocalID)
            continue;
        if (ctx.pTransfers->IsTaskRunning(pszLocalID))
            continue;
        QueueTransfer(ctx, pszLocalID, SyncTaskKind::Update, pRow);
    }
    return 0;
}

int FindNewFiles(const char *pszNewFileTable, const char *pszOtherTable)
{
    return FindNewFilesIn(DaemonContext(), pszNewFileTable, pszOtherTable);
}

int FindNewFilesIn(const SyncContext &ctx, const char *pszNewFileTable, const char *pszOtherTable)
{
    long long llLimit = g_iFileSizeLimit;
    // A file whose content differs from its record is new to the side where it was deleted,
    // even when its time and size kept the recorded values.
    std::string strNotWaiting = BackoffNotWaiting("a.PATH");
    const char *pszDigestChanged = "(a.DIGEST IS NOT NULL AND c.DIGEST IS NOT NULL AND a.DIGEST <> c.DIGEST)";
    int iCount = CountRows(ctx, SqlText(
        "FROM %q a LEFT JOIN %q b on a.path = b.path AND a.isfolder = b.isfolder LEFT JOIN %q c  on a.path = c.path AND a.isfolder = c.isfolder LEFT JOIN %s F ON a.NAME LIKE '%%' || F.NAME LEFT JOIN %s FF ON a.NAME LIKE FF.NAME || '%%' LEFT JOIN %s FM ON a.NAME LIKE '%%' || FM.NAME || '%%' LEFT JOIN %s N ON a.NAME = N.NAME LEFT JOIN %s P ON a.PATH LIKE P.PATH || '/%%' WHERE (a.SIZE < %lld OR %lld = 0) AND a.isfolder =0 AND F.NAME is NULL AND FF.NAME is NULL AND FM.NAME is NULL AND N.NAME is NULL AND P.PATH is NULL AND b.path is NULL AND (c.path is NULL or a.MTIME <> c.MTIME or a.SIZE <> c.SIZE or %s) AND NOT a.NAME IN (%s) AND %s;",
        pszNewFileTable, pszOtherTable, "SyncFiles", kExt, kFront, kMiddle, kName, kPath, llLimit,
        llLimit, pszDigestChanged, kNameFilterSelect, strNotWaiting.c_str()).c_str());
    DIAG_LOG("Local New Files: %d\n", iCount);
    if (iCount <= 0)
        return 0;
    if (iCount > kMaxPathsPerPass)
        g_bReIndex = true;

    std::unique_ptr<TableList> apResult;
    int iRet = Select(ctx, apResult, SqlText(
        "SELECT a.ID, a.path, a.size FROM %q a LEFT JOIN %q b on a.path = b.path and a.isfolder = b.isfolder LEFT JOIN %q c  on a.path = c.path and a.isfolder = c.isfolder LEFT JOIN %s F ON a.NAME LIKE '%%' || F.NAME LEFT JOIN %s FF ON a.NAME LIKE FF.NAME || '%%' LEFT JOIN %s FM ON a.NAME LIKE '%%' || FM.NAME || '%%' LEFT JOIN %s N ON a.NAME = N.NAME LEFT JOIN %s P ON a.PATH LIKE P.PATH || '/%%' WHERE (a.SIZE < %lld OR %lld = 0) AND a.isfolder =0 AND F.NAME is NULL AND FF.NAME is NULL AND FM.NAME is NULL AND N.NAME is NULL AND P.PATH is NULL and b.path is NULL and (c.path is NULL or a.MTIME <> c.MTIME or a.SIZE <> c.SIZE or %s) AND NOT a.NAME IN (%s) AND %s LIMIT %d OFFSET %d;",
        pszNewFileTable, pszOtherTable, "SyncFiles", kExt, kFront, kMiddle, kName, kPath, llLimit,
        llLimit, pszDigestChanged, kNameFilterSelect, strNotWaiting.c_str(), kMaxPathsPerPass, 0));
    if (!apResult)
        return iRet;
    bool bUpload = strcmp(pszNewFileTable, "LocalFiles") == 0;
    for (TableList *pRow = apResult.get(); pRow; pRow = pRow->pNext) {
        const char *pszPath = pRow->GetValue(1);
        if (!pszPath)
            continue;
        if (ctx.pTransfers->IsTaskRunning(pszPath))
            continue;
        QueueTransfer(ctx, pszPath, bUpload ? SyncTaskKind::Upload : SyncTaskKind::Download, pRow);
    }
    return 0;
}

int FindNewFolders(const char *pszNewFolderTable, const char *pszAnotherTable,
                   const char *pszSyncTable, FileSystemManager *pFsm)
{
    return FindNewFoldersIn(DaemonContext(), pszNewFolderTable, pszAnotherTable, pszSyncTable, pFsm);
}

int FindNewFoldersIn(const SyncContext &ctx, const char *pszNewFolderTable, const char *pszAnotherTable,
                     const char *pszSyncTable, FileSystemManager *pFsm)
{
    int iSlot = -1;
    int iRet = 0;
    std::unique_ptr<TableList> apResult;
    int iCount = CountRows(ctx, SqlText(
        "FROM %s a LEFT JOIN %s b on a.path = b.path and a.isfolder = b.isfolder LEFT JOIN %s c on a.path = c.path and a.isfolder = c.isfolder LEFT JOIN %s P ON a.PATH LIKE P.PATH || '/%%' WHERE P.PATH is NULL AND a.isfolder =1 and b.path is NULL and c.path is NULL ORDER BY a.path;",
        pszNewFolderTable, pszAnotherTable, pszSyncTable, kPath).c_str());
    DIAG_LOG("New Folders %d\n", iCount);
    if (iCount > 0) {
        if (iCount > kMaxPathsPerPass)
            g_bReIndex = true;
        g_StatusM.Add(&iSlot, StatusManagement::Top, "Creating New Folders: %d", iCount);
        iRet = Select(ctx, apResult, SqlText(
            "SELECT a.path FROM %s a LEFT JOIN %s b on a.path = b.path and a.isfolder = b.isfolder LEFT JOIN %s c on a.path = c.path and a.isfolder = c.isfolder LEFT JOIN %s P ON a.PATH LIKE P.PATH || '/%%' WHERE P.PATH is NULL AND a.isfolder =1 and b.path is NULL and c.path is NULL ORDER BY a.path ASC LIMIT %d OFFSET %d;",
            pszNewFolderTable, pszAnotherTable, pszSyncTable, kPath, kMaxPathsPerPass, 0));
        int iQueued = 0;
        FileSystemManager *pSide = IsLocalManager(ctx, pFsm) ? ctx.pLocal : ctx.pRemote;
        // The list runs in descending path order: deeper folders before their parents.
        for (TableList *pRow = apResult.get(); pRow; pRow = pRow->pNext) {
            ctx.pfnStart(ctx, ctx.pTasks, "", SyncTaskKind::CreateFolder, pSide, pRow->Copy());
            ++iQueued;
            g_StatusM.Add(&iSlot, StatusManagement::Top, "Creating New Folders: %d/%d", iQueued,
                          iCount);
        }
    }
    ctx.pTasks->JoinAll();
    g_StatusM.Remove(&iSlot);
    return iRet;
}

int FindDelFolders(const char *pszFolerDeletedTable, const char *pszAnothorTable,
                   const char *pszSyncTable, FileSystemManager *pFSM)
{
    return FindDelFoldersIn(DaemonContext(), pszFolerDeletedTable, pszAnothorTable, pszSyncTable, pFSM);
}

int FindDelFoldersIn(const SyncContext &ctx, const char *pszFolerDeletedTable, const char *pszAnothorTable,
                     const char *pszSyncTable, FileSystemManager *pFSM)
{
    int iSlot = -1;
    int iQueueSlot = -1;
    int iRet = 0;
    std::unique_ptr<TableList> apResult;
    int iCount = CountRows(ctx, SqlText(
        "FROM %s a LEFT JOIN %s b on a.path = b.path and a.isfolder = b.isfolder LEFT JOIN %s c on a.path = c.path and a.isfolder = c.isfolder LEFT JOIN %s P ON a.PATH LIKE P.PATH || '/%%' WHERE P.PATH is NULL AND a.isfolder = 1 and b.path is NULL and Not c.path is NULL ;",
        pszAnothorTable, pszFolerDeletedTable, pszSyncTable, kPath).c_str());
    DIAG_LOG("Deleting total %d folders\n", iCount);
    if (iCount > 0) {
        if (iCount > kMaxPathsPerPass)
            g_bReIndex = true;
        g_StatusM.Add(&iSlot, StatusManagement::Top, "Deleting Folder: %d", iCount);
        if (Select(ctx, apResult, SqlText(
                "SELECT a.id, a.path, c.MTIME, a.parent FROM %s a LEFT JOIN %s b on a.path = b.path and a.isfolder = b.isfolder LEFT JOIN %s c on a.path = c.path and a.isfolder = c.isfolder LEFT JOIN %s P ON a.PATH LIKE P.PATH || '/%%' WHERE P.PATH is NULL AND a.isfolder = 1 and b.path is NULL and Not c.path is NULL LIMIT %d;",
                pszAnothorTable, pszFolerDeletedTable, pszSyncTable, kPath, kMaxPathsPerPass)) != 0) {
            iRet = -1;
        } else {
            int k = 0;
            for (TableList *pRow = apResult.get(); pRow; pRow = pRow->pNext) {
                ++k;
                if (IsRemoteManager(ctx, pFSM) || IsLocalManager(ctx, pFSM))
                    ctx.pfnStart(ctx, ctx.pTasks, "", SyncTaskKind::DeleteFolder, pFSM, pRow->Copy());
                g_StatusM.Add(&iQueueSlot, StatusManagement::Bottom, "%d Folder are Queuing",
                              iCount - k);
                g_StatusM.Add(&iSlot, StatusManagement::Top, "Deleting Folder: %d/%d", k,
                              iCount - k);
            }
        }
    }
    g_StatusM.Remove(&iQueueSlot);
    ctx.pTasks->JoinAll();
    g_StatusM.Remove(&iSlot);
    return iRet;
}

int FindDelFiles(const char *pszFileDeletedTable, const char *pszAnotherTable,
                 const char *pszSyncTable, FileSystemManager *pFSM)
{
    return FindDelFilesIn(DaemonContext(), pszFileDeletedTable, pszAnotherTable, pszSyncTable, pFSM);
}

int FindDelFilesIn(const SyncContext &ctx, const char *pszFileDeletedTable, const char *pszAnotherTable,
                   const char *pszSyncTable, FileSystemManager *pFSM)
{
    int iSlot = -1;
    int iRet = 0;
    std::unique_ptr<TableList> apResult;
    int iCount = CountRows(ctx, SqlText(
        "FROM %s a LEFT JOIN %s b on a.path = b.path and a.isfolder = b.isfolder LEFT JOIN %s c on a.path = c.path and a.isfolder = c.isfolder and a.MTIME = c.MTIME and a.SIZE = c.SIZE and (a.DIGEST IS NULL OR c.DIGEST IS NULL OR a.DIGEST = c.DIGEST) LEFT JOIN %s F ON a.NAME LIKE '%%' || F.NAME LEFT JOIN %s FF ON a.NAME LIKE FF.NAME || '%%' LEFT JOIN %s FM ON a.NAME LIKE '%%' || FM.NAME || '%%' LEFT JOIN %s N ON a.NAME = N.NAME LEFT JOIN %s P ON a.PATH LIKE P.PATH || '/%%' WHERE P.PATH is NULL AND F.NAME is NULL AND N.NAME is NULL AND FF.NAME is NULL AND FM.NAME is NULL AND a.isfolder = 0 and b.path is NULL and Not c.path is NULL AND NOT a.NAME IN (%s);",
        pszAnotherTable, pszFileDeletedTable, pszSyncTable, kExt, kFront, kMiddle, kName, kPath,
        kNameFilterSelect).c_str());
    DIAG_LOG("Deleting total %d files\n", iCount);
    if (iCount > 0) {
        if (iCount > kMaxPathsPerPass)
            g_bReIndex = true;
        g_StatusM.Add(&iSlot, StatusManagement::Top, "Deleting Files: %d", iCount);
        // No LIMIT: every deletion found is carried out in this pass. The record's size and
        // local identity ride along (columns 4 to 7) so the task's re-check sees a content
        // change within the recorded second.
        if (Select(ctx, apResult, SqlText(
                "SELECT a.id, a.path, c.MTIME, a.parent, c.SIZE, c.MTIMENS, c.CTIMENS, c.INODE FROM %s a LEFT JOIN %s b on a.path = b.path and a.isfolder = b.isfolder LEFT JOIN %s c on a.path = c.path and a.isfolder = c.isfolder and a.MTIME = c.MTIME and a.SIZE = c.SIZE and (a.DIGEST IS NULL OR c.DIGEST IS NULL OR a.DIGEST = c.DIGEST) LEFT JOIN %s F ON a.NAME LIKE '%%' || F.NAME LEFT JOIN %s FF ON a.NAME LIKE FF.NAME || '%%' LEFT JOIN %s FM ON a.NAME LIKE '%%' || FM.NAME || '%%' LEFT JOIN %s N ON a.NAME = N.NAME LEFT JOIN %s P ON a.PATH LIKE P.PATH || '/%%' WHERE P.PATH is NULL AND F.NAME is NULL AND N.NAME is NULL AND FF.NAME is NULL AND FM.NAME is NULL AND a.isfolder = 0 and b.path is NULL and Not c.path is NULL AND NOT a.NAME IN (%s);",
                pszAnotherTable, pszFileDeletedTable, pszSyncTable, kExt, kFront, kMiddle, kName,
                kPath, kNameFilterSelect)) != 0) {
            iRet = -1;
        } else {
            int k = 0;
            for (TableList *pRow = apResult.get(); pRow; pRow = pRow->pNext) {
                ++k;
                const char *pszID = pRow->GetValue(0);
                // A transfer or digest check of the path is still at work: the next cycle
                // decides with what it finds.
                if (pszID && ctx.pTransfers->IsTaskRunning(pszID))
                    continue;
                if (IsRemoteManager(ctx, pFSM)) {
                    DIAG_LOG("Delete Remote Files %s %s\n", pszID ? pszID : "", pszAnotherTable);
                    ctx.pfnStart(ctx, ctx.pTasks, "", SyncTaskKind::DeleteFile, ctx.pRemote, pRow->Copy());
                } else {
                    DIAG_LOG("Delete Local Files %s %s\n", pszID ? pszID : "", pszAnotherTable);
                    ctx.pfnStart(ctx, ctx.pTasks, "", SyncTaskKind::DeleteFile, ctx.pLocal, pRow->Copy());
                }
                g_StatusM.Add(&iSlot, StatusManagement::Top, "Deleting Files: %d/%d", k, iCount);
            }
        }
    }
    ctx.pTasks->JoinAll();
    g_StatusM.Remove(&iSlot);
    return iRet;
}
