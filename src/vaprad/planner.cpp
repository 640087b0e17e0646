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
// managers, executers, statement runner, status board and re-sync flag it acts with,
// sync_context.h); the specified functions run it in the daemon's context, where every
// statement goes through SendQuery, rows go to g_StatusM and the flag is g_bReSync.
#include "planner.h"

#include <memory>
#include <string>

#include "backoff.h"
#include "filetable.h"
#include "localfsm.h"
#include "sync_context.h"
#include "vapra_fsm.h"
#include "vapra_util.h"
#include "vaprad.h"
#include "vaprad_tasks.h"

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
    *ctx.pReSync = true;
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

/* ---------------------------------------------------------------- the statements' parts */
// Each part is finished text (table names are program constants, numbers are written here),
// put together by the passes and run as it stands. A pass's count and its selection share one
// body: the count is "SELECT COUNT(*) " and the body, the selection its columns and the body.

// The filter tables joined to the entries of alias x. An entry is left out (kNotFiltered)
// when its name ends with an ExtNameFilter value (F), begins with a FrontNameFilter value
// (FF), contains a MiddleNameFilter value (FM) or is a NameFilter value (N), or when it lies
// below an ExtPathFilter folder (P). The folder passes join only P.
std::string PathFilterJoin(const char *x)
{
    return std::string("LEFT JOIN ") + kPath + " P ON " + x + ".PATH LIKE P.PATH || '/%'";
}

}  // namespace

std::string FilterJoins(const char *x)
{
    std::string str = std::string("LEFT JOIN ") + kExt + " F ON " + x + ".NAME LIKE '%' || F.NAME ";
    str += std::string("LEFT JOIN ") + kFront + " FF ON " + x + ".NAME LIKE FF.NAME || '%' ";
    str += std::string("LEFT JOIN ") + kMiddle + " FM ON " + x + ".NAME LIKE '%' || FM.NAME || '%' ";
    str += std::string("LEFT JOIN ") + kName + " N ON " + x + ".NAME = N.NAME ";
    return str + PathFilterJoin(x);
}

const char kNotFiltered[] =
    "P.PATH is NULL AND F.NAME is NULL AND N.NAME is NULL AND FF.NAME is NULL AND FM.NAME is NULL";

namespace {

// No joined filter matched (kNotFiltered, planner.h). The new-file pass has always tested the
// five in another order.
const char kNotFilteredNew[] =
    "F.NAME is NULL AND FF.NAME is NULL AND FM.NAME is NULL AND N.NAME is NULL AND P.PATH is NULL";

// The new-file and delete passes also leave out names equal to a NameFilter value.
std::string NotNamed() { return std::string("NOT a.NAME IN (") + kNameFilterSelect + ")"; }

// The file of alias x is below g_iFileSizeLimit, or there is no limit.
std::string BelowSizeLimit(const char *x)
{
    std::string strLimit = std::to_string(static_cast<long long>(g_iFileSizeLimit));
    return std::string("(") + x + ".SIZE < " + strLimit + " OR " + strLimit + " = 0)";
}

// The rows a of one table with the rows b of another and c of the sync table that have the
// same path and kind. The new-file pass writes its connectors in capitals in its count and in
// lower case in its selection (pszAnd), and puts two blanks before c's "on" (pszCOn); both are
// kept so that its statements stay the texts they have been.
std::string SidesJoin(const std::string &strA, const std::string &strB, const char *pszC,
                      const char *pszAnd = "and", const char *pszCOn = " on")
{
    return "FROM " + strA + " a LEFT JOIN " + strB + " b on a.path = b.path " + pszAnd +
           " a.isfolder = b.isfolder LEFT JOIN " + pszC + " c" + pszCOn + " a.path = c.path " + pszAnd +
           " a.isfolder = c.isfolder";
}

std::string Limit() { return " LIMIT " + std::to_string(kMaxPathsPerPass); }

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
    // The local side also counts as changed under the named condition, with equal rows.
    const char *pszDigestChanged = strcmp(pszAlias, "l") == 0 ? LOCAL_DIGEST_CHANGED : "0";
    const std::string x(pszAlias);
    const std::string strBody =
        "FROM LocalFiles l,RemoteFiles r ,SyncFiles s " + FilterJoins("l") + " WHERE " + BelowSizeLimit("l") +
        " AND " + kNotFiltered +
        " AND l.PATH = s.PATH AND l.PATH = r.PATH and r.isFolder = 0 AND l.isFolder = 0 AND s.isFolder = 0 AND "
        "(((l.MTIME <> r.MTIME or l.SIZE <> r.SIZE) AND (" +
        x + ".MTIME <> s.MTIME or " + x + ".SIZE <> s.SIZE)) OR " + pszDigestChanged + ") AND " +
        BackoffNotWaiting("l.PATH");

