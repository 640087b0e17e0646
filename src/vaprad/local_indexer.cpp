// The local indexer thread: a full index of the sync folder into LocalFiles (one
// transaction, a watch registered per folder on the way), then the watcher's due events
// applied in batches (one transaction each). It sets bLocalIndexed and g_bReSync whenever
// the table is complete or has changed.
//
// Lock order: the database mutex is taken first and held across a whole pass; the watcher's
// eventMutex is taken only inside its own members. No pause is taken with the database
// mutex held, so the planner and the tasks are never shut out while the indexer waits.
//
// While sync is halted (the sync folder is missing, lost or not the one synced before) the
// indexer does nothing: what is at the root's path is not indexed. When the root's own watch
// reports it deleted, moved or unmounted, the indexer halts sync (the main loop checks the
// folder again) and indexes everything anew once the halt is lifted.
#include "local_indexer.h"
#include "vapra_errors.h"

#include <errno.h>
#include <strings.h>

#include <memory>
#include <string>

#include "filetable.h"
#include "guard_state.h"
#include "local_indexer_int.h"
#include "localfsm.h"
#include "localfsm_int.h"
#include "vapra_util.h"
#include "vaprad.h"

namespace {

const char *const kLocalTable = "LocalFiles";
const long kRetryPauseMs = 20000;

// Removes the rows of a path and of everything below it (a literal prefix): 0 or -1.
int ForgetLocalPath(const char *pszPath)
{
    int iRet = DeleteSubPaths(kLocalTable, pszPath);
    int iDel = SendQuery(nullptr, "Delete FROM %s WHERE path = '%q';", kLocalTable, pszPath);
    return iRet == 0 ? iDel : iRet;
}

}  // namespace

bool IsLocalFileVaild(FileInfo *pFileInfo)
{
    if (!pFileInfo)
        return false;
    const char *pszName = pFileInfo->getName();
    if (!pszName || strcmp(pszName, ".") == 0 || strcmp(pszName, "..") == 0)
        return false;
    bool bFolder = pFileInfo->isFolder();
    if (!bFolder && strcasecmp(pszName, "Thumbs.db") == 0)
        return false;
    if (strchr(pszName, ':'))
        return false;
    // Our own copy in progress (renamed into place when complete) is never a user file.
    if (!bFolder && strncmp(pszName, LOCAL_PUT_TEMP_PREFIX, strlen(LOCAL_PUT_TEMP_PREFIX)) == 0)
        return false;
    return true;
}

int GetPathFromDir(char *pszDirPath, const char *pszDir, int l)
{
    if (!pszDirPath || !pszDir) {
        DIAG_LOG("NULL Value\n");
        return kErrInvalid;
    }
    size_t iLen = strlen(pszDir);
    if (l <= 0 || iLen >= (size_t)l) {
        DIAG_LOG("Path is too long\n");
        return kErrInvalid;
    }
    memcpy(pszDirPath, pszDir, iLen + 1);
    if (strcmp(pszDirPath, "/") != 0 && iLen > 0 && pszDirPath[iLen - 1] == '/')
        pszDirPath[iLen - 1] = 0;
    return 0;
}

