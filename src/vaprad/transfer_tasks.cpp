// Transfer tasks, run on TransferExecuter: UploadTask (a file new on the NAS), DownloadTask (a
// file new in the cloud) and UpdateTask (a file changed since its last synchronisation). Each
// shows a progress row while it runs, records its outcome in the sync database, and always
// ends by setting g_bReSync. Each acts in the context it is given (sync_context.h): the
// routines of vaprad_tasks.h run their ...In form in DaemonContext(). A task never retries: a later cycle finds
// what it left undone, after a pause when the path keeps failing (backoff.h).
//
// No version is overwritten or recorded unseen: an upload of a new file may only create the
// object, an upload over a changed file only replaces the object last seen, a download only
// takes a free place or replaces the local version the task started from, and an upload whose
// file changed while it streamed is never recorded as that file's synced version.
#include <strings.h>
#include <time.h>

#include <memory>
#include <string>

#include "backoff.h"
#include "file_identity.h"
#include "filetable.h"
#include "large_object.h"
#include "localfsm.h"
#include "summary.h"
#include "sync_context.h"
#include "vapra_errors.h"
#include "vapra_fsm.h"
#include "vapra_owners.h"
#include "vapra_util.h"
#include "vaprad.h"
#include "vaprad_tasks.h"

namespace {

const long kNoSpacePauseMs = 20000;

long long ColumnNumber(TableList *pRow, int i)
{
    const char *psz = (pRow && i < pRow->iCol) ? pRow->ppszColValue[i] : nullptr;
    return psz ? strtoll(psz, nullptr, 10) : 0;
}

// Column i's text, or null when the row has no such column or the value is NULL (not logged:
// the added columns are NULL where nothing is known).
const char *ColumnText(TableList *pRow, int i)
{
    const char *psz = (pRow && i < pRow->iCol) ? pRow->ppszColValue[i] : nullptr;
    return psz && *psz ? psz : nullptr;
}

bool IsNoSpace(int iErr) { return iErr == kErrNoSpace || iErr == kErrDiskQuota; }

bool SameDigest(const char *a, const char *b) { return a && b && strcasecmp(a, b) == 0; }

void EndTask(const SyncContext &ctx, int *piSlot)
{
    ctx.pStatus->Remove(piSlot);
    *ctx.pReSync = true;
    DIAG_LOG("Set g_bReSync true\n");
}

// Shows an error row (no space, a refused temporary folder) for the standard pause; the slot
// stays busy meanwhile.
void ReportNoSpace(const SyncContext &ctx, int *piSlot, ProgressStatus *pProgress, const char *pszPath,
                   const char *pszText)
{
    pProgress->Reset();
    if (strcmp(pszText, kTempFolderRefused) != 0 && strcmp(pszText, kTooLargeForCloud) != 0)
        Summary_NoteNoSpace(pszPath, strcmp(pszText, "Vapra No space left.") == 0);
    ctx.pStatus->AddErrorStatus(piSlot, GetDisplayFileName(pszPath), pszText);
    Vaprad_Wait(kNoSpacePauseMs);
}

// The cloud holds a version at pszPath that the daemon has not seen: its row is written
// from a fresh lookup, so the next cycle meets both versions (verification keeps both).
void RelistRemote(const SyncContext &ctx, const char *pszPath)
{
    std::unique_ptr<VapraApiFile> apRemote = ctx.pCloudFSM->GetFileInfo(pszPath);
    if (apRemote)
        InsertFileInfo(apRemote.get(), "RemoteFiles");
    else
        DIAG_LOG("Relist %s: not found\n", pszPath);
}

// An object the daemon itself stored at pszPath that does not count as synced: the file
// changed while it streamed, or the storage's digest is not the one sent. Its remote row and
// a sync record carry the stored digest, the time map gives the object the time of the
// version the upload started from, and the record names no local version. The local file then
// differs from the record (a digest check settles a change within the same second), so the
// next upload replaces the object as the unchanged side instead of meeting it as a conflict.
void RecordOwnObject(const char *pszPath, const UploadOutcome &out)
{
    long long llTime = out.idBefore.MtimeSec();
    int iRet = VapraApiFSM::SetRemoteModifyTime(pszPath, out.strEtag.c_str(), llTime);
    if (iRet == 0)
        iRet = WriteRemoteRecord(pszPath, llTime, out.llSize, out.strEtag.c_str());
    if (iRet == 0)
        iRet = WriteSyncRecord(pszPath, llTime, out.llSize, nullptr, out.strEtag.c_str());
    if (iRet != 0)
        DIAG_LOG("Record own upload of %s failed %d\n", pszPath, iRet);
    if (out.bStable)
        Backoff_Failed(pszPath, "the cloud stored other bytes than were sent");
    else
        Backoff_Changing(pszPath);  // uploaded again once the file has been quiet
}

// An upload that stored the file as it still is, verified by the storage's ETag: the time
// map gives the object the file's time, and the remote row and the sync record are written
// from the answer at once, so the next cycle finds the path in sync without a lookup or a
// verification. 0, or the first failure (nothing of the records is then committed; the
// caller falls back to a lookup and lets verification settle the path).
int SettleOwnUpload(const char *pszPath, const UploadOutcome &out)
{
    long long llTime = out.idBefore.MtimeSec();
    int iRet = VapraApiFSM::SetRemoteModifyTime(pszPath, out.strEtag.c_str(), llTime);
    if (iRet != 0)
        return iRet;
    // The side's row first in the same commit: a sync record without it would read as
    // "deleted in the cloud" to a deletion pass.
    FileTableTransaction tx;
    iRet = WriteRemoteRecord(pszPath, llTime, out.llSize, out.strEtag.c_str());
    if (iRet == 0)
        iRet = WriteSyncRecord(pszPath, llTime, out.llSize, &out.idBefore, out.strEtag.c_str());
    if (iRet == 0)
        iRet = tx.Commit();
    return iRet;
}

// The outcome of an upload that did not store a verified, unchanged version. True when it
// was handled (the caller stops), false for an ordinary failure.
bool UploadNotSettled(const SyncContext &ctx, int iRet, const char *pszPath, const UploadOutcome &out)
{
    if (iRet == kErrPrecondition) {
        DIAG_LOG("%s: the cloud holds a version not seen yet; both are kept\n", pszPath);
        RelistRemote(ctx, pszPath);
        return true;
    }
    if (iRet == kErrBodyChanged) {
        Backoff_Changing(pszPath);  // uploaded again once the file has been quiet
        return true;
    }
    if (out.bWritten && (iRet != 0 || !out.bStable)) {
        RecordOwnObject(pszPath, out);
        return true;
    }
    return false;
}

// Downloads the object of a download row (ID, path, size, time, digest) into a temporary
// file (*ppszTemp) and gives the entry it was fetched as (*apRemote). Size, time and digest
// come from the row, and the GET asks for that version only (If-Match): no lookup. When the
// storage holds another version, the path's row is written from a fresh lookup instead
// (*pbRelisted, nothing downloaded). An object whose ETag is not its content's MD5 (a large
// object) is looked up, and fetched as found.
int DownloadAsIndexed(const SyncContext &ctx, TableList *pRow, ProgressStatus *pProgress, char **ppszTemp,
                      std::unique_ptr<VapraApiFile> &apRemote, bool *pbRelisted)
{
    const char *pszPath = pRow->GetValue(1);
    const char *pszDigest = ColumnText(pRow, 4);
    *pbRelisted = false;
    if (pszDigest && ColumnText(pRow, 3) && !LargeObject_IsKnownManifest(pszPath)) {
        apRemote.reset(new (std::nothrow) VapraApiFile());
        if (!apRemote)
            return kErrNoMemory;
        int iRet = apRemote->FromRecord(pszPath, ColumnNumber(pRow, 2), ColumnNumber(pRow, 3), pszDigest);
        if (iRet != 0)
            return iRet;
        DIAG_LOG("Downloading file. %s\n", pszPath);
        iRet = ctx.pCloudFSM->GetIfSame(apRemote.get(), pProgress, ppszTemp);
        if (iRet != kErrPrecondition)
            return iRet;
        std::unique_ptr<VapraApiFile> apNow = ctx.pCloudFSM->GetFileInfo(pszPath);
        if (!apNow || !SameDigest(apNow->getSha1(), pszDigest) || apNow->getSize() != apRemote->getSize()) {
            // Changed since the listing: never downloaded stale, and not as found either (the
            // planner decides again with the new row: it may meet a record or a local file).
            DIAG_LOG("%s changed in the cloud since the listing: relisted\n", pszPath);
            if (apNow)
                InsertFileInfo(apNow.get(), "RemoteFiles");
            else
                Backoff_Failed(pszPath, "the download failed");
            *pbRelisted = true;
            return kErrPrecondition;
        }
        // The same content under an ETag that is not its MD5: fetched as looked up.
        apRemote = std::move(apNow);
    } else {
        int iRet = ctx.pCloudFSM->GetFileInfo(pszPath, apRemote);
        if (iRet != 0 || !apRemote) {
            DIAG_LOG("Get GetFileInfo %s error %d\n", pszPath, iRet);
            return iRet ? iRet : -1;
        }
    }
    DIAG_LOG("Downloading file. %s\n", pszPath);
    return ctx.pCloudFSM->Get(pszPath, pProgress, ppszTemp, apRemote.get());
}

// A file the cloud can hold in no form: its row says so for a while, and the path waits
// with growing pauses instead of being tried every cycle.
void ReportTooLarge(const SyncContext &ctx, int *piSlot, ProgressStatus *pProgress, const char *pszPath)
{
    Backoff_Failed(pszPath, kTooLargeForCloud);
    ReportNoSpace(ctx, piSlot, pProgress, pszPath, kTooLargeForCloud);
}

}  // namespace

