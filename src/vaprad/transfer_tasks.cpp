// Transfer tasks, run on TransferExecuter: UploadTask (a file new on the NAS), DownloadTask (a
// file new in the cloud) and UpdateTask (a file changed since its last synchronisation). Each
// shows a progress row while it runs, records its outcome in the sync database, and always
// ends by setting g_bReSync. A task never retries: a later cycle finds what it left undone.
#include <time.h>

#include <memory>

#include "filetable.h"
#include "localfsm.h"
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

bool IsNoSpace(int iErr) { return iErr == -28 || iErr == -122; }

void EndTask(int *piSlot)
{
    g_StatusM.Remove(piSlot);
    g_bReSync = true;
    DIAG_LOG("Set g_bReSync true\n");
}

// Shows an error row (no space, a refused temporary folder) for the standard pause; the slot
// stays busy meanwhile.
void ReportNoSpace(int *piSlot, ProgressStatus *pProgress, const char *pszPath, const char *pszText)
{
    pProgress->Reset();
    g_StatusM.AddErrorStatus(piSlot, GetDisplayFileName(pszPath), pszText);
    Vaprad_Wait(kNoSpacePauseMs);
}

}  // namespace

void *UploadTask(void *pArg)
{
    std::unique_ptr<TableList> apRow(static_cast<TableList *>(pArg));
    ProgressStatus progress;
    int iSlot = -1;
    CStr apPhyPath;
    const char *pszID = apRow ? apRow->GetValue(0) : nullptr;
    const char *pszPath = apRow ? apRow->GetValue(1) : nullptr;

    g_StatusM.AddSyncStatus(&iSlot, GetDisplayFileName(pszPath ? pszPath : ""),
                            StatusManagement::Upload, &progress);
    do {
        if (!pszID || !pszPath) {
            DIAG_LOG("Get NULL value\n");
            break;
        }
        apPhyPath.reset(g_pLocalFSM->Get(pszID));
        if (!apPhyPath) {
            DIAG_LOG("Get filepath error.\n");
            break;
        }
        int iRet = g_pVapraFSM->Put(apPhyPath.get(), pszPath, &progress);
        if (iRet != 0) {
            DIAG_LOG("Upload file fail.\n");
            DIAG_LOG("%s %s\n", apPhyPath.get(), pszPath);
            if (iRet == -28)
                ReportNoSpace(&iSlot, &progress, pszPath, "Vapra No space left.");
            break;
        }
        VapraApiFile *pRemote = nullptr;
        LocalFile *pLocal = nullptr;
        g_pVapraFSM->GetFileInfo(pszPath, &pRemote);
        std::unique_ptr<VapraApiFile> apRemote(pRemote);
        g_pLocalFSM->GetFileInfo(pszPath, &pLocal);
        std::unique_ptr<LocalFile> apLocal(pLocal);
        if (!apRemote) {
            DIAG_LOG("Get Remote FileInfo error %s\n", pszPath);
            break;
        }
        if (!apLocal) {
            DIAG_LOG("Get Local FileInfo error %s\n", pszPath);
            break;
        }
        // The side's row first: a sync record without it would read as "deleted in the
        // cloud" to a deletion pass running meanwhile, which would delete the local file.
        {
            FileTableTransaction tx;  // the task's rows in one commit
            InsertFileInfo(apRemote.get(), "RemoteFiles");
            InsertSyncFileInfo(apLocal.get(), apRemote.get());
            tx.Commit();
        }
        g_pLocalFSM->CleanTempFile(pszID);
        DIAG_LOG("Upload Success\n");
    } while (false);

    apPhyPath.reset();
    apRow.reset();
    EndTask(&iSlot);
    return nullptr;
}

