// The verification pass: settles paths present on both sides that disagree while the sync
// record cannot say which side changed (no record yet, or both sides differ from it). Equal
// contents let the cloud copy adopt the local time through the modification-time map;
// different contents move the local file aside under a free conflict name, so that both
// versions survive and later cycles carry each to the other side. A file that is still being
// written is never moved aside: it waits until it has been quiet.
//
// A file disagrees with another row of its path when its MTIME or its SIZE differs, the same
// rule the sync-record update and the planner use, so a content change within one second is
// never taken as "in sync"; a local change that keeps both (found by a digest, below) counts
// too, and a cloud copy whose digest is the synced version's has not changed.
//
// Also here: the digest check, which settles local files whose identity moved away from
// their sync record while their time and size did not (a metadata change, or a rewrite that
// kept its time): the digest decides, off the database mutex, on a task thread.
#include <strings.h>

#include <memory>
#include <string>

#include "backoff.h"
#include "file_identity.h"
#include "filetable.h"
#include "localfsm.h"
#include "localfsm_int.h"
#include "planner.h"
#include "summary.h"
#include "sync_context.h"
#include "vapra_fsm.h"
#include "vapra_util.h"
#include "vaprad.h"
#include "vaprad_tasks.h"

// Queues a task of eKind for each row whose path (column 0) has no task running, named after
// the path, so that no other task of the path runs beside it. The number queued.
static int QueueByPath(const SyncContext &ctx, const std::string &strSql, SyncTaskKind eKind)
{
    TableList *pRaw = nullptr;
    ctx.pfnQuery(&pRaw, strSql.c_str());
    std::unique_ptr<TableList> apResult(pRaw);
    int iQueued = 0;
    for (TableList *pRow = apResult.get(); pRow; pRow = pRow->pNext) {
        const char *pszPath = pRow->GetValue(0);
        if (!pszPath || ctx.pTransfers->IsTaskRunning(pszPath))
            continue;
        ctx.pfnStart(ctx, ctx.pTransfers, pszPath, eKind, nullptr, pRow->Copy());
        ++iQueued;
    }
    return iQueued;
}

int VerifyFiles() { return VerifyFilesIn(DaemonContext()); }

int VerifyFilesIn(const SyncContext &ctx)
{
    std::string strNotWaiting = BackoffNotWaiting("l.PATH");
    std::string strSql = SqlText(
        "SELECT l.id, r.id, l.MTIME, r.MTIME FROM %s l,%s r LEFT JOIN %s s on l.PATH = s.PATH WHERE l.PATH = r.PATH and (l.isFolder <> r.isFolder or ((l.MTIME <> r.MTIME or l.SIZE <> r.SIZE or (l.DIGEST IS NOT NULL AND r.DIGEST IS NOT NULL AND l.DIGEST <> r.DIGEST)) and l.isFolder = 0)) and ( s.PATH is NULL or (l.isFolder <> s.isFolder or ((l.MTIME <> s.MTIME or l.SIZE <> s.SIZE or " LOCAL_DIGEST_CHANGED
        ") and s.isFolder = 0)) and (r.isFolder <> s.isFolder or ((r.MTIME <> s.MTIME or r.SIZE <> s.SIZE) and s.isFolder = 0 and NOT " REMOTE_DIGEST_SAME
        ")) ) AND %s LIMIT %d;",
        "LocalFiles", "RemoteFiles", "SyncFiles", strNotWaiting.c_str(), 512);
    // A verification is named after its path like a transfer, so a path still being verified
    // or transferred is not queued again: a verification beside a transfer of the same path
    // could move the file aside while the transfer replaces it.
    return QueueByPath(ctx, strSql, SyncTaskKind::Verify) > 0 ? 1 : 0;
}

void *VerifyTask(void *pData) { return VerifyTaskIn(DaemonContext(), static_cast<TableList *>(pData)); }