int MointerLocalFilesIn(LocalFSM *pFSM, const char *pszID, const char *pszDir, int ilevel)
{
    if (!pFSM || !pszID || !pszDir)
        return kErrInvalid;
    Lock db(GetFileTableMutex());
    if (ilevel == 0)
        SendQuery(nullptr, "BEGIN;");

    int iRet = pFSM->WatchFolder(pszID);
    if (iRet < 0 && ilevel > 0 && (iRet == -ENOENT || iRet == -ENOTDIR)) {
        // Gone since its parent was listed: its Delete event follows, nothing to index.
        DIAG_LOG("Folder %s vanished while indexing\n", pszID);
        iRet = 0;
    } else if (iRet >= 0) {
        iRet = 0;
        LocalFileList *pRawList = nullptr;
        int iListRet = pFSM->List(&pRawList, pszID, pszDir);
        if (iListRet != 0) {
            DIAG_LOG("List error\n");
            iRet = iListRet;
        } else {
            std::unique_ptr<LocalFileList> list(pRawList);
            bool bStopped = false;
            while (iRet == 0 && list->HasNext()) {
                FileInfo *pEntry = list->GetFileInfo();
                if (IsLocalFileVaild(pEntry)) {
                    int iIns = InsertFileInfo(pEntry, kLocalTable);
                    if (iIns < 0) {
                        DIAG_LOG("INSERT error\n");
                        iRet = iIns;
                        bStopped = true;
                        break;
                    }
                    if (pEntry->isFolder()) {
                        std::string strSub = std::string(pEntry->getFullPath()) + "/";
                        int iSub = MointerLocalFilesIn(pFSM, pEntry->getID(), strSub.c_str(), ilevel + 1);
                        if (iSub != 0) {
                            DIAG_LOG("MointerLocalFiles error %s\n", pszID);
                            iRet = iSub;
                            bStopped = true;
                            break;
                        }
                    }
                }
                iRet = list->Next();
            }
            if (!bStopped)
                DIAG_LOG("Mointer %d\n", iRet);
        }
    }

    if (ilevel == 0 && EndTransaction(iRet >= 0) != 0 && iRet >= 0)
        iRet = -1;
    return iRet;
}

int MointerLocalFiles(const char *pszID, const char *pszDir, int ilevel)
{
    return MointerLocalFilesIn(g_pLocalFSM, pszID, pszDir, ilevel);
}

int UpdateLocalTableIn(LocalFSM *pFSM)
{
    if (!pFSM)
        return kErrInvalid;
    Lock db(GetFileTableMutex());
    DIAG_LOG("Starting UpdateLocalTable\n");
    SendQuery(nullptr, "BEGIN;");

    int iRet = 0;
    std::unique_ptr<LocalEvent> event;
    for (;;) {
        event.reset(pFSM->GetEvent());
        if (!event) {
            if (iRet == 0) {
                if (EndTransaction(true) == 0) {
                    DIAG_LOG("Event Update local table over\n");
                    return 0;
                }
                iRet = -1;
            }
            break;
        }
        const char *pszPath = event->GetPath();
        DIAG_LOG("GetEvent %s\n", pszPath);
        bool bFailed = false;
        LocalEvent::Type eType = event->type;
        if (eType == LocalEvent::Delete) {
            // The last notice of a path may say it went away although something is there
            // again (a file swapped into place sends "moved away" last): what is there counts.
            // Rows below it go first: a folder there now is indexed afresh.
            LocalFile probe;
            if (probe.SetPath(pszPath, pFSM->pszRootPath) == 0) {
                eType = LocalEvent::Create;
                if (probe.isFolder())
                    DeleteSubPaths(kLocalTable, pszPath);
            }
        }
        switch (eType) {
        case LocalEvent::Create: {
            LocalFile *pRaw = nullptr;
            int iInfo = pFSM->GetFileInfo(pszPath, &pRaw);
            if (iInfo == -ELOOP || iInfo == kErrNotFileOrFolder) {
                // Now a link (or something else that is not synced): no longer an entry.
                iRet = ForgetLocalPath(pszPath);
                break;
            }
            if (iInfo != 0)
                break;  // gone again already
            std::unique_ptr<LocalFile> entry(pRaw);
            if (!IsLocalFileVaild(entry.get()))
                break;
            iRet = InsertFileInfo(entry.get(), kLocalTable);
            if (iRet != 0) {
                DIAG_LOG("InsertFileInfo error\n");
                bFailed = true;
                break;
            }
            if (entry->isFolder()) {
                // It may arrive already filled (moved in): watch and record all of it.
                DIAG_LOG("Add watch %s\n", pszPath);
                std::string strSub = std::string(entry->getFullPath()) + "/";
                iRet = MointerLocalFilesIn(pFSM, entry->getID(), strSub.c_str(), 1);
                if (iRet != 0)
                    bFailed = true;
            }
            break;
        }
        case LocalEvent::Modify: {
            LocalFile *pRaw = nullptr;
            int iInfo = pFSM->GetFileInfo(pszPath, &pRaw);
            if (iInfo == -ELOOP || iInfo == kErrNotFileOrFolder) {
                iRet = ForgetLocalPath(pszPath);
                break;
            }
            if (iInfo != 0)
                break;
            std::unique_ptr<LocalFile> entry(pRaw);
            if (IsLocalFileVaild(entry.get()))
                iRet = UpdateFileInfo(entry.get(), kLocalTable);
            break;
        }
        case LocalEvent::Delete: iRet = ForgetLocalPath(pszPath); break;
        default:
            iRet = kErrOverflow;
            bFailed = true;
            break;
        }
        if (bFailed)
            break;
    }

    DIAG_LOG("Event Update local table fail\n");
    EndTransaction(false);
    return iRet;
}

