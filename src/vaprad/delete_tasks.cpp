// Folder-creation and delete tasks, run on g_Executer; the planner waits for all of them at
// the end of its pass. One body serves both sides through the FileSystemManager interface.
//
// Deleting a folder never destroys what changed since the last synchronisation:
// - on the NAS (the folder was deleted in the cloud) only entries that still match their sync
//   record, and that the cloud confirms gone, are removed; anything new or changed, or still
//   in the cloud, is kept, and with it the folder, whose sync records are then dropped so that
//   later cycles upload what was kept. A kept file whose recorded version the cloud still
//   holds keeps its record: it is that version or a newer one of it, never a stranger to be
//   met as a conflict (which would move a file still being written away from its name);
// - in the cloud (the folder was deleted on the NAS) only the folder object is removed here:
//   the cloud has no real folders, so the rows of the objects below stay, and the same cycle's
//   file-deletion pass deletes those objects, each after its own re-check.
#include <errno.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "filetable.h"
#include "guard_state.h"
#include "localfsm.h"
#include "sync_context.h"
#include "vapra_errors.h"
#include "vapra_fsm.h"
#include "vapra_util.h"
#include "vaprad.h"
#include "vaprad_tasks.h"

namespace {

const char *SideTable(const SyncContext &ctx, FileSystemManager *pFSM)
{
    if (pFSM && pFSM == ctx.pLocal)
        return "LocalFiles";
    if (pFSM && pFSM == ctx.pRemote)
        return "RemoteFiles";
    return nullptr;
}

// Forgets a path removed from a side: its row in that side's table and its sync record.
void ForgetPath(const char *pszTable, const char *pszPath)
{
    FileTableTransaction tx;
    SendQuery(nullptr, "Delete FROM %s WHERE path = '%q';", pszTable, pszPath);
    SendQuery(nullptr, "Delete FROM %s WHERE path = '%q';", "SyncFiles", pszPath);
    tx.Commit();
}

struct SyncRecord {
    long long llTime;
    long long llSize;
    bool bFolder;
    const char *pszInode;  // null: no identity recorded (older records)
    FileIdentity id;
    std::string strDigest;  // the synced content's digest, "" when unknown
};

// Sync records of every path below pszPath, read once with a literal prefix range.
std::map<std::string, SyncRecord> SyncRecordsBelow(const char *pszPath)
{
    std::map<std::string, SyncRecord> mapRecords;
    TableList *pRows = nullptr;
    std::string strLow = std::string(pszPath) + "/";
    std::string strHigh = std::string(pszPath) + "0";  // '0' follows '/'
    SendQuery(
        &pRows,
        "SELECT PATH, MTIME, SIZE, ISFOLDER, MTIMENS, CTIMENS, INODE, DIGEST FROM SyncFiles WHERE PATH > '%q' AND PATH < '%q';",
        strLow.c_str(), strHigh.c_str());
    for (TableList *pRow = pRows; pRow; pRow = pRow->pNext) {
        if (pRow->iCol < 8 || !pRow->ppszColValue[0])
            continue;
        char **ppsz = pRow->ppszColValue;
        SyncRecord rec;
        rec.llTime = ppsz[1] ? strtoll(ppsz[1], nullptr, 10) : 0;
        rec.llSize = ppsz[2] ? strtoll(ppsz[2], nullptr, 10) : 0;
        rec.bFolder = ppsz[3] && strtoll(ppsz[3], nullptr, 10) != 0;
        rec.pszInode = ppsz[6] ? "" : nullptr;
        rec.id.llSize = rec.llSize;
        rec.id.llMtimeNs = ppsz[4] ? strtoll(ppsz[4], nullptr, 10) : 0;
        rec.id.llCtimeNs = ppsz[5] ? strtoll(ppsz[5], nullptr, 10) : 0;
        rec.id.llInode = ppsz[6] ? strtoll(ppsz[6], nullptr, 10) : 0;
        rec.strDigest = ppsz[7] ? ppsz[7] : "";
        mapRecords[ppsz[0]] = rec;
    }
    delete pRows;
    return mapRecords;
}

// What the cloud holds at a path, asked at this moment.
enum class InCloud {
    Gone,      // confirmed: no object
    Recorded,  // the version of the path's sync record
    Other,     // another version, or the lookup failed
};

// Whether the cloud still holds pszPath, asked at this moment: a NAS copy is removed only when
// the cloud confirms that the version is gone. The listing the decision came from may be older
// than an upload of this very path (its row written after the listing began and then taken
// out by it), and a folder's marker may go while objects below it stay. A found object's row
// is written back, so the next pass meets it again; a lookup that fails counts as still there.
// With pRecord, a found object is told Recorded when it is the record's version (its digest,
// or its time and size where the record has no digest).
InCloud LookUpInCloud(const SyncContext &ctx, const char *pszPath, const SyncRecord *pRecord, bool bLogKept = true)
{
    if (!ctx.pRemote)
        return InCloud::Other;
    FileInfo *pEntry = nullptr;
    int iRet = ctx.pRemote->GetFileInfo(pszPath, &pEntry);
    std::unique_ptr<FileInfo> apEntry(pEntry);
    if (iRet == -ENOENT)
        return InCloud::Gone;
    if (iRet != 0 || !apEntry) {
        DIAG_LOG("Keep %s: the cloud could not be asked (%d)\n", pszPath, iRet);
        return InCloud::Other;
    }
    // A large object's row and comparison take its content's digest, not the manifest's.
    VapraApiFile *pObject = dynamic_cast<VapraApiFile *>(apEntry.get());
    bool bDigestKnown = !pObject || !ctx.pCloudFSM || ctx.pCloudFSM->ResolveDigest(pObject) == 0;
    InsertFileInfo(apEntry.get(), "RemoteFiles");
    if (bLogKept)
        DIAG_LOG("Keep %s: still in the cloud\n", pszPath);
    if (!pRecord || pRecord->bFolder || apEntry->isFolder() || !bDigestKnown)
        return InCloud::Other;
    const char *pszDigest = pObject ? pObject->getSha1() : nullptr;
    bool bSame = !pRecord->strDigest.empty()
                     ? pszDigest && strcasecmp(pszDigest, pRecord->strDigest.c_str()) == 0
                     : apEntry->getTime() == pRecord->llTime && apEntry->getSize() == pRecord->llSize;
    return bSame ? InCloud::Recorded : InCloud::Other;
}

bool StillInCloud(const SyncContext &ctx, const char *pszPath)
{
    return LookUpInCloud(ctx, pszPath, nullptr) != InCloud::Gone;
}

// Whether the local entry strPath no longer exists.
bool LocalGone(LocalFSM *pLocalFsm, const std::string &strPath)
{
    LocalFile *pEntry = nullptr;
    int iRet = pLocalFsm->GetFileInfo(strPath.c_str(), &pEntry);
    delete pEntry;
    return iRet == -ENOENT;
}

// Removes below the local folder strPath (relative) every file that still matches its sync
// record, then every folder that became empty, deepest first. Paths removed are appended to
// vecRemoved, and files removed counted in iFiles; kept files whose recorded version the
// cloud still holds go to setRecordsKept. True when the folder itself is gone. Entries the
// listing leaves out (links, excluded names, special files) are never touched and keep their
// folder.
bool RemoveUnchangedLocal(const SyncContext &ctx, LocalFSM *pLocalFsm, const std::string &strPath,
                          const std::map<std::string, SyncRecord> &mapRecords,
                          std::vector<std::string> &vecRemoved, int &iFiles, std::set<std::string> &setRecordsKept)
{
    // Tasks for a folder and for folders below it run side by side, so any part of the tree
    // may vanish under this walk: what is gone counts as removed, never as kept.
    struct Child {
        std::string strPath;
        bool bFolder;
        long long llTime, llSize;
        FileIdentity id;
    };
    std::vector<Child> vecChildren;
    {
        LocalFileList *pRaw = nullptr;
        if (pLocalFsm->List(&pRaw, strPath.c_str(), strPath.c_str()) != 0)
            return LocalGone(pLocalFsm, strPath);
        std::unique_ptr<LocalFileList> list(pRaw);
        int iRet = 0;
        while (iRet == 0 && list->HasNext()) {
            LocalFile *pEntry = list->pFileInfo;
            if (strcmp(pEntry->getName(), ".") != 0 && strcmp(pEntry->getName(), "..") != 0)
                vecChildren.push_back(Child{pEntry->getFullPath(), pEntry->isFolder(), pEntry->getTime(),
                                            pEntry->getSize(), FileIdentity_FromStat(pEntry->filestat)});
            iRet = list->Next();
        }
        if (iRet != 0)
            return false;  // not listed whole: nothing of it is judged gone
    }

    bool bKept = false;
    for (const Child &child : vecChildren) {
        if (child.bFolder) {
            if (!RemoveUnchangedLocal(ctx, pLocalFsm, child.strPath, mapRecords, vecRemoved, iFiles,
                                      setRecordsKept))
                bKept = true;
            continue;
        }
        // Unchanged by time and size, and by the identity the record keeps: a rewrite that
        // kept both is not taken for the synced version.
        auto it = mapRecords.find(child.strPath);
        const SyncRecord *pRecord = it != mapRecords.end() && !it->second.bFolder ? &it->second : nullptr;
        bool bUnchanged = pRecord && child.llTime == pRecord->llTime && child.llSize == pRecord->llSize &&
                          (!pRecord->pszInode || FileIdentity_Same(child.id, pRecord->id));
        if (!bUnchanged) {
            DIAG_LOG("Keep changed file %s\n", child.strPath.c_str());
            bKept = true;
            // A change made to the version the cloud still holds (an upload of this file that
            // reached the cloud after the folder was deleted there) is an update of it.
            if (pRecord && LookUpInCloud(ctx, child.strPath.c_str(), pRecord, false) == InCloud::Recorded)
                setRecordsKept.insert(child.strPath);
            continue;
        }
        InCloud eCloud = LookUpInCloud(ctx, child.strPath.c_str(), pRecord);
        if (eCloud != InCloud::Gone) {
            bKept = true;
            if (eCloud == InCloud::Recorded)
                setRecordsKept.insert(child.strPath);
            continue;
        }
        // Only the version judged unchanged before the lookup: a write made meanwhile keeps it.
        int iRet = pLocalFsm->RemoveFileIfSame(child.strPath.c_str(), child.id);
        if (iRet == kErrPrecondition) {
            DIAG_LOG("Keep changed file %s\n", child.strPath.c_str());
            bKept = true;
            continue;
        }
        if (iRet == 0 || (iRet == kErrInvalid && LocalGone(pLocalFsm, child.strPath))) {
            vecRemoved.push_back(child.strPath);
            ++iFiles;
        } else {
            bKept = true;
        }
    }
    if (bKept)
        return false;
    int iRet = pLocalFsm->RemoveEmptyFolder(strPath.c_str());
    if (iRet != 0 && iRet != -ENOENT)
        return false;
    vecRemoved.push_back(strPath);
    return true;
}

}  // namespace