void *UploadTask(void *pArg) { return UploadTaskIn(DaemonContext(), static_cast<TableList *>(pArg)); }

void *UploadTaskIn(const SyncContext &ctx, TableList *pRow)
{
    std::unique_ptr<TableList> apRow(pRow);
    ProgressStatus progress;
    int iSlot = -1;
    CStr apPhyPath;
    const char *pszID = apRow ? apRow->GetValue(0) : nullptr;
    const char *pszPath = apRow ? apRow->GetValue(1) : nullptr;

    ctx.pStatus->AddSyncStatus(&iSlot, GetDisplayFileName(pszPath ? pszPath : ""), StatusManagement::Upload,
                               &progress);
    do {
        if (!pszID || !pszPath) {
            DIAG_LOG("Get NULL value\n");
            break;
        }
        apPhyPath.reset(ctx.pLocalFSM->Get(pszID));
        if (!apPhyPath) {
            DIAG_LOG("Get filepath error.\n");
            Backoff_Failed(pszPath, "the file cannot be read");
            break;
        }
        // A new file may only create the object: one that appeared in the cloud since the
        // last listing is never replaced.
        UploadOutcome out;
        int iRet = ctx.pCloudFSM->PutChecked(apPhyPath.get(), pszPath, &progress, UploadCondition::None(), &out);
        if (UploadNotSettled(ctx, iRet, pszPath, out))
            break;
        if (iRet != 0) {
            DIAG_LOG("Upload file fail.\n");
            DIAG_LOG("%s %s\n", apPhyPath.get(), pszPath);
            if (iRet == kErrNoSpace)
                ReportNoSpace(ctx, &iSlot, &progress, pszPath, "Vapra No space left.");
            else if (iRet == kErrTooLarge)
                ReportTooLarge(ctx, &iSlot, &progress, pszPath);
            else
                Backoff_Failed(pszPath, "the upload failed");
            break;
        }
        Backoff_Succeeded(pszPath);
        // Settled from the answer: the storage's ETag is the MD5 of what was sent, and the
        // file kept its identity from before the first byte to the answer (PutChecked).
        if (SettleOwnUpload(pszPath, out) != 0) {
            DIAG_LOG("Records of the upload of %s not written; looked up instead\n", pszPath);
            RelistRemote(ctx, pszPath);
        }
        ctx.pLocalFSM->CleanTempFile(pszID);
        DIAG_LOG("Upload Success\n");
    } while (false);

    apPhyPath.reset();
    apRow.reset();
    EndTask(ctx, &iSlot);
    return nullptr;
}

