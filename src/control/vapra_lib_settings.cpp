// The user's settings file ($HOME/.vapra/vapra_setting.json, written and read through the
// folder's descriptor), the check that a sync folder stays clear of the configuration and
// temporary folders, and the app's share registration. It starts or signals nothing.
#include "vapra_errors.h"
#include "vapra_lib.h"
#include "vapra_lib_int.h"

#include "host.h"
#include "vapra_owners.h"
#include "vapra_util.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <json-c/json.h>

using namespace vapralib;

namespace {

// Settings pass between a Vapra_Setting and JSON text, and reach the disk through
// WriteUserConfFile and ReadUserConfFile. Check_Sync_Folder has PlaceOf turn each path into a
// PathPlace and PlaceWithin compare them, so folders match by device and inode instead of by
// spelling. RegisterShareFolder keeps one share per user in a common registry, gives the host the
// whole resulting list, then replaces the registry file. SaveConf and RegisterShareFolder hold a
// host lock from before their first read or conversion until they return.
const char kAppShareTag[] = "app#vapra";
// Largest settings file read into memory.
const size_t kMaxSettingFile = 1024 * 1024;

// The (device, inode) pairs of a path's nearest existing folder and of each of its parents
// up to "/" (deepest first), and the names below it that do not exist yet.
struct PathPlace {
    std::vector<std::pair<dev_t, ino_t>> listChain;
    std::vector<std::string> listTail;
};

// Needs an absolute path without links: stat follows links, but parents are found by cutting the
// text. With only "/volume1" existing, "/volume1/a/b" gives the tail {"a", "b"} and a chain of
// "/volume1", then "/". Returns 0 or a negated errno, and place may be partly filled on failure.
int PlaceOf(const std::string &strPhysical, PathPlace &place)
{
    std::string strPath = strPhysical;
    while (strPath.size() > 1 && strPath.back() == '/')
        strPath.pop_back();
    struct stat st;
    // Only ENOENT moves the search up a level; another error, such as a denied search, ends it,
    // since the folder may exist unseen. Names go in at the front because the deepest is met
    // first.
    while (stat(strPath.c_str(), &st) != 0) {
        if (errno != ENOENT || strPath == "/")
            return NegErrno();
        size_t iSlash = strPath.rfind('/');
        place.listTail.insert(place.listTail.begin(), strPath.substr(iSlash + 1));
        strPath = iSlash == 0 ? "/" : strPath.substr(0, iSlash);
    }
    for (;;) {
        if (stat(strPath.c_str(), &st) != 0)
            return NegErrno();
        place.listChain.emplace_back(st.st_dev, st.st_ino);
        if (strPath == "/")
            return 0;
        size_t iSlash = strPath.rfind('/');
        strPath = iSlash == 0 ? "/" : strPath.substr(0, iSlash);
    }
}

// inner is outer or lies below it.
bool PlaceWithin(const PathPlace &inner, const PathPlace &outer)
{
    // An existing outer is the front of its own chain, so inner lies in it exactly when that pair
    // occurs somewhere in inner's chain; equal folders count as within.
    if (outer.listTail.empty()) {
        for (const auto &id : inner.listChain)
            if (id == outer.listChain.front())
                return true;
        return false;
    }
    // Where outer does not exist yet, inner can lie in it only through the same missing names.
    return inner.listChain.front() == outer.listChain.front() && inner.listTail.size() >= outer.listTail.size() &&
           std::equal(outer.listTail.begin(), outer.listTail.end(), inner.listTail.begin());
}

}  // namespace