void *CreateFolerTask(TableList *pTable, FileSystemManager *pFSM)
{
    return CreateFolerTaskIn(DaemonContext(), pTable, pFSM);
}

void *CreateFolerTaskIn(const SyncContext &ctx, TableList *pTable, FileSystemManager *pFSM)
{
    std::unique_ptr<TableList> apRow(pTable);
    const char *pszPath = apRow ? apRow->GetValue(0) : nullptr;
    if (pszPath) {
        if (pFSM->Mkdir(pszPath) != 0)
            DIAG_LOG("Create Folder Error: %s\n", pszPath);
        const char *pszTable = SideTable(ctx, pFSM);
        if (pszTable) {
            FileInfo *pEntry = nullptr;
            int iRet = pFSM->GetFileInfo(pszPath, &pEntry);
            std::unique_ptr<FileInfo> apEntry(pEntry);
            if (iRet == 0 && apEntry)
                InsertUnsyncFolderInfo(apEntry.get(), pszTable);
        } else {
            DIAG_LOG("Error no such FSM\n");
        }
    }
    return nullptr;
}

void *DelFolderTask(TableList *pTable, FileSystemManager *pFSM)
{
    return DelFolderTaskIn(DaemonContext(), pTable, pFSM);
}

void *DelFolderTaskIn(const SyncContext &ctx, TableList *pTable, FileSystemManager *pFSM)
{
    std::unique_ptr<TableList> apRow(pTable);
    const char *pszID = apRow ? apRow->GetValue(0) : nullptr;
    const char *pszPath = apRow ? apRow->GetValue(1) : nullptr;
    const char *pszTable = SideTable(ctx, pFSM);

    if (pszID && pszPath && pszTable) {
        if (pFSM == ctx.pLocal) {
            // Only the sync folder's own manager can tell what below changed: any other local
            // manager removes nothing, as if the folder's whole content had been kept.
            LocalFSM *pLocalFsm = dynamic_cast<LocalFSM *>(pFSM);
            std::map<std::string, SyncRecord> mapRecords = SyncRecordsBelow(pszPath);
            std::vector<std::string> vecRemoved;
            std::set<std::string> setRecordsKept;
            int iFiles = 0;
            bool bGone = pLocalFsm && RemoveUnchangedLocal(ctx, pLocalFsm, pszID, mapRecords, vecRemoved, iFiles,
                                                           setRecordsKept);
            Guard_NoteDeletions(kSideLocal, iFiles, time(nullptr));
            for (const std::string &strRemoved : vecRemoved)
                ForgetPath("LocalFiles", strRemoved.c_str());
            if (bGone) {
                DeleteSubPaths("LocalFiles", pszPath);
                DeleteSubPaths("SyncFiles", pszPath);
                DIAG_LOG("Deleting Folder: \"%s\" success\n", pszPath);
                // A transfer of the same cycle may have made the folder again (a file new in
                // the cloud below it): what is there now is indexed afresh, rows and all.
                if (pLocalFsm->GetFileInfo(pszPath))
                    pLocalFsm->AddEvent(new LocalEvent(LocalEvent::Create, pszPath));
            } else {
                // What was kept is new again: without its records it is uploaded, and the
                // folder is created in the cloud once more. A file whose recorded version the
                // cloud still holds keeps its record, so a change of it is an update.
                FileTableTransaction tx;
                SendQuery(nullptr, "Delete FROM %s WHERE path = '%q';", "SyncFiles", pszPath);
                if (setRecordsKept.empty()) {
                    DeleteSubPaths("SyncFiles", pszPath);
                } else {
                    for (const auto &kv : mapRecords)
                        if (!setRecordsKept.count(kv.first))
                            SendQuery(nullptr, "Delete FROM %s WHERE path = '%q';", "SyncFiles", kv.first.c_str());
                }
                tx.Commit();
                DIAG_LOG("Deleting Folder: \"%s\" fail %d\n", pszPath, kErrNotEmpty);
            }
        } else {
            int iRet = pFSM->Remove(pszID);
            if (iRet == 0) {
                ForgetPath(pszTable, pszPath);
                DIAG_LOG("Deleting Folder: \"%s\" success\n", pszPath);
            } else {
                DIAG_LOG("Deleting Folder: \"%s\" fail %d\n", pszPath, iRet);
            }
        }
    }
    apRow.reset();
    *ctx.pReSync = true;
    DIAG_LOG("Set g_bReSync true\n");
    return nullptr;
}