void *DownloadTask(void *pArg)
{
    std::unique_ptr<TableList> apRow(static_cast<TableList *>(pArg));
    ProgressStatus progress;
    int iSlot = -1;
    char *pszTemp = nullptr;
    const char *pszID = apRow ? apRow->GetValue(0) : nullptr;
    const char *pszPath = apRow ? apRow->GetValue(1) : nullptr;
    long long llSize = ColumnNumber(apRow.get(), 2);

    g_StatusM.AddSyncStatus(&iSlot, GetDisplayFileName(pszPath ? pszPath : ""),
                            StatusManagement::Download, &progress);
    do {
        if (!pszID || !pszPath) {
            DIAG_LOG("Get NULL value\n");
            break;
        }
        int iErr = 0;
        bool bNoSpace = false;
        long long llFree = 0;
        int iRet = g_pLocalFSM->GetRemainingSpace(&llFree);
        if (iRet != 0) {
            DIAG_LOG("GetRemainingSpace error\n");
            iErr = iRet;
        } else if (llFree < llSize) {
            DIAG_LOG("Outof local space%lld %lld\n", llSize, llFree);
            bNoSpace = true;
        }
        std::unique_ptr<VapraApiFile> apRemote;
        if (iErr == 0 && !bNoSpace) {
            VapraApiFile *pRemote = nullptr;
            iRet = g_pVapraFSM->GetFileInfo(pszPath, &pRemote);
            apRemote.reset(pRemote);
            if (iRet != 0 || !apRemote) {
                DIAG_LOG("Get GetFileInfo %s error %d\n", pszPath, iRet);
                iErr = iRet ? iRet : -1;
            }
        }
        if (iErr == 0 && !bNoSpace) {
            DIAG_LOG("Downloading file. %s\n", pszPath);
            iRet = g_pVapraFSM->Get(pszID, &progress, &pszTemp, apRemote.get());
            if (iRet != 0) {
                DIAG_LOG("Download file error.\n");
                iErr = iRet;
            }
        }
        if (iErr == 0 && !bNoSpace) {
            // Never replace a local file that appeared while downloading. The check sits right
            // before the move; what remains is the short window between this lookup and the
            // rename or copy inside Put, in which a newly created local file could still be
            // replaced. The watcher then reports the path again and nothing of the cloud side
            // is lost.
            if (g_pLocalFSM->GetFileInfo(pszPath)) {
                DIAG_LOG("File already exists\n");
                break;
            }
            iRet = g_pLocalFSM->Put(pszTemp, pszPath);
            if (iRet != 0) {
                DIAG_LOG("Put file fail.\n");
                iErr = iRet;
            } else {
                DIAG_LOG("Copy %s finished\n", pszPath);
                DIAG_LOG("Put file Success.\n");
                LocalFile *pLocal = nullptr;
                g_pLocalFSM->GetFileInfo(pszPath, &pLocal);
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
                DIAG_LOG("Update download info used %lf sec\n",
                         (double)(clock() - tStart) / CLOCKS_PER_SEC);
                break;
            }
        }
        if (bNoSpace || IsNoSpace(iErr))
            ReportNoSpace(&iSlot, &progress, pszPath, "Disk No space left.");
        else if (iErr == kErrTempDir)
            ReportNoSpace(&iSlot, &progress, pszPath, kTempFolderRefused);
    } while (false);

    if (pszTemp) {
        g_pVapraFSM->CleanTempFile(pszTemp);
        free(pszTemp);
    }
    apRow.reset();
    EndTask(&iSlot);
    return nullptr;
}