// A null pSetting writes the user's defaults. The lock name includes the user, so saves for
// different users do not wait for each other.
int SaveConf(Vapra_Setting *pSetting, const char *pszUser, const char *pszHome)
{
    if (!pszUser || !pszHome)
        return kErrInvalid;
    std::unique_ptr<Vapra_Setting> pDefault;
    if (!pSetting) {
        pDefault.reset(new Vapra_Setting());
        pDefault->SetDefault(pszUser, pszHome);
        pSetting = pDefault.get();
    }
    HostLock lock(std::string(pszUser) + "-" + kConfDir + "vapra_setting.json");
    if (!lock.Held()) {
        DIAG_LOG("Get lock timeout\n");
        return kErrHostLock;
    }
    json_object *pJsonRaw = nullptr;
    if (pSetting->GetJson(&pJsonRaw) != 0 || !pJsonRaw) {
        DIAG_LOG("Get Json error\n");
        return kErrHostLock;
    }
    JsonPtr pJson(pJsonRaw);
    uid_t uid;
    gid_t gid;
    if (Get_Ids_By_User(pszUser, &uid, &gid) != 0) {
        DIAG_LOG("getuser info error\n");
        return kErrFailure;
    }
    // The text belongs to the JSON object, so it is copied while pJson still holds that object.
    std::string strText = json_object_to_json_string_ext(pJson.get(), JSON_C_TO_STRING_PRETTY);
    strText += "\n";
    int iRet = WriteUserConfFile(pszHome, "vapra_setting.json", strText, uid, gid, 0600);
    if (iRet != 0) {
        DIAG_LOG("Save Json error %s\n", (std::string(pszHome) + "/" + kConfDir + "vapra_setting.json").c_str());
        return iRet;
    }
    return 0;
}

// A file that cannot be read and one that cannot be parsed both give -ENOENT. On a later failure
// pSetting may already have been changed, so callers should use it only after 0.
int LoadUserConf(const char *pszHome, Vapra_Setting *pSetting)
{
    if (!pszHome || !pSetting)
        return kErrInvalid;
    std::string strText;
    if (ReadUserConfFile(pszHome, "vapra_setting.json", kMaxSettingFile, strText) != 0)
        return -ENOENT;
    // Read as the daemon reads it (Vapra_Setting::Load): a NUL byte makes the file broken.
    JsonPtr pObj(HostDoc_From_Text(strText.data(), strText.size()));
    if (!pObj)
        return -ENOENT;
    int iRet = pSetting->SetJson(pObj.get());
    if (iRet != 0)
        return iRet;
    // Version 1 or lower is refused even though the values have been loaded by then.
    return pSetting->GetVersion() <= 1 ? kErrFailure : 0;
}

// The folder need not exist yet, because PlaceOf keeps its missing names. Returns 0 when it is
// clear of the guarded folders, kErrInvalid when it meets one.
int Check_Sync_Folder(const char *pszUser, const char *pszPhysical)
{
    if (!pszUser || !pszPhysical || pszPhysical[0] != '/')
        return kErrInvalid;
    CStr pszHome;
    int iRet = Get_Home_By_User(pszUser, pszHome);
    if (iRet != 0)
        return iRet;
    PathPlace root;
    iRet = PlaceOf(pszPhysical, root);
    if (iRet != 0)
        return iRet;
    // The daemon's temporary folder on the folder's volume, and on volume 1, its fallback.
    int iVolume = Vapra_VolumeOfPhysicalPath(pszPhysical);
    std::vector<std::string> listGuarded = {std::string(pszHome.get()) + "/" + kConfDirName,
                                            Vapra_TempDirPath(1, pszUser)};
    // Volume 1 is already in the list, and a negative result names no volume to guard.
    if (iVolume >= 0 && iVolume != 1)
        listGuarded.push_back(Vapra_TempDirPath(iVolume, pszUser));
    for (const std::string &strGuarded : listGuarded) {
        char *pszRaw = nullptr;
        PathPlace guarded;
        iRet = Host_Physical_Path(strGuarded.c_str(), &pszRaw);
        CStr pszReal(pszRaw);
        if (iRet == 0)
            iRet = PlaceOf(pszReal.get(), guarded);
        if (iRet != 0)
            continue;  // a folder whose place cannot be found cannot be compared; none is near
        // Both directions matter: a sync root inside a guarded folder is refused, and so is a
        // parent such as the user's home, which would take the guarded folder in with it.
        if (PlaceWithin(root, guarded) || PlaceWithin(guarded, root)) {
            DIAG_LOG("Sync folder %s meets %s: refused\n", pszPhysical, strGuarded.c_str());
            return kErrInvalid;
        }
    }
    return 0;
}