// Whether a local file is still the version its sync record was made with, by the identity
// the planner hands over (columns 5 to 7): a rewrite that kept its time and size, up to this
// moment, is not deleted. Records that name no local version (INODE 0) never match; records
// from before identities were kept (NULL) and cloud entries pass on time and size alone.
static bool IsRecordedVersion(FileInfo *pEntry, TableList *pRow)
{
    LocalFile *pLocal = dynamic_cast<LocalFile *>(pEntry);
    const char *pszInode = pRow->iCol > 7 ? pRow->ppszColValue[7] : nullptr;
    if (!pLocal || pLocal->isFolder() || !pszInode)
        return true;
    FileIdentity idRecord;
    idRecord.llSize = pLocal->getSize();
    idRecord.llMtimeNs = pRow->ppszColValue[5] ? strtoll(pRow->ppszColValue[5], nullptr, 10) : 0;
    idRecord.llCtimeNs = pRow->ppszColValue[6] ? strtoll(pRow->ppszColValue[6], nullptr, 10) : 0;
    idRecord.llInode = strtoll(pszInode, nullptr, 10);
    return FileIdentity_Same(FileIdentity_FromStat(pLocal->filestat), idRecord);
}

void *DeleteTask(TableList *pTable, FileSystemManager *pFSM)
{
    return DeleteTaskIn(DaemonContext(), pTable, pFSM);
}