void *UpdateTask(void *pArg)
{
    std::unique_ptr<TableList> apRow(static_cast<TableList *>(pArg));
    ProgressStatus progress;
    int iSlot = -1;
    std::unique_ptr<VapraApiFile> apRemote;
    std::unique_ptr<LocalFile> apLocal;
    CStr apPhyPath;
    char *pszTemp = nullptr;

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
        std::string strName = GetDisplayFileName(pszPath);
        g_StatusM.AddSyncStatus(&iSlot, strName, StatusManagement::Verify, &progress);

        VapraApiFile *pRemote = nullptr;
        LocalFile *pLocal = nullptr;
        g_pVapraFSM->GetFileInfo(pszRemoteID, &pRemote);
        apRemote.reset(pRemote);
        g_pLocalFSM->GetFileInfo(pszLocalID, &pLocal);
        apLocal.reset(pLocal);
        if (!apRemote || !apLocal) {
            DIAG_LOG("Get File Info Error.\n");
            break;
        }

        long long llLocalTime = apLocal->getTime();
        long long llLocalSize = apLocal->getSize();
        long long llRemoteTime = apRemote->getTime();
        long long llRemoteSize = apRemote->getSize();
        if (llLocalTime != llRowLocalTime || llLocalSize != llRowLocalSize ||
            strcmp(apLocal->getID(), pszLocalID) != 0 || llRemoteTime != llRowRemoteTime ||
            llRemoteSize != llRowRemoteSize || strcmp(apRemote->getID(), pszRemoteID) != 0) {
            DIAG_LOG("File is Modified skip.\n");
            FileTableTransaction tx;
            UpdateFileInfo(apLocal.get(), "LocalFiles");
            UpdateFileInfo(apRemote.get(), "RemoteFiles");
            tx.Commit();
            break;
        }

        if (llLocalSize == llRemoteSize) {
            const char *pszRemoteHash = apRemote->getSha1();
            const char *pszLocalHash = apLocal->getSha1(&progress);
            if (!pszLocalHash || !pszRemoteHash) {
                // Without both digests nothing can be decided safely; a later cycle retries.
                DIAG_LOG("getSha1 error\n");
                break;
            }
            if (strcmp(pszLocalHash, pszRemoteHash) == 0) {
                DIAG_LOG("Update %s sha1 is match\n", pszPath);
                VapraApiFSM::SetRemoteModifyTime(pszRemoteID, pszRemoteHash, llLocalTime);
                UpdateFileInfo(apRemote.get(), "RemoteFiles");
                break;
            }
        }

        DIAG_LOG("Sha1 is not matched %s %s\n", pszLocalID, pszRemoteID);
        progress.Reset();
        g_StatusM.AddSyncStatus(&iSlot, strName, StatusManagement::Update, &progress);
        bool bLocalChanged = llLocalSize != llSyncSize || llLocalTime != llSyncTime;
        bool bRemoteChanged = llRemoteSize != llSyncSize || llRemoteTime != llSyncTime;
        if (bLocalChanged == bRemoteChanged) {
            DIAG_LOG("Confused file %s %s\n", pszLocalID, pszRemoteID);
            break;
        }

        if (bLocalChanged) {
            DIAG_LOG("Local is new file.\n");
            int iRet = -1;
            apPhyPath.reset(g_pLocalFSM->Get(pszLocalID));
            if (apPhyPath)
                iRet = g_pVapraFSM->Put(apPhyPath.get(), pszPath, &progress);
            if (iRet == 0) {
                DIAG_LOG("Upload %s Success\n", pszPath);
                DIAG_LOG("Mtime = %lld\n", llLocalTime);
                FileTableTransaction tx;
                SendQuery(nullptr, "UPDATE %s SET MTIME= %lld , SIZE = %lld WHERE PATH = '%q';",
                          "SyncFiles", llLocalTime, llLocalSize, pszPath);
                SendQuery(nullptr, "UPDATE %s SET MTIME= %lld , SIZE = %lld WHERE PATH = '%q';",
                          "RemoteFiles", llLocalTime, llLocalSize, pszPath);
                tx.Commit();
            } else {
                DIAG_LOG("Copy '%s' error.", pszPath);
                if (iRet == -28)
                    ReportNoSpace(&iSlot, &progress, pszPath, "Vapra No space left.");
            }
            break;
        }

        DIAG_LOG("Remote is new file.\n");
        bool bShort = false;
        int iRet = -1;
        long long llFree = 0;
        int iSpace = g_pLocalFSM->GetRemainingSpace(&llFree);
        if (IsNoSpace(iSpace) || (iSpace == 0 && llFree < llRowRemoteSize)) {
            bShort = true;
        } else {
            iRet = g_pVapraFSM->Get(pszRemoteID, &progress, &pszTemp);
            if (iRet == 0)
                iRet = g_pLocalFSM->Put(pszTemp, pszPath);
            if (IsNoSpace(iRet))
                bShort = true;
        }
        if (iRet == 0) {
            DIAG_LOG("Download %s Success\n", pszPath);
            FileTableTransaction tx;
            SendQuery(nullptr, "UPDATE %s SET MTIME= %lld , SIZE = %lld WHERE PATH = '%q';",
                      "SyncFiles", llRowRemoteTime, llRowRemoteSize, pszPath);
            SendQuery(nullptr, "UPDATE %s SET MTIME= %lld , SIZE = %lld WHERE PATH = '%q';",
                      "LocalFiles", llRowRemoteTime, llRowRemoteSize, pszPath);
            tx.Commit();
        } else {
            DIAG_LOG("Copy '%s' error.", pszPath);
            if (bShort)
                ReportNoSpace(&iSlot, &progress, pszPath, "Disk No space left.");
            else if (iRet == kErrTempDir)
                ReportNoSpace(&iSlot, &progress, pszPath, kTempFolderRefused);
        }
    } while (false);

    if (pszTemp) {
        g_pVapraFSM->CleanTempFile(pszTemp);
        free(pszTemp);
    }
    apRemote.reset();
    apLocal.reset();
    apPhyPath.reset();
    apRow.reset();
    EndTask(&iSlot);
    return nullptr;
}
