// The verification pass: settles paths present on both sides that disagree while the sync
// record cannot say which side changed (no record yet, or both sides differ from it). Equal
// contents let the cloud copy adopt the local time through the modification-time map;
// different contents move the local file aside under a free conflict name, so that both
// versions survive and later cycles carry each to the other side.
//
// A file disagrees with another row of its path when its MTIME or its SIZE differs, the same
// rule the sync-record update and the planner use, so a content change within one second is
// never taken as "in sync".
#include <strings.h>

#include <memory>

#include "filetable.h"
#include "localfsm.h"
#include "planner.h"
#include "vapra_fsm.h"
#include "vapra_util.h"
#include "vaprad.h"
#include "vaprad_tasks.h"

int VerifyFiles()
{
    TableList *pResult = nullptr;
    SendQuery(&pResult,
              "SELECT l.id, r.id, l.MTIME, r.MTIME FROM %s l,%s r LEFT JOIN %s s on l.PATH = s.PATH WHERE l.PATH = r.PATH and (l.isFolder <> r.isFolder or ((l.MTIME <> r.MTIME or l.SIZE <> r.SIZE) and l.isFolder = 0)) and ( s.PATH is NULL or (l.isFolder <> s.isFolder or ((l.MTIME <> s.MTIME or l.SIZE <> s.SIZE) and s.isFolder = 0)) and (r.isFolder <> s.isFolder or ((r.MTIME <> s.MTIME or r.SIZE <> s.SIZE) and s.isFolder = 0)) ) LIMIT %d;",
              "LocalFiles", "RemoteFiles", "SyncFiles", 512);
    if (!pResult)
        return 0;
    // A verification is named after its path like a transfer, so a path still being verified
    // (or transferred) from an earlier cycle is not queued again.
    int iQueued = 0;
    for (TableList *pRow = pResult; pRow; pRow = pRow->pNext) {
        const char *pszPath = pRow->GetValue(0);
        if (!pszPath || TransferExecuter.IsTaskRunning(pszPath))
            continue;
        TransferExecuter.AddTask(pszPath, VerifyTask, pRow->Copy(), nullptr);
        ++iQueued;
    }
    delete pResult;
    return iQueued > 0 ? 1 : 0;
}

void *VerifyTask(void *pData)
{
    std::unique_ptr<TableList> apRow(static_cast<TableList *>(pData));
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
        g_StatusM.AddSyncStatus(&iSlot, GetDisplayFileName(pszRemoteID), StatusManagement::Verify,
                                &progress);

        VapraApiFile *pRemote = nullptr;
        if (g_pVapraFSM->GetFileInfo(pszRemoteID, &pRemote) != 0 || !pRemote) {
            DIAG_LOG("GetFileInfo error\n");
            break;
        }
        apRemote.reset(pRemote);
        LocalFile *pLocal = nullptr;
        if (g_pLocalFSM->GetFileInfo(pszLocalID, &pLocal) != 0 || !pLocal) {
            DIAG_LOG("pLocalFile error\n");
            break;
        }
        apLocal.reset(pLocal);

        bool bLocalSame = apLocal->getTime() == llRowLocalTime;
        bool bRemoteSame = apRemote->getTime() == llRowRemoteTime;
        if (!bLocalSame) {
            DIAG_LOG("Local File is Changed %s\n", pszLocalID);
            UpdateFileInfo(apLocal.get(), "LocalFiles");
        }
        if (!bRemoteSame) {
            DIAG_LOG("Remote File is Changed %s\n", pszLocalID);
            UpdateFileInfo(apRemote.get(), "RemoteFiles");
        }
        if (!bLocalSame || !bRemoteSame)
            break;

        const char *pszRemoteHash = apRemote->getSha1();
        const char *pszLocalHash = apLocal->getSha1(&progress);
        if (!pszRemoteHash || !pszLocalHash || !*pszRemoteHash) {
            DIAG_LOG("getSha1 error\n");
            break;
        }
        if (strncasecmp(pszLocalHash, pszRemoteHash, strlen(pszRemoteHash)) == 0) {
            DIAG_LOG("File: %s  sha1 is match %s\n", pszRemoteID, pszRemoteHash);
            VapraApiFSM::RemoveRemoteModifyTime(pszLocalID);
            VapraApiFSM::SetRemoteModifyTime(pszLocalID, pszRemoteHash, apLocal->getTime());
            // The entry reads its time through the map, so the row now carries the local time.
            UpdateFileInfo(apRemote.get(), "RemoteFiles");
        } else {
            const char *pszPhyPath = apLocal->getPhyPath();
            DIAG_LOG("Rename file %s\n", pszPhyPath ? pszPhyPath : "");
            if (!pszPhyPath || RenameFile(pszPhyPath) != 0)
                DIAG_LOG("Rename file error %s\n", strerror(errno));
        }
    } while (false);

    g_StatusM.Remove(&iSlot);
    apRow.reset();
    g_bReSync = true;
    DIAG_LOG("Set g_bReSync true\n");
    return nullptr;
}
