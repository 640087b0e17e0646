// The daemon's sync context and the helpers the planner runs its statements with.
#include "sync_context.h"

#include <sqlite3.h>
#include <stdarg.h>
#include <stdlib.h>

#include <memory>

#include "filetable.h"
#include "localfsm.h"
#include "vapra_fsm.h"
#include "vapra_util.h"
#include "vaprad.h"
#include "vaprad_tasks.h"

namespace {

// Memory from sqlite3_vmprintf belongs to SQLite's allocator, so unique_ptr's usual delete must
// not be used on it.
struct SqliteFree {
    void operator()(char *p) const { sqlite3_free(p); }
};

// The finished statement goes in as the argument of "%s": a percent sign in it, as in a path or a
// LIKE pattern, would otherwise be read as a format.
int DaemonQuery(TableList **ppRows, const char *pszSql) { return SendQuery(ppRows, "%s", pszSql); }

}  // namespace

SyncContext DaemonContext()
{
    SyncContext ctx;
    ctx.pLocal = g_pLocalFSM;
    ctx.pRemote = g_pVapraFSM;
    ctx.pTasks = &g_Executer;
    ctx.pTransfers = &TransferExecuter;
    ctx.pfnQuery = DaemonQuery;
    ctx.pfnStart = StartDaemonTask;
    ctx.pLocalFSM = g_pLocalFSM;
    ctx.pCloudFSM = g_pVapraFSM;
    ctx.pStatus = &g_StatusM;
    ctx.pReSync = &g_bReSync;
    return ctx;
}

void StartDaemonTask(const SyncContext &ctx, Executer *pExec, const char *pszName, SyncTaskKind eKind,
                     FileSystemManager *pSide, TableList *pRow)
{
    // A null pSide counts as not local, so folder and deletion kinds must name their side or they
    // get the Remote routine.
    const bool bLocal = pSide != nullptr && pSide == ctx.pLocal;
    void *(*pfnTask)(void *) = nullptr;
    switch (eKind) {
    case SyncTaskKind::Upload: pfnTask = UploadTask; break;
    case SyncTaskKind::Download: pfnTask = DownloadTask; break;
    case SyncTaskKind::Update: pfnTask = UpdateTask; break;
    case SyncTaskKind::Verify: pfnTask = VerifyTask; break;
    case SyncTaskKind::Digest: pfnTask = DigestTask; break;
    case SyncTaskKind::CreateFolder: pfnTask = bLocal ? LocalCreateFolerTask : RemoteCreateFolerTask; break;
    case SyncTaskKind::DeleteFolder: pfnTask = bLocal ? LocalDelFolderTask : RemoteDelFolderTask; break;
    case SyncTaskKind::DeleteFile: pfnTask = bLocal ? LocalDeleteTask : RemoteDeleteTask; break;
    }
    // Only the row travels to the routine; ctx serves here just to tell the sides apart.
    pExec->AddTask(pszName, pfnTask, pRow, nullptr);
}

void RunSyncTask(const SyncContext &ctx, SyncTaskKind eKind, FileSystemManager *pSide, TableList *pRow)
{
    // Each case returns at once because the routine it called has taken over pRow; falling out to
    // the delete below would free the row twice.
    switch (eKind) {
    case SyncTaskKind::Upload: UploadTaskIn(ctx, pRow); return;
    case SyncTaskKind::Download: DownloadTaskIn(ctx, pRow); return;
    case SyncTaskKind::Update: UpdateTaskIn(ctx, pRow); return;
    case SyncTaskKind::Verify: VerifyTaskIn(ctx, pRow); return;
    case SyncTaskKind::Digest: DigestTaskIn(ctx, pRow); return;
    case SyncTaskKind::CreateFolder: CreateFolerTaskIn(ctx, pRow, pSide); return;
    case SyncTaskKind::DeleteFolder: DelFolderTaskIn(ctx, pRow, pSide); return;
    case SyncTaskKind::DeleteFile: DeleteTaskIn(ctx, pRow, pSide); return;
    }
    // Reached only by a value that is none of the named kinds: no routine took the row, so it is
    // freed here.
    delete pRow;
}

std::string SqlText(const char *pszFmt, ...)
{
    va_list ap;
    va_start(ap, pszFmt);
    std::unique_ptr<char, SqliteFree> psz(sqlite3_vmprintf(pszFmt, ap));
    va_end(ap);
    // The text is copied before psz frees it. The null test is needed because a std::string must
    // not be built from a null pointer.
    return psz ? std::string(psz.get()) : std::string();
}

int CountRows(const SyncContext &ctx, const char *pszTail)
{
    TableList *pRaw = nullptr;
    std::string strSql = std::string("SELECT COUNT(*) ") + pszTail;
    // The runner's result is not looked at: a failed statement shows as a missing list or value,
    // which the test below turns into -1.
    ctx.pfnQuery(&pRaw, strSql.c_str());
    std::unique_ptr<TableList> apList(pRaw);
    if (apList && apList->GetValue(0))
        return static_cast<int>(strtol(apList->GetValue(0), nullptr, 10));
    DIAG_LOG("Get Result Number error\n");
    // No count can be -1, so callers can tell a failure from an empty result, which gives 0.
    return -1;
}