// A null pszPath removes the user's entry; otherwise the share holding pszPath replaces it. The
// lock spans reading, registering and renaming, so two callers cannot lose each other's change.
int RegisterShareFolder(const char *pszUser, const char *pszPath)
{
    if (!pszUser) {
        DIAG_LOG("EINVAL\n");
        return kErrInvalid;
    }
    std::string strReg = ShareRegPath();
    HostLock lock(strReg);
    if (!lock.Held()) {
        DIAG_LOG("Lock %s error %d, euid %d\n", strReg.c_str(), lock.Result(), (int)geteuid());
        return kErrHostLock;
    }
    JsonPtr pReg(HostDoc_From_File(strReg.c_str()));
    if (!pReg || !json_object_is_type(pReg.get(), json_type_object))
        pReg.reset(HostDoc_Dict_Init());
    if (!pReg)
        return kErrNoMemory;

    if (pszPath) {
        char szShare[4096];
        int iRet = Host_Share_Of_Path(0, pszPath, sizeof(szShare), szShare);
        if (iRet < 0) {
            DIAG_LOG("Get share of %s error %d\n", pszPath, iRet);
            return iRet;
        }
        DIAG_LOG("Share %s\n", szShare);
        // An unchanged share ends here, with neither a new registration nor a rewrite of the file.
        const char *pszOld = nullptr;
        if (HostDoc_Dict_Find_Str(pReg.get(), pszUser, &pszOld) == 0 && pszOld && strcmp(pszOld, szShare) == 0)
            return 0;
        if (HostDoc_Dict_Add_Str(pReg.get(), pszUser, szShare) != 0)
            return kErrNoMemory;
    } else {
        json_object_object_del(pReg.get(), pszUser);
    }

    // The pointers are borrowed from pReg, which must stay alive and unchanged until the host call
    // returns. Repeats are kept: two users with shares "Home" and "Data" give "Home", "Home",
    // "Data", a count of 3.
    std::vector<const char *> listShares;
    listShares.push_back("Home");
    json_object_object_foreach(pReg.get(), pszKey, pValue)
    {
        (void)pszKey;
        const char *psz = HostDoc_Get_String(pValue);
        if (psz)
            listShares.push_back(psz);
    }
    // Registration comes before the file is saved. If it fails, the file keeps the old entry, so a
    // retry is not cut short by the unchanged-share test above.
    int iRet = Host_Register_Share(kAppShareTag, (int)listShares.size(), listShares.data());
    if (iRet != 0) {
        DIAG_LOG("Register share error %d\n", iRet);
        return iRet;
    }

    char *pszRealRaw = nullptr;
    char *pszTempRaw = nullptr;
    // The new text goes to a temporary file first, so a failed write leaves the current registry
    // whole.
    iRet = Host_Prepare_Update(strReg.c_str(), &pszRealRaw, &pszTempRaw);
    CStr pszReal(pszRealRaw);
    CStr pszTemp(pszTempRaw);
    if (iRet != 0 || !pszReal || !pszTemp) {
        DIAG_LOG("Prepare update of %s error %d\n", strReg.c_str(), iRet);
        return iRet != 0 ? iRet : kErrFailure;
    }
    iRet = json_object_to_file_ext(pszTemp.get(), pReg.get(), JSON_C_TO_STRING_PRETTY);
    if (iRet != 0) {
        DIAG_LOG("Write %s error %d\n", pszTemp.get(), iRet);
        unlink(pszTemp.get());
        return iRet;
    }
    if (rename(pszTemp.get(), pszReal.get()) != 0) {
        // The error is taken before logging and unlink, either of which may change errno.
        iRet = NegErrno();
        DIAG_LOG("rename\n");
        unlink(pszTemp.get());
        return iRet;
    }
    return 0;
}