void *DownloadTask(void *pArg) { return DownloadTaskIn(DaemonContext(), static_cast<TableList *>(pArg)); }

void *DownloadTaskIn(const SyncContext &ctx, TableList *pRow)
{
    std::unique_ptr<TableList> apRow(pRow);
    ProgressStatus progress;
    int iSlot = -1;
    char *pszTemp = nullptr;
    const char *pszID = apRow ? apRow->GetValue(0) : nullptr;
    const char *pszPath = apRow ? apRow->GetValue(1) : nullptr;
    long long llSize = ColumnNumber(apRow.get(), 2);

    ctx.pStatus->AddSyncStatus(&iSlot, GetDisplayFileName(pszPath ? pszPath : ""), StatusManagement::Download,
                               &progress);
    do {
        if (!pszID || !pszPath) {
            DIAG_LOG("Get NULL value\n");
            break;
        }
        int iErr = 0;
        bool bNoSpace = false;
        long long llFree = 0;
        int iRet = ctx.pLocalFSM->GetRemainingSpace(&llFree);
        if (iRet != 0) {
            DIAG_LOG("GetRemainingSpace error\n");
            iErr = iRet;
        } else if (llFree < llSize) {
            DIAG_LOG("Outof local space%lld %lld\n", llSize, llFree);
            bNoSpace = true;
        }
        std::unique_ptr<VapraApiFile> apRemote;
        bool bRelisted = false;
        if (iErr == 0 && !bNoSpace) {
            iRet = DownloadAsIndexed(ctx, apRow.get(), &progress, &pszTemp, apRemote, &bRelisted);
            if (bRelisted)
                break;  // the next cycle decides with the row as it is now
            if (iRet != 0) {
                DIAG_LOG("Download file error.\n");
                iErr = iRet;
            }
        }
        if (iErr == 0 && !bNoSpace) {
            // The download only takes a free place: a local file that appeared meanwhile,
            // up to the very moment of the move, is never replaced.
            iRet = ctx.pLocalFSM->PutFresh(pszTemp, pszPath, nullptr, nullptr);
            if (iRet == -EEXIST) {
                // The local file's row is written, so the next cycle meets both versions.
                DIAG_LOG("File already exists\n");
                if (std::unique_ptr<LocalFile> apHere = ctx.pLocalFSM->GetFileInfo(pszPath))
                    InsertFileInfo(apHere.get(), "LocalFiles");
                break;
            }
            if (iRet != 0) {
                DIAG_LOG("Put file fail.\n");
                iErr = iRet;
            } else {
                DIAG_LOG("Copy %s finished\n", pszPath);
                DIAG_LOG("Put file Success.\n");
                Backoff_Succeeded(pszPath);
                LocalFile *pLocal = nullptr;
                ctx.pLocalFSM->GetFileInfo(pszPath, &pLocal);
                std::unique_ptr<LocalFile> apLocal(pLocal);
                clock_t tStart = clock();
                if (apLocal && apRemote) {
                    // The side's row first (see UploadTask): a sync record alone reads as
                    // "deleted on the NAS" and a deletion pass would delete the cloud copy.
                    FileTableTransaction tx;
                    InsertFileInfo(apLocal.get(), "LocalFiles");
                    InsertSyncFileInfo(apLocal.get(), apRemote.get());
                    tx.Commit();
                }
                DIAG_LOG("Update download info used %lf sec\n", (double)(clock() - tStart) / CLOCKS_PER_SEC);
                break;
            }
        }
        if (bNoSpace || IsNoSpace(iErr))
            ReportNoSpace(ctx, &iSlot, &progress, pszPath, "Disk No space left.");
        else if (iErr == kErrTempDir)
            ReportNoSpace(ctx, &iSlot, &progress, pszPath, kTempFolderRefused);
        else
            Backoff_Failed(pszPath, "the download failed");
    } while (false);

    if (pszTemp) {
        ctx.pCloudFSM->CleanTempFile(pszTemp);
        free(pszTemp);
    }
    apRow.reset();
    EndTask(ctx, &iSlot);
    return nullptr;
}