    int iCount = CountRows(ctx, (strBody + ";").c_str());
    DIAG_LOG("Unsyncfiles %d\n", iCount);
    if (iCount <= 0)
        return 0;
    if (iCount > kMaxPathsPerPass)
        g_bReIndex = true;

    std::unique_ptr<TableList> apResult;
    // Columns 9 on: the synced version's digest, the remote row's, a local digest found
    // changed, and the local identity the record was made with (UpdateTask decides by them).
    Select(ctx, apResult,
           "SELECT l.id, r.id, l.MTIME, r.MTIME, l.PATH, l.size, r.size, s.MTIME,s.size, s.DIGEST, r.DIGEST, "
           "l.DIGEST, s.MTIMENS, s.CTIMENS, s.INODE " +
               strBody + Limit() + ";");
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
    // A file whose content differs from its record is new to the side where it was deleted,
    // even when its time and size kept the recorded values.
    const std::string strNew = SqlText("%q", pszNewFileTable), strOther = SqlText("%q", pszOtherTable);
    auto Body = [&](const char *pszAnd) {
        return SidesJoin(strNew, strOther, "SyncFiles", pszAnd, "  on") + " " + FilterJoins("a") + " WHERE " +
               BelowSizeLimit("a") + " AND a.isfolder =0 AND " + kNotFilteredNew + " " + pszAnd +
               " b.path is NULL " + pszAnd +
               " (c.path is NULL or a.MTIME <> c.MTIME or a.SIZE <> c.SIZE or "
               "(a.DIGEST IS NOT NULL AND c.DIGEST IS NOT NULL AND a.DIGEST <> c.DIGEST)) AND " +
               NotNamed() + " AND " + BackoffNotWaiting("a.PATH");
    };
    int iCount = CountRows(ctx, (Body("AND") + ";").c_str());
    DIAG_LOG("Local New Files: %d\n", iCount);
    if (iCount <= 0)
        return 0;
    if (iCount > kMaxPathsPerPass)
        g_bReIndex = true;

