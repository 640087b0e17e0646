// The daemon's guards (see guard.h): the sync root's identity marker, the deletion hold, the
// user's answers to both, and their rows on the status board.
//
// Must not: take a halted root or a held side for something to act on. A root whose identity
// is in doubt is never written into (the marker included) unless nothing recorded could be
// lost by it or the user confirmed it; a failed listing or a missing container never reaches
// here as deletions, because the remote index then keeps its rows.
#include "guard.h"
#include "guard_int.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <json-c/json.h>

#include "filetable.h"
#include "host.h"
#include "localfsm_int.h"
#include "path_beneath.h"
#include "vapra_api.h"
#include "vapra_owners.h"
#include "vapra_util.h"
#include "vaprad.h"

namespace {

const char kRootIdKey[] = "root_id";
const size_t kMarkerMax = 4096;
// Recorded entries looked at when deciding whether to adopt a folder without a marker.
const int kAdoptSample = 2000;

// The id recorded with the sync records, cached: read once, written by RecordRootId.
std::string s_strRootId;
bool s_bRootIdRead = false;

/* ------------------------------------------------ the marker */

// 32 random hex digits; without the kernel's randomness, time and pid still tell the folders
// of one NAS apart.
std::string NewRootId()
{
    std::string str = Vapra_RandomHex(16);
    if (str.size() != 32) {
        char sz[40];
        snprintf(sz, sizeof(sz), "%016llx%016llx", (unsigned long long)time(nullptr),
                 (unsigned long long)getpid() * 2654435761ULL);
        str = sz;
    }
    return str;
}

bool IsRootId(const std::string &str)
{
    if (str.size() != 32)
        return false;
    for (char c : str)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// The marker of the root folder iRootFd: 0 and its id, -ENOENT without one, -EINVAL for a
// marker that holds no id (or is no regular file).
int ReadMarkerAt(int iRootFd, std::string &strId)
{
    strId.clear();
    std::string strText;
    int iRet = Vapra_ReadFileAt(iRootFd, VAPRA_ROOT_MARKER, false, kMarkerMax, strText);
    if (iRet != 0)
        return iRet == -ENOENT ? -ENOENT : -EINVAL;
    JsonPtr pJson(HostDoc_From_Text(strText.data(), strText.size()));
    json_object *pId = nullptr;
    if (!pJson || !json_object_object_get_ex(pJson.get(), kRootIdKey, &pId) ||
        !json_object_is_type(pId, json_type_string) || !IsRootId(json_object_get_string(pId)))
        return -EINVAL;
    strId = json_object_get_string(pId);
    return 0;
}

// Writes the marker with strId into the root folder iRootFd: a temporary file (a name the
// indexer never records) renamed over the marker's name. 0 or the negated errno.
int WriteMarkerAt(int iRootFd, const std::string &strId)
{
    char szTemp[64];
    snprintf(szTemp, sizeof(szTemp), "%sroot.%d", LOCAL_PUT_TEMP_PREFIX, (int)getpid());
    std::string strText = std::string("{\"") + kRootIdKey + "\":\"" + strId + "\"}\n";
    unlinkat(iRootFd, szTemp, 0);
    UniqueFd fd(openat(iRootFd, szTemp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.Valid())
        return -errno;
    int iRet = 0;
    if (write(fd.Get(), strText.data(), strText.size()) != (ssize_t)strText.size())
        iRet = errno ? -errno : -EIO;
    if (iRet == 0 && fsync(fd.Get()) != 0)
        iRet = -errno;
    if (close(fd.Release()) != 0 && iRet == 0)
        iRet = -errno;
    if (iRet == 0 && renameat(iRootFd, szTemp, iRootFd, VAPRA_ROOT_MARKER) != 0)
        iRet = -errno;
    if (iRet != 0) {
        unlinkat(iRootFd, szTemp, 0);
        DIAG_LOG("Write sync folder marker error: %s\n", strerror(-iRet));
    }
    return iRet;
}

/* ------------------------------------------------ the recorded id */

const std::string &RecordedRootId()
{
    if (!s_bRootIdRead) {
        TableList *pList = nullptr;
        if (SendQuery(&pList, "SELECT VALUE FROM %q WHERE KEY = '%q';", "Parameters", kRootIdKey) == 0) {
            s_bRootIdRead = true;
            s_strRootId = pList && pList->GetValue(0) ? pList->GetValue(0) : "";
        }
        delete pList;
    }
    return s_strRootId;
}

int RecordRootId(const std::string &strId)
{
    if (SendQuery(nullptr, "INSERT OR REPLACE INTO %q (KEY, VALUE) VALUES ('%q', '%q');", "Parameters", kRootIdKey,
                  strId.c_str()) != 0)
        return -1;
    s_strRootId = strId;
    s_bRootIdRead = true;
    DIAG_LOG("Sync folder identity %s recorded\n", strId.c_str());
    return 0;
}

bool HasSyncRecords()
{
    TableList *pList = nullptr;
    SendQuery(&pList, "SELECT 1 FROM %s LIMIT 1;", "SyncFiles");
    bool bAny = pList != nullptr;
    delete pList;
    return bAny;
}

// Whether more than half of a sample of the recorded entries are in the folder, as the same
// kind of entry (reached with no link on the way).
bool MostRecordsPresent(int iRootFd)
{
    TableList *pList = nullptr;
    SendQuery(&pList, "SELECT PATH, ISFOLDER FROM %s ORDER BY RANDOM() LIMIT %d;", "SyncFiles", kAdoptSample);
    int iTotal = 0, iPresent = 0;
    for (TableList *pRow = pList; pRow; pRow = pRow->pNext) {
        const char *pszPath = pRow->GetValue(0);
        const char *pszFolder = pRow->GetValue(1);
        if (!pszPath || !pszFolder)
            continue;
        ++iTotal;
        std::string strName;
        UniqueFd parent(Beneath_OpenParent(iRootFd, pszPath, strName));
        struct stat st;
        if (parent.Valid() && fstatat(parent.Get(), strName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            (S_ISDIR(st.st_mode) ? 1 : 0) == atoi(pszFolder) && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)))
            ++iPresent;
    }
    delete pList;
    DIAG_LOG("Sync folder holds %d of %d recorded entries looked at\n", iPresent, iTotal);
    return iTotal > 0 && 2 * iPresent > iTotal;
}

/* ------------------------------------------------ the user's choices */

struct SideChoice {
    GuardDeletionChoice eChoice = kChoiceNone;
    int iConfirmed = 0;     // deletions the user saw when confirming
    bool bCarried = false;  // deletions ran on a confirmation this cycle
};
SideChoice s_aChoice[2];

}  // namespace

void Guard_ResetDaemonSideForTests()
{
    s_strRootId.clear();
    s_bRootIdRead = false;
    s_aChoice[0] = SideChoice();
    s_aChoice[1] = SideChoice();
}

/* ---------------------------------------------------------------- root identity */

GuardHalt Root_HaltOf(RootCheck eCheck)
{
    switch (eCheck) {
    case kRootOk: return kHaltNone;
    case kRootMissing: return kHaltRootMissing;
    case kRootNoMarker: return kHaltMarkerMissing;
    case kRootForeign: return kHaltMarkerForeign;
    case kRootNotAdopted: return kHaltNotAdopted;
    }
    return kHaltRootMissing;
}

int Root_ReadMarker(const char *pszRoot, std::string &strId)
{
    UniqueFd root(open(pszRoot ? pszRoot : "", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.Valid())
        return -errno;
    return ReadMarkerAt(root.Get(), strId);
}

RootCheck Root_Check(const char *pszRoot)
{
    UniqueFd root(open(pszRoot ? pszRoot : "", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.Valid())
        return kRootMissing;
    std::string strMarker;
    int iMarker = ReadMarkerAt(root.Get(), strMarker);
    // The usual answer needs no database (whose mutex a full index may hold for long).
    if (s_bRootIdRead && !s_strRootId.empty() && iMarker == 0 && strMarker == s_strRootId)
        return kRootOk;
    Lock db(GetFileTableMutex());  // the records and the recorded id are judged together
    const std::string strRecorded = RecordedRootId();
    if (!strRecorded.empty() && iMarker == 0 && strMarker == strRecorded)
        return kRootOk;

    if (!HasSyncRecords()) {
        // Nothing recorded can be lost: the folder is taken as it is.
        if (iMarker == 0)
            return RecordRootId(strMarker) == 0 ? kRootOk : kRootMissing;
        std::string strId = strRecorded.empty() ? NewRootId() : strRecorded;
        if (WriteMarkerAt(root.Get(), strId) == 0 && strId != strRecorded)
            RecordRootId(strId);
        return kRootOk;
    }
    if (!strRecorded.empty())
        return iMarker == -ENOENT ? kRootNoMarker : kRootForeign;

    // Records from before the marker existed: adopt the folder only if it really holds them.
    if (!MostRecordsPresent(root.Get())) {
        DIAG_LOG("Sync folder %s holds few of the synced entries: not adopted\n", pszRoot);
        return iMarker == -ENOENT ? kRootNotAdopted : kRootForeign;
    }
    std::string strId = iMarker == 0 ? strMarker : NewRootId();
    if (iMarker != 0 && WriteMarkerAt(root.Get(), strId) != 0)
        return kRootOk;  // a folder we cannot write into loses nothing to a sync
    RecordRootId(strId);
    DIAG_LOG("Sync folder %s adopted\n", pszRoot);
    return kRootOk;
}

int Root_Adopt(const char *pszRoot)
{
    UniqueFd root(open(pszRoot ? pszRoot : "", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.Valid())
        return -errno;
    std::string strId = NewRootId();
    int iRet = WriteMarkerAt(root.Get(), strId);
    if (iRet == 0) {
        Lock db(GetFileTableMutex());
        iRet = RecordRootId(strId);
    }
    if (iRet == 0)
        DIAG_LOG("Sync folder %s confirmed by the user\n", pszRoot);
    return iRet;
}

/* ---------------------------------------------------------------- deletion hold */

HoldLimits Hold_Limits()
{
    HoldLimits limits;
    limits.iAllAbove = (int)Deploy_GetInt("deletion_hold_all_above", limits.iAllAbove);
    limits.iHalfAbove = (int)Deploy_GetInt("deletion_hold_half_above", limits.iHalfAbove);
    limits.lWindowSec = (long)Deploy_GetInt("deletion_hold_window", limits.lWindowSec);
    return limits;
}

bool Hold_Decide(int iDeletions, int iSynced, const HoldLimits &limits)
{
    if (iDeletions <= 0)
        return false;
    // Deletions of recent cycles may make more than the files still synced.
    bool bAll = iSynced > limits.iAllAbove && iDeletions >= iSynced;
    bool bMost = iSynced > limits.iHalfAbove && 2LL * iDeletions > (long long)iSynced;
    return bAll || bMost;
}

int Hold_PendingDeletions(GuardSide eSide)
{
    // a: the side that still has the files; b: the side where they were deleted.
    const char *pszKept = eSide == kSideLocal ? "LocalFiles" : "RemoteFiles";
    const char *pszGone = eSide == kSideLocal ? "RemoteFiles" : "LocalFiles";
    TableList *pList = nullptr;
    // Files gone on the other side that are unchanged since their record (those the file pass
    // deletes), and the recorded files below folders gone on the other side (those the folder
    // pass removes); a file counted by both counts once.
    int iRet = SendQuery(
        &pList,
        "SELECT COUNT(*) FROM ("
        "SELECT a.PATH FROM %s a JOIN %s c ON c.PATH = a.PATH AND c.ISFOLDER = 0 AND c.MTIME = a.MTIME AND c.SIZE = a.SIZE "
        "LEFT JOIN %s b ON b.PATH = a.PATH AND b.ISFOLDER = 0 WHERE a.ISFOLDER = 0 AND b.PATH IS NULL "
        "UNION "
        "SELECT a.PATH FROM (SELECT f.PATH AS PATH FROM %s f JOIN %s s ON s.PATH = f.PATH AND s.ISFOLDER = 1 "
        "LEFT JOIN %s r ON r.PATH = f.PATH AND r.ISFOLDER = 1 WHERE f.ISFOLDER = 1 AND r.PATH IS NULL) g "
        "JOIN %s a ON a.PATH > g.PATH || '/' AND a.PATH < g.PATH || '0' "
        "JOIN %s c ON c.PATH = a.PATH AND c.ISFOLDER = 0 WHERE a.ISFOLDER = 0);",
        pszKept, "SyncFiles", pszGone, pszKept, "SyncFiles", pszGone, pszKept, "SyncFiles");
    int iCount = (iRet == 0 && pList && pList->GetValue(0)) ? atoi(pList->GetValue(0)) : -1;
    delete pList;
    return iCount;
}

int Hold_SyncedFiles() { return GetResultNumber("FROM %s WHERE ISFOLDER = 0;", "SyncFiles"); }

int Hold_Restore(GuardSide eSide)
{
    const char *pszGone = eSide == kSideLocal ? "RemoteFiles" : "LocalFiles";
    DIAG_LOG("Restoring the files deleted %s\n", eSide == kSideLocal ? "in the cloud" : "on the NAS");
    return SendQuery(nullptr,
                     "DELETE FROM %s WHERE PATH IN (SELECT S.PATH FROM %s S LEFT JOIN %s G ON "
                     "S.PATH = G.PATH AND S.ISFOLDER = G.ISFOLDER WHERE G.PATH IS NULL);",
                     "SyncFiles", "SyncFiles", pszGone);
}

bool Hold_AllowDeletions(GuardSide eSide, bool bRuns, time_t tNow)
{
    SideChoice &choice = s_aChoice[eSide];
    choice.bCarried = false;
    if (!bRuns) {
        // Nothing is deleted on this side: nothing to hold, no choice to keep.
        Guard_ClearHeld(eSide);
        choice = SideChoice();
        return false;
    }
    if (choice.eChoice == kChoiceRestore) {
        choice = SideChoice();
        if (Hold_Restore(eSide) == 0) {
            Guard_ClearHeld(eSide);
            Guard_ForgetDeletions(eSide);
            g_bReSync = true;  // the next cycle copies the files back
        }
        return false;
    }
    HoldLimits limits = Hold_Limits();
    int iPending = Hold_PendingDeletions(eSide);
    int iSynced = Hold_SyncedFiles();
    if (iPending < 0 || iSynced < 0) {
        DIAG_LOG("Deletions not counted: none carried out this cycle\n");
        return false;
    }
    int iDeletions = iPending + Guard_RecentDeletions(eSide, tNow, limits.lWindowSec);
    if (choice.eChoice == kChoiceCarry) {
        int iConfirmed = choice.iConfirmed;
        choice = SideChoice();
        if (iPending <= iConfirmed) {
            DIAG_LOG("Carrying out %d deletions %s as confirmed\n", iPending,
                     eSide == kSideLocal ? "on the NAS" : "in the cloud");
            choice.bCarried = true;
            Guard_ClearHeld(eSide);
            return true;
        }
        DIAG_LOG("%d deletions waiting, %d were confirmed: asking again\n", iPending, iConfirmed);
    }
    // A hold lasts until the user chooses or nothing is left to delete: files synced
    // meanwhile (a new file in a replaced folder) must not let the deletions slip through.
    bool bHeld = Guard_Get().aHeld[eSide].bHeld;
    if (iPending > 0 && (bHeld || Hold_Decide(iDeletions, iSynced, limits))) {
        DIAG_LOG("Deletions held %s: %d of %d synced files (recent ones included)\n",
                 eSide == kSideLocal ? "on the NAS" : "in the cloud", iDeletions, iSynced);
        Guard_SetHeld(eSide, iDeletions);
        return false;
    }
    Guard_ClearHeld(eSide);
    return true;
}

void Hold_AfterDeletions()
{
    for (int i = 0; i < 2; ++i) {
        if (s_aChoice[i].bCarried) {
            Guard_ForgetDeletions((GuardSide)i);
            s_aChoice[i].bCarried = false;
        }
    }
}

/* ---------------------------------------------------------------- requests and rows */

bool Guard_ApplyRequests(const char *pszRoot)
{
    GuardRequest req = Guard_TakeRequest();
    GuardState st = Guard_Get();
    bool bApplied = false;
    if (req.eDeletions != kChoiceNone) {
        for (int i = 0; i < 2; ++i) {
            const GuardHeld &held = st.aHeld[i];
            // A choice answers the hold the user saw: one that began later waits for its own.
            if (!held.bHeld || held.tSince > req.tDeletions)
                continue;
            s_aChoice[i].eChoice = req.eDeletions;
            s_aChoice[i].iConfirmed = held.iCount;
            bApplied = true;
            DIAG_LOG("User chose to %s the %d deletions held %s\n",
                     req.eDeletions == kChoiceCarry ? "carry out" : "restore the files of", held.iCount,
                     i == kSideLocal ? "on the NAS" : "in the cloud");
        }
        if (!bApplied)
            DIAG_LOG("Deletion choice ignored: no deletions were held when it was made\n");
    }
    if (req.bAdoptRoot) {
        bool bAsked = (st.eHalt == kHaltMarkerMissing || st.eHalt == kHaltMarkerForeign ||
                       st.eHalt == kHaltNotAdopted) &&
                      st.tHaltSince <= req.tAdoptRoot;
        if (!bAsked)
            DIAG_LOG("Sync folder confirmation ignored: the folder was not in doubt when it was made\n");
        else if (Root_Adopt(pszRoot) == 0)
            bApplied = true;
    }
    return bApplied;
}

void Guard_UpdateRows()
{
    static unsigned long s_ulShown = ~0UL;
    static int s_iHaltSlot = -1;
    static int s_iHeldSlot = -1;
    GuardState st = Guard_Get();
    if (st.ulVersion == s_ulShown)
        return;
    s_ulShown = st.ulVersion;

    // The halt (or the refused sign-in) row. A missing root shows the row of the start-up wait.
    if (st.eHalt == kHaltRootMissing) {
        g_StatusM.Add(&s_iHaltSlot, StatusManagement::Mid,
                      "<td style=\"width:15px\"><abbr title=\"%s\"><b>%s</b></abbr></td>"
                      "<td style=\"width:175px \"><pre>%s</pre></td>",
                      "ERROR", "\u2716",
                      "Local Sync Folder Does not Exist. <abbr title=\"Please move back sync "
                      "folder or relogin.\"><b>(?)</b></abbr>");
    } else if (st.eHalt != kHaltNone || st.bSignedOut) {
        std::string strRow;
        if (st.eHalt != kHaltNone)
            strRow += std::string("<span data-guard=\"halted\">Sync halted: ") + Guard_HaltText(st.eHalt) +
                      (st.eHalt == kHaltRootLost ? " Waiting for it to be back."
                                                 : " If it is the right folder, confirm it.") +
                      "</span>";
        if (st.bSignedOut)
            strRow += std::string(strRow.empty() ? "" : " ") +
                      "<span data-guard=\"signed_out\">Signed out, sign in again.</span>";
        g_StatusM.Add(&s_iHaltSlot, StatusManagement::Top, "%s", strRow.c_str());
    } else {
        g_StatusM.Remove(&s_iHaltSlot);
    }

    const GuardHeld &local = st.aHeld[kSideLocal];
    const GuardHeld &remote = st.aHeld[kSideRemote];
    if (local.bHeld || remote.bHeld) {
        std::string strRow = "<span data-guard=\"held\">";
        char szPart[160];
        if (local.bHeld) {
            snprintf(szPart, sizeof(szPart), "%d deletions held on the NAS (deleted in the cloud). ",
                     local.iCount);
            strRow += szPart;
        }
        if (remote.bHeld) {
            snprintf(szPart, sizeof(szPart), "%d deletions held in the cloud (deleted on the NAS). ",
                     remote.iCount);
            strRow += szPart;
        }
        strRow += "Carry them out, or restore the files.</span>";
        g_StatusM.Add(&s_iHeldSlot, StatusManagement::Top, "%s", strRow.c_str());
    } else {
        g_StatusM.Remove(&s_iHeldSlot);
    }
}