int UpdateLocalTable() { return UpdateLocalTableIn(g_pLocalFSM); }

void LocalIndexerStep(LocalFSM *pFSM, int *piSID, int *piLastResult)
{
    if (pFSM->TakeRootLost()) {
        bLocalIndexed = false;
        Guard_SetHalted(kHaltRootLost);
    }
    if (Guard_IsHalted()) {
        // Nothing at the root's path is indexed until the main loop finds the right folder.
        bLocalIndexed = false;
        g_StatusM.Remove(piSID);
        Vaprad_Wait(kMainLoopMs);
        return;
    }
    if (!pFSM->IsEventReady() || *piLastResult != 0) {
        int iRet = 0;
        {
            Lock db(GetFileTableMutex());
            bLocalIndexed = false;
            Guard_ResetSkippedLinks();  // the full index reports the links still there
            g_StatusM.Add(piSID, StatusManagement::Top, "Indexing Local Files...");
            DeleteTable(kLocalTable);
            CreateFileInfoTable(kLocalTable);
            iRet = pFSM->ResetEvent();
            if (iRet != 0) {
                DIAG_LOG("ResetEvent Fail %d...\n", iRet);
            } else {
                iRet = MointerLocalFilesIn(pFSM, "/", "/", 0);
                if (iRet != 0)
                    DIAG_LOG("MointerLocalFiles Fail %d...\n", iRet);
            }
            *piLastResult = iRet;
            if (iRet == 0) {
                pFSM->SetEventReady();
                g_bReSync = true;
                bLocalIndexed = true;
            }
        }
        if (iRet != 0)
            Vaprad_Wait(kRetryPauseMs);  // retried from scratch, without limit
        return;
    }

    if (pFSM->HasEvent()) {
        g_StatusM.Add(piSID, StatusManagement::Top, "Update Local Files List...");
        int iRet = UpdateLocalTableIn(pFSM);
        if (iRet != 0) {
            DIAG_LOG("UpdateLocalTable Fail\n");
            Vaprad_Wait(kRetryPauseMs);
            // The batch's events are gone with the rollback; unless the event itself was the
            // problem, index everything again so that none of those changes is lost.
            if (iRet != kErrOverflow) {
                DIAG_LOG("Changes of the failed batch are recovered by a full index\n");
                pFSM->ResetEvent();
            }
        } else {
            g_bReSync = true;
            bLocalIndexed = true;
        }
        return;
    }

    g_StatusM.Remove(piSID);
    pFSM->WaitEvent(1);
}

void *LocalTableUpdater(void *)
{
    int iSID = -1;
    int iLastResult = 0;
    g_StatusM.Add(&iSID, StatusManagement::Top, "Indexing Local Files...");
    for (;;) {
        if (g_bStopping || !g_pLocalFSM) {
            // Nothing more to index once a stop was asked for; the process ends soon.
            Vapra_SleepMs(kMainLoopMs);
            continue;
        }
        LocalIndexerStep(g_pLocalFSM, &iSID, &iLastResult);
    }
    return nullptr;
}