void *DeleteTaskIn(const SyncContext &ctx, TableList *pTable, FileSystemManager *pFSM)
{
    std::unique_ptr<TableList> apRow(pTable);
    const char *pszID = apRow ? apRow->GetValue(0) : nullptr;
    const char *pszPath = apRow ? apRow->GetValue(1) : nullptr;
    const char *pszSyncTime = apRow ? apRow->GetValue(2) : nullptr;
    const char *pszParent = apRow ? apRow->GetValue(3) : nullptr;
    std::unique_ptr<FileInfo> apEntry;

    DIAG_LOG("Start deleting %s\n", pszID ? pszID : "");
    do {
        if (!pszID || !pszPath)
            break;
        DIAG_LOG("FindFile Fileinfo: \"%s\" \"%s\"\n", pszID, pszParent ? pszParent : "");
        FileInfo *pEntry = nullptr;
        if (pFSM->GetFileInfo(pszID, &pEntry) != 0 || !pEntry) {
            DIAG_LOG("Get FileInfo Fail\n");
            break;
        }
        apEntry.reset(pEntry);
        long long llSyncTime = pszSyncTime ? strtoll(pszSyncTime, nullptr, 10) : 0;
        // The planner also hands over the record's size; a file whose size changed within the
        // recorded second has new content all the same.
        const char *pszSyncSize = apRow->iCol > 4 ? apRow->ppszColValue[4] : nullptr;
        bool bSizeChanged = pszSyncSize && !apEntry->isFolder() &&
                            apEntry->getSize() != strtoll(pszSyncSize, nullptr, 10);
        if (apEntry->getTime() != llSyncTime || bSizeChanged || !IsRecordedVersion(apEntry.get(), apRow.get())) {
            DIAG_LOG("File was Modified\n");
            break;
        }
        if (pFSM == ctx.pLocal && !apEntry->isFolder() && StillInCloud(ctx, pszID))
            break;
        // A local file goes only as it was judged above: the lookup took a round trip, and a
        // write made meanwhile keeps it.
        LocalFile *pLocalEntry = dynamic_cast<LocalFile *>(apEntry.get());
        LocalFSM *pLocalFsm = dynamic_cast<LocalFSM *>(pFSM);
        int iRet = pFSM == ctx.pLocal && pLocalEntry && pLocalFsm && !pLocalEntry->isFolder()
                       ? pLocalFsm->RemoveFileIfSame(pszID, FileIdentity_FromStat(pLocalEntry->filestat))
                       : pFSM->Remove(pszID);
        if (iRet == kErrPrecondition) {
            DIAG_LOG("File was Modified\n");
            break;
        }
        if (iRet != 0) {
            DIAG_LOG("Deleting File %s fail %d\n", pszID, iRet);
            break;
        }
        const char *pszTable = SideTable(ctx, pFSM);
        if (pszTable)
            ForgetPath(pszTable, pszPath);
        Guard_NoteDeletions(pFSM == ctx.pLocal ? kSideLocal : kSideRemote, 1, time(nullptr));
        DIAG_LOG("Deleting File: \"%s\" success\n", pszPath);
    } while (false);

    *ctx.pReSync = true;
    DIAG_LOG("Set g_bReSync true\n");
    apRow.reset();
    apEntry.reset();
    return nullptr;
}

void *LocalCreateFolerTask(void *pData) { return CreateFolerTask(static_cast<TableList *>(pData), g_pLocalFSM); }
void *RemoteCreateFolerTask(void *pData) { return CreateFolerTask(static_cast<TableList *>(pData), g_pVapraFSM); }
void *LocalDelFolderTask(void *pData) { return DelFolderTask(static_cast<TableList *>(pData), g_pLocalFSM); }
void *RemoteDelFolderTask(void *pData) { return DelFolderTask(static_cast<TableList *>(pData), g_pVapraFSM); }
void *LocalDeleteTask(void *pData) { return DeleteTask(static_cast<TableList *>(pData), g_pLocalFSM); }
void *RemoteDeleteTask(void *pData) { return DeleteTask(static_cast<TableList *>(pData), g_pVapraFSM); }