void *VerifyTaskIn(const SyncContext &ctx, TableList *pRow)
{
    std::unique_ptr<TableList> apRow(pRow);
    ProgressStatus progress;
    int iSlot = -1;
    std::unique_ptr<VapraApiFile> apRemote;
    std::unique_ptr<LocalFile> apLocal;

    const char *pszLocalID = apRow ? apRow->GetValue(0) : nullptr;
    const char *pszRemoteID = apRow ? apRow->GetValue(1) : nullptr;
    const char *pszLocalTime = apRow ? apRow->GetValue(2) : nullptr;
    const char *pszRemoteTime = apRow ? apRow->GetValue(3) : nullptr;

    do {
        if (!pszLocalID || !pszRemoteID || !pszLocalTime || !pszRemoteTime)
            break;
        long long llRowLocalTime = strtoll(pszLocalTime, nullptr, 10);
        long long llRowRemoteTime = strtoll(pszRemoteTime, nullptr, 10);
        DIAG_LOG("QQ:%s %s %s\n", pszLocalID, pszLocalTime, pszRemoteTime);
        ctx.pStatus->AddSyncStatus(&iSlot, GetDisplayFileName(pszRemoteID), StatusManagement::Verify, &progress);

        VapraApiFile *pRemote = nullptr;
        if (ctx.pCloudFSM->GetFileInfo(pszRemoteID, &pRemote) != 0 || !pRemote) {
            DIAG_LOG("GetFileInfo error\n");
            Backoff_Failed(pszLocalID, "the cloud copy could not be looked up");
            break;
        }
        apRemote.reset(pRemote);
        LocalFile *pLocal = nullptr;
        if (ctx.pLocalFSM->GetFileInfo(pszLocalID, &pLocal) != 0 || !pLocal) {
            DIAG_LOG("pLocalFile error\n");
            Backoff_Failed(pszLocalID, "the local file could not be looked up");
            break;
        }
        apLocal.reset(pLocal);

        bool bLocalSame = apLocal->getTime() == llRowLocalTime;
        bool bRemoteSame = apRemote->getTime() == llRowRemoteTime;
        if (!bLocalSame) {
            DIAG_LOG("Local File is Changed %s\n", pszLocalID);
            UpdateFileInfo(apLocal.get(), "LocalFiles");
            Backoff_Changing(pszLocalID);  // the watcher reports it once it is quiet
        }
        if (!bRemoteSame) {
            DIAG_LOG("Remote File is Changed %s\n", pszLocalID);
            UpdateFileInfo(apRemote.get(), "RemoteFiles");
        }
        if (!bLocalSame || !bRemoteSame)
            break;

        FileIdentity idHashed = FileIdentity_FromStat(apLocal->filestat);
        const char *pszRemoteHash = apRemote->getSha1();
        const char *pszLocalHash = apLocal->getSha1(&progress);
        if (!pszRemoteHash || !pszLocalHash || !*pszRemoteHash) {
            DIAG_LOG("getSha1 error\n");
            Backoff_Failed(pszLocalID, "the contents could not be compared");
            break;
        }
        if (strncasecmp(pszLocalHash, pszRemoteHash, strlen(pszRemoteHash)) == 0) {
            DIAG_LOG("File: %s  sha1 is match %s\n", pszRemoteID, pszRemoteHash);
            VapraApiFSM::RemoveRemoteModifyTime(pszLocalID);
            if (VapraApiFSM::SetRemoteModifyTime(pszLocalID, pszRemoteHash, apLocal->getTime()) != 0) {
                // The row would keep the storage's time and the path come back every cycle.
                Backoff_Failed(pszLocalID, "the time map entry cannot be written");
                break;
            }
            // The entry reads its time through the map, so the row now carries the local time.
            UpdateFileInfo(apRemote.get(), "RemoteFiles");
            Backoff_Succeeded(pszLocalID);
        } else {
            // Only a file that kept its identity while it was read, and that nothing has
            // written for a quiet period, is moved aside: a recording or a slow copy still in
            // progress keeps its name and is compared again once it has been quiet.
            const char *pszPhyPath = apLocal->getPhyPath();
            FileIdentity idNow;
            if (FileIdentity_OfPath(pszPhyPath, &idNow) != 0 || !FileIdentity_Same(idHashed, idNow) ||
                !FileIdentity_IsQuiet(idNow, FileIdentity_NowNs(), LocalFSM_QuietMs())) {
                DIAG_LOG("%s is still changing: not renamed\n", pszPhyPath);
                Backoff_Changing(pszLocalID);
                break;
            }
            DIAG_LOG("Rename file %s\n", pszPhyPath);
            char szCopy[4096];
            if (RenameToFreeName(pszPhyPath, pszPhyPath, szCopy, sizeof(szCopy)) != 0) {
                DIAG_LOG("Rename file error %s\n", strerror(errno));
                Backoff_Failed(pszLocalID, "the local file could not be renamed");
            } else {
                Backoff_Succeeded(pszLocalID);
                Summary_NoteConflictCopy(pszLocalID, Summary_RelativeCopy(pszLocalID, szCopy).c_str());
            }
        }
    } while (false);

    ctx.pStatus->Remove(&iSlot);
    apRow.reset();
    *ctx.pReSync = true;
    DIAG_LOG("Set g_bReSync true\n");
    return nullptr;
}

/* ---------------------------------------------------------------- digest check */

int CheckLocalDigests() { return CheckLocalDigestsIn(DaemonContext()); }