void *UpdateTask(void *pArg) { return UpdateTaskIn(DaemonContext(), static_cast<TableList *>(pArg)); }

void *UpdateTaskIn(const SyncContext &ctx, TableList *pRow)
{
    std::unique_ptr<TableList> apRow(pRow);
    ProgressStatus progress;
    int iSlot = -1;
    std::unique_ptr<VapraApiFile> apRemote;
    std::unique_ptr<LocalFile> apLocal;
    CStr apPhyPath;
    char *pszTemp = nullptr;
    bool bKeepTemp = false;

    do {
        if (!apRow || apRow->iCol < 8) {
            DIAG_LOG("Get NULL TableList\n");
            break;
        }
        const char *pszLocalID = apRow->GetValue(0);
        const char *pszRemoteID = apRow->GetValue(1);
        const char *pszPath = apRow->GetValue(4);
        if (!pszLocalID || !pszRemoteID || !pszPath) {
            DIAG_LOG("Get NULL TableList\n");
            break;
        }
        long long llRowLocalTime = ColumnNumber(apRow.get(), 2);
        long long llRowRemoteTime = ColumnNumber(apRow.get(), 3);
        long long llRowLocalSize = ColumnNumber(apRow.get(), 5);
        long long llRowRemoteSize = ColumnNumber(apRow.get(), 6);
        long long llSyncTime = ColumnNumber(apRow.get(), 7);
        long long llSyncSize = ColumnNumber(apRow.get(), 8);
        // The planner's added columns: the synced version's digest, the remote row's digest,
        // a local digest found changed, and the local identity the record was made with.
        const char *pszSyncDigest = ColumnText(apRow.get(), 9);
        const char *pszRowRemoteDigest = ColumnText(apRow.get(), 10);
        const char *pszRowLocalDigest = ColumnText(apRow.get(), 11);
        FileIdentity idSync;
        if (ColumnText(apRow.get(), 14)) {
            idSync.llSize = llSyncSize;
            idSync.llMtimeNs = ColumnNumber(apRow.get(), 12);
            idSync.llCtimeNs = ColumnNumber(apRow.get(), 13);
            idSync.llInode = ColumnNumber(apRow.get(), 14);
        }
        std::string strName = GetDisplayFileName(pszPath);
        ctx.pStatus->AddSyncStatus(&iSlot, strName, StatusManagement::Verify, &progress);

        VapraApiFile *pRemote = nullptr;
        LocalFile *pLocal = nullptr;
        ctx.pCloudFSM->GetFileInfo(pszRemoteID, &pRemote);
        apRemote.reset(pRemote);
        ctx.pLocalFSM->GetFileInfo(pszLocalID, &pLocal);
        apLocal.reset(pLocal);
        if (!apRemote || !apLocal) {
            DIAG_LOG("Get File Info Error.\n");
            Backoff_Failed(pszPath, "a side could not be looked up");
            break;
        }

        long long llLocalTime = apLocal->getTime();
        long long llLocalSize = apLocal->getSize();
        long long llRemoteTime = apRemote->getTime();
        long long llRemoteSize = apRemote->getSize();
        const char *pszRemoteHash = apRemote->getSha1();
        FileIdentity idLocal = FileIdentity_FromStat(apLocal->filestat);
        if (llLocalTime != llRowLocalTime || llLocalSize != llRowLocalSize ||
            strcmp(apLocal->getID(), pszLocalID) != 0 || llRemoteTime != llRowRemoteTime ||
            llRemoteSize != llRowRemoteSize || strcmp(apRemote->getID(), pszRemoteID) != 0 ||
            (pszRowRemoteDigest && !SameDigest(pszRowRemoteDigest, pszRemoteHash))) {
            DIAG_LOG("File is Modified skip.\n");
            FileTableTransaction tx;
            UpdateFileInfo(apLocal.get(), "LocalFiles");
            UpdateFileInfo(apRemote.get(), "RemoteFiles");
            tx.Commit();
            break;
        }

        const char *pszLocalHash = nullptr;
        if (llLocalSize == llRemoteSize) {
            pszLocalHash = apLocal->getSha1(&progress);
            if (!pszLocalHash || !pszRemoteHash) {
                // Without both digests nothing can be decided safely; a later cycle retries.
                DIAG_LOG("getSha1 error\n");
                Backoff_Failed(pszPath, "the file cannot be read");
                break;
            }
            if (strcmp(pszLocalHash, pszRemoteHash) == 0) {
                DIAG_LOG("Update %s sha1 is match\n", pszPath);
                if (VapraApiFSM::SetRemoteModifyTime(pszRemoteID, pszRemoteHash, llLocalTime) != 0) {
                    Backoff_Failed(pszPath, "the time map entry cannot be written");
                    break;
                }
                UpdateFileInfo(apRemote.get(), "RemoteFiles");
                Backoff_Succeeded(pszPath);
                break;
            }
        }

        DIAG_LOG("Sha1 is not matched %s %s\n", pszLocalID, pszRemoteID);
        progress.Reset();
        ctx.pStatus->AddSyncStatus(&iSlot, strName, StatusManagement::Update, &progress);
        bool bLocalChanged = llLocalSize != llSyncSize || llLocalTime != llSyncTime;
        bool bRemoteChanged = llRemoteSize != llSyncSize || llRemoteTime != llSyncTime;
        if (pszSyncDigest) {
            // With the synced version's digest the contents decide, not the times: a cloud
            // copy that only shows its upload time is unchanged, and a local file rewritten
            // within its second (found by the digest check, or read here when its identity
            // is not the recorded one) is changed.
            bRemoteChanged = !SameDigest(pszRemoteHash, pszSyncDigest);
            if (pszRowLocalDigest && !SameDigest(pszRowLocalDigest, pszSyncDigest))
                bLocalChanged = true;
            else if (llLocalSize != llSyncSize)
                bLocalChanged = true;
            else if (!pszLocalHash && !FileIdentity_Same(idLocal, idSync))
                pszLocalHash = apLocal->getSha1(&progress);
            if (pszLocalHash && llLocalSize == llSyncSize)
                bLocalChanged = !SameDigest(pszLocalHash, pszSyncDigest);
            if (!pszLocalHash && llLocalSize == llSyncSize && !FileIdentity_Same(idLocal, idSync)) {
                DIAG_LOG("getSha1 error\n");
                Backoff_Failed(pszPath, "the file cannot be read");
                break;
            }
        }
        if (bLocalChanged == bRemoteChanged) {
            DIAG_LOG("Confused file %s %s\n", pszLocalID, pszRemoteID);
            break;
        }

        if (bLocalChanged) {
            DIAG_LOG("Local is new file.\n");
            int iRet = -1;
            UploadOutcome out;
            apPhyPath.reset(ctx.pLocalFSM->Get(pszLocalID));
            // Only over the object last seen: the cloud copy may have changed since the listing.
            if (apPhyPath)
                iRet = ctx.pCloudFSM->PutChecked(apPhyPath.get(), pszPath, &progress,
                                                 UploadCondition::Same(pszRemoteHash), &out);
            if (UploadNotSettled(ctx, iRet, pszPath, out))
                break;
            if (iRet == 0) {
                DIAG_LOG("Upload %s Success\n", pszPath);
                Backoff_Succeeded(pszPath);
                if (SettleOwnUpload(pszPath, out) != 0) {
                    DIAG_LOG("Records of the upload of %s not written; looked up instead\n", pszPath);
                    RelistRemote(ctx, pszPath);
                }
            } else {
                DIAG_LOG("Copy '%s' error.", pszPath);
                if (iRet == kErrNoSpace)
                    ReportNoSpace(ctx, &iSlot, &progress, pszPath, "Vapra No space left.");
                else if (iRet == kErrTooLarge)
                    ReportTooLarge(ctx, &iSlot, &progress, pszPath);
                else
                    Backoff_Failed(pszPath, "the upload failed");
            }
            break;
        }

        DIAG_LOG("Remote is new file.\n");
        bool bShort = false;
        int iRet = -1;
        long long llFree = 0;
        std::string strKept;
        int iSpace = ctx.pLocalFSM->GetRemainingSpace(&llFree);
        if (IsNoSpace(iSpace) || (iSpace == 0 && llFree < llRowRemoteSize)) {
            bShort = true;
        } else {
            iRet = ctx.pCloudFSM->Get(pszRemoteID, &progress, &pszTemp, apRemote.get());
            // Only over the version this task started from: a save made meanwhile stays
            // beside the download under a conflict name.
            if (iRet == 0)
                iRet = ctx.pLocalFSM->PutFresh(pszTemp, pszPath, &idLocal, &strKept);
            if (IsNoSpace(iRet))
                bShort = true;
            bKeepTemp = iRet != 0 && pszTemp && strKept == pszTemp;
        }
        if (iRet == 0) {
            DIAG_LOG("Download %s Success\n", pszPath);
            if (!strKept.empty()) {
                DIAG_LOG("Local version of %s changed meanwhile, kept as %s\n", pszPath, strKept.c_str());
                Summary_NoteConflictCopy(pszPath, Summary_RelativeCopy(pszPath, strKept.c_str()).c_str());
            }
            std::unique_ptr<LocalFile> apPlaced = ctx.pLocalFSM->GetFileInfo(pszPath);
            FileIdentity idPlaced;
            if (apPlaced)
                idPlaced = FileIdentity_FromStat(apPlaced->filestat);
            FileTableTransaction tx;
            WriteSyncRecord(pszPath, llRowRemoteTime, llRowRemoteSize, apPlaced ? &idPlaced : nullptr,
                            pszRemoteHash);
            if (apPlaced)
                UpdateFileInfo(apPlaced.get(), "LocalFiles");
            Backoff_Succeeded(pszPath);
            tx.Commit();
        } else {
            DIAG_LOG("Copy '%s' error.", pszPath);
            if (bShort)
                ReportNoSpace(ctx, &iSlot, &progress, pszPath, "Disk No space left.");
            else if (iRet == kErrTempDir)
                ReportNoSpace(ctx, &iSlot, &progress, pszPath, kTempFolderRefused);
            else
                Backoff_Failed(pszPath, "the download failed");
        }
    } while (false);

    if (pszTemp) {
        if (!bKeepTemp)
            ctx.pCloudFSM->CleanTempFile(pszTemp);
        free(pszTemp);
    }
    apRemote.reset();
    apLocal.reset();
    apPhyPath.reset();
    apRow.reset();
    EndTask(ctx, &iSlot);
    return nullptr;
}