    std::unique_ptr<TableList> apResult;
    // A download takes size, time and digest from the row (columns 2 to 4) instead of a
    // lookup of its own.
    int iRet = Select(ctx, apResult,
                      "SELECT a.ID, a.path, a.size, a.MTIME, a.DIGEST " + Body("and") + Limit() + " OFFSET 0;");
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

int FindNewFolders(const char *pszNewFolderTable, const char *pszAnotherTable, const char *pszSyncTable,
                   FileSystemManager *pFsm)
{
    return FindNewFoldersIn(DaemonContext(), pszNewFolderTable, pszAnotherTable, pszSyncTable, pFsm);
}

int FindNewFoldersIn(const SyncContext &ctx, const char *pszNewFolderTable, const char *pszAnotherTable,
                     const char *pszSyncTable, FileSystemManager *pFsm)
{
    int iSlot = -1;
    int iRet = 0;
    std::unique_ptr<TableList> apResult;
    const std::string strBody = SidesJoin(pszNewFolderTable, pszAnotherTable, pszSyncTable) + " " +
                                PathFilterJoin("a") +
                                " WHERE P.PATH is NULL AND a.isfolder =1 and b.path is NULL and c.path is NULL";
    int iCount = CountRows(ctx, (strBody + " ORDER BY a.path;").c_str());
    DIAG_LOG("New Folders %d\n", iCount);
    if (iCount > 0) {
        if (iCount > kMaxPathsPerPass)
            g_bReIndex = true;
        ctx.pStatus->Add(&iSlot, StatusManagement::Top, "Creating New Folders: %d", iCount);
        iRet = Select(ctx, apResult, "SELECT a.path " + strBody + " ORDER BY a.path ASC" + Limit() + " OFFSET 0;");
        int iQueued = 0;
        FileSystemManager *pSide = IsLocalManager(ctx, pFsm) ? ctx.pLocal : ctx.pRemote;
        // SQLite gives the paths in ascending order and the result list holds its rows last
        // first, so the list runs in descending path order: deeper folders before their parents.
        for (TableList *pRow = apResult.get(); pRow; pRow = pRow->pNext) {
            ctx.pfnStart(ctx, ctx.pTasks, "", SyncTaskKind::CreateFolder, pSide, pRow->Copy());
            ++iQueued;
            ctx.pStatus->Add(&iSlot, StatusManagement::Top, "Creating New Folders: %d/%d", iQueued, iCount);
        }
    }
    ctx.pTasks->JoinAll();
    ctx.pStatus->Remove(&iSlot);
    return iRet;
}

int FindDelFolders(const char *pszFolerDeletedTable, const char *pszAnothorTable, const char *pszSyncTable,
                   FileSystemManager *pFSM)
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
    // a: the side that still has the folder; b: the side where it was deleted.
    const std::string strBody =
        SidesJoin(pszAnothorTable, pszFolerDeletedTable, pszSyncTable) + " " + PathFilterJoin("a") +
        " WHERE P.PATH is NULL AND a.isfolder = 1 and b.path is NULL and Not c.path is NULL";
    int iCount = CountRows(ctx, (strBody + " ;").c_str());
    DIAG_LOG("Deleting total %d folders\n", iCount);
    if (iCount > 0) {
        if (iCount > kMaxPathsPerPass)
            g_bReIndex = true;
        ctx.pStatus->Add(&iSlot, StatusManagement::Top, "Deleting Folder: %d", iCount);
        if (Select(ctx, apResult, "SELECT a.id, a.path, c.MTIME, a.parent " + strBody + Limit() + ";") != 0) {
            iRet = -1;
        } else {
            int k = 0;
            for (TableList *pRow = apResult.get(); pRow; pRow = pRow->pNext) {
                ++k;
                if (IsRemoteManager(ctx, pFSM) || IsLocalManager(ctx, pFSM))
                    ctx.pfnStart(ctx, ctx.pTasks, "", SyncTaskKind::DeleteFolder, pFSM, pRow->Copy());
                ctx.pStatus->Add(&iQueueSlot, StatusManagement::Bottom, "%d Folder are Queuing", iCount - k);
                ctx.pStatus->Add(&iSlot, StatusManagement::Top, "Deleting Folder: %d/%d", k, iCount - k);
            }
        }
    }
    ctx.pStatus->Remove(&iQueueSlot);
    ctx.pTasks->JoinAll();
    ctx.pStatus->Remove(&iSlot);
    return iRet;
}

int FindDelFiles(const char *pszFileDeletedTable, const char *pszAnotherTable, const char *pszSyncTable,
                 FileSystemManager *pFSM)
{
    return FindDelFilesIn(DaemonContext(), pszFileDeletedTable, pszAnotherTable, pszSyncTable, pFSM);
}

int FindDelFilesIn(const SyncContext &ctx, const char *pszFileDeletedTable, const char *pszAnotherTable,
                   const char *pszSyncTable, FileSystemManager *pFSM)
{
    int iSlot = -1;
    int iRet = 0;
    std::unique_ptr<TableList> apResult;
    // a: the side that still has the file; b: the side where it was deleted; c: its record,
    // which must be the version a holds.
    const std::string strBody =
        SidesJoin(pszAnotherTable, pszFileDeletedTable, pszSyncTable) +
        " and a.MTIME = c.MTIME and a.SIZE = c.SIZE and (a.DIGEST IS NULL OR c.DIGEST IS NULL OR a.DIGEST = c.DIGEST) " +
        FilterJoins("a") + " WHERE " + kNotFiltered +
        " AND a.isfolder = 0 and b.path is NULL and Not c.path is NULL AND " + NotNamed() + ";";
    int iCount = CountRows(ctx, strBody.c_str());
    DIAG_LOG("Deleting total %d files\n", iCount);
    if (iCount > 0) {
        if (iCount > kMaxPathsPerPass)
            g_bReIndex = true;
        ctx.pStatus->Add(&iSlot, StatusManagement::Top, "Deleting Files: %d", iCount);
        // No LIMIT: every deletion found is carried out in this pass. The record's size and
        // local identity ride along (columns 4 to 7) so the task's re-check sees a content
        // change within the recorded second.
        if (Select(ctx, apResult,
                   "SELECT a.id, a.path, c.MTIME, a.parent, c.SIZE, c.MTIMENS, c.CTIMENS, c.INODE " + strBody) !=
            0) {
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
                ctx.pStatus->Add(&iSlot, StatusManagement::Top, "Deleting Files: %d/%d", k, iCount);
            }
        }
    }
    ctx.pTasks->JoinAll();
    ctx.pStatus->Remove(&iSlot);
    return iRet;
}