int CheckLocalDigestsIn(const SyncContext &ctx)
{
    std::string strNotWaiting = BackoffNotWaiting("l.PATH");
    // Files whose time and size still match their record while their identity does not (or
    // the record names no local version), and files whose time and size match a cloud copy
    // that is not vouched for (see SAME_CONTENT_VOUCHED) where no record says the same: only
    // a digest can tell whether they hold the content in question.
    std::string strSql = SqlText(
        "SELECT l.PATH, s.DIGEST, l.MTIMENS, l.CTIMENS, l.INODE, l.SIZE FROM %s l JOIN %s s ON l.PATH = s.PATH WHERE l.ISFOLDER = 0 AND s.ISFOLDER = 0 AND l.MTIME = s.MTIME AND l.SIZE = s.SIZE AND l.DIGEST IS NULL AND s.DIGEST IS NOT NULL AND l.INODE IS NOT NULL AND s.INODE IS NOT NULL AND (s.INODE = 0 OR l.INODE <> s.INODE OR l.MTIMENS IS NOT s.MTIMENS OR l.CTIMENS IS NOT s.CTIMENS) AND %s "
        "UNION SELECT L.PATH, s.DIGEST, L.MTIMENS, L.CTIMENS, L.INODE, L.SIZE FROM %s L JOIN %s R ON L.PATH = R.PATH LEFT JOIN %s s ON L.PATH = s.PATH WHERE L.ISFOLDER = 0 AND R.ISFOLDER = 0 AND L.MTIME = R.MTIME AND L.SIZE = R.SIZE AND L.DIGEST IS NULL AND R.DIGEST IS NOT NULL AND L.INODE IS NOT NULL AND NOT " SAME_CONTENT_VOUCHED
        " AND (s.PATH IS NULL OR s.MTIME <> L.MTIME OR s.SIZE <> L.SIZE) AND %s LIMIT %d;",
        "LocalFiles", "SyncFiles", strNotWaiting.c_str(), "LocalFiles", "RemoteFiles", "SyncFiles",
        BackoffNotWaiting("L.PATH").c_str(), 512);
    return QueueByPath(ctx, strSql, SyncTaskKind::Digest);
}

void *DigestTask(void *pData) { return DigestTaskIn(DaemonContext(), static_cast<TableList *>(pData)); }

void *DigestTaskIn(const SyncContext &ctx, TableList *pRow)
{
    std::unique_ptr<TableList> apRow(pRow);
    ProgressStatus progress;
    int iSlot = -1;
    const char *pszPath = apRow && apRow->iCol >= 6 ? apRow->ppszColValue[0] : nullptr;
    const char *pszSyncDigest = apRow && apRow->iCol >= 6 ? apRow->ppszColValue[1] : nullptr;

    do {
        if (!pszPath)
            break;
        FileIdentity idRow;
        idRow.llMtimeNs = strtoll(apRow->ppszColValue[2] ? apRow->ppszColValue[2] : "0", nullptr, 10);
        idRow.llCtimeNs = strtoll(apRow->ppszColValue[3] ? apRow->ppszColValue[3] : "0", nullptr, 10);
        idRow.llInode = strtoll(apRow->ppszColValue[4] ? apRow->ppszColValue[4] : "0", nullptr, 10);
        idRow.llSize = strtoll(apRow->ppszColValue[5] ? apRow->ppszColValue[5] : "0", nullptr, 10);
        ctx.pStatus->AddSyncStatus(&iSlot, GetDisplayFileName(pszPath), StatusManagement::Verify, &progress);

        std::unique_ptr<LocalFile> apLocal = ctx.pLocalFSM->GetFileInfo(pszPath);
        if (!apLocal)
            break;  // gone: the watcher reports it
        FileIdentity idBefore = FileIdentity_FromStat(apLocal->filestat);
        if (!FileIdentity_Same(idBefore, idRow)) {
            Backoff_Changing(pszPath);  // the index row is behind: the watcher reports it
            break;
        }
        const char *pszDigest = apLocal->getSha1(&progress);
        if (!pszDigest) {
            Backoff_Failed(pszPath, "the file cannot be read");
            break;
        }
        FileIdentity idAfter;
        if (FileIdentity_OfPath(apLocal->getPhyPath(), &idAfter) != 0 || !FileIdentity_Same(idBefore, idAfter)) {
            Backoff_Changing(pszPath);
            break;
        }
        // The row keeps the digest of the file as it describes it: a content changed within
        // its second is then LOCAL_DIGEST_CHANGED for the modified-file pass, and a cloud copy
        // of the same time and size is vouched for, or found to be another version.
        DIAG_LOG("%s: digest %s\n", pszPath, pszDigest);
        SendQuery(
            nullptr,
            "UPDATE %s SET DIGEST = '%q' WHERE PATH = '%q' AND MTIMENS = %lld AND CTIMENS = %lld AND INODE = %lld;",
            "LocalFiles", pszDigest, pszPath, idAfter.llMtimeNs, idAfter.llCtimeNs, idAfter.llInode);
        if (pszSyncDigest && strcasecmp(pszDigest, pszSyncDigest) == 0) {
            // Only the metadata changed (a chmod, a move back): the record takes the identity.
            DIAG_LOG("%s: same content, new identity recorded\n", pszPath);
            SendQuery(
                nullptr,
                "UPDATE %s SET MTIMENS = %lld, CTIMENS = %lld, INODE = %lld WHERE PATH = '%q' AND DIGEST = '%q' AND MTIME = %lld AND SIZE = %lld;",
                "SyncFiles", idAfter.llMtimeNs, idAfter.llCtimeNs, idAfter.llInode, pszPath, pszSyncDigest,
                idAfter.MtimeSec(), idAfter.llSize);
        }
    } while (false);

    ctx.pStatus->Remove(&iSlot);
    apRow.reset();
    *ctx.pReSync = true;
    return nullptr;
}
