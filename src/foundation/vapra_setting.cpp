// The user's sync settings: defaults, conversion from and to JSON, and the settings file.
// Bad input of any kind (missing file, broken JSON, wrong member types, odd lists) ends in a
// result code, never a crash. The file is written through a temporary file renamed over it,
// so a crash never leaves it truncated.
#include "vapra_errors.h"
#include "vapra_owners.h"
#include "vapra_util.h"

#include "host.h"

#include <limits.h>
#include <stdlib.h>

#include <memory>

namespace {

// A member that exists and is not JSON null, or null.
json_object *Member(json_object *pObj, const char *pszKey)
{
    json_object *pVal = nullptr;
    // json-c stores JSON null as a null pointer, so a key whose value is null looks missing to the
    // callers. The result still belongs to pObj and must not be released.
    if (!json_object_object_get_ex(pObj, pszKey, &pVal))
        return nullptr;
    return pVal;
}

json_object *Required(json_object *pObj, const char *pszKey)
{
    json_object *pVal = Member(pObj, pszKey);
    if (!pVal)
        DIAG_LOG("Load %s error\n", pszKey);
    return pVal;
}

// Only string elements are names or paths; anything else in the array is skipped.
void FillSet(std::set<std::string> &set, json_object *pList)
{
    // Old entries go first, so the set ends up holding just this list; duplicates collapse into
    // one.
    set.clear();
    size_t n = json_object_array_length(pList);
    for (size_t i = 0; i < n; ++i) {
        json_object *pItem = json_object_array_get_idx(pList, i);
        if (pItem && json_object_is_type(pItem, json_type_string))
            set.insert(std::string(json_object_get_string(pItem)));
    }
}

json_object *MakeList(const std::set<std::string> &set)
{
    json_object *pList = json_object_new_array();
    // The array takes over each new string. The caller owns the array until GetJson adds it to the
    // document. Entries come out in the set's sorted order, so equal settings give equal lists.
    for (const std::string &str : set)
        json_object_array_add(pList, json_object_new_string_len(str.data(), static_cast<int>(str.size())));
    return pList;
}

void Replace(char *&pszField, const char *pszValue)
{
    // The old text is freed before the new one is copied, so pszValue must not point into
    // pszField. The field is null afterwards if pszValue is null or strdup runs out of memory.
    free(pszField);
    pszField = pszValue ? strdup(pszValue) : nullptr;
}

}  // namespace

// Both folder fields start null, so GetJson and Save refuse the object until SetDefault or SetJson
// has supplied a sync folder.
Vapra_Setting::Vapra_Setting()
    : pszLocalRoot(nullptr), pszLocalRootPath(nullptr), iUploadLimit(0), iDownloadLimit(0), bEnableDownload(true),
      bEnableUpload(true), bDeleteLocal(false), bDeleteRemote(false), iFileSizeLimit(0),
      iVersion(VAPRA_SETTING_VERSION)
{}

Vapra_Setting::~Vapra_Setting()
{
    free(pszLocalRoot);
    free(pszLocalRootPath);
    listExExtendName.clear();
    listUserDefExtendName.clear();
    listExPath.clear();
}

int Vapra_Setting::SetDefault(const char *pszUser, const char *pszHome)
{
    if (!pszHome)
        return kErrInvalid;
    // Cleared before the home is resolved, so after a failure GetJson reports kErrInvalid instead
    // of writing out the previous folder.
    Replace(pszLocalRoot, nullptr);
    char szReal[4096];
    // Only the home has to exist, since the default folder name is appended after resolving. The
    // buffer must hold PATH_MAX bytes, which is 4096 on Linux.
    if (!realpath(pszHome, szReal)) {
        int iRet = -errno;
        DIAG_LOG("Get realpath error %s\n", strerror(errno));
        DIAG_LOG("Get pszHome %s\n", pszHome);
        DIAG_LOG("Get SZ_NAME_DEFDIR %s\n", SZ_NAME_DEFDIR);
        return iRet;
    }
    // If /home/u is a link to /data/u, pszLocalRoot becomes "/home/u/vapra" and pszLocalRootPath
    // "/data/u/vapra".
    std::string strRoot = std::string(pszHome) + "/" + SZ_NAME_DEFDIR;
    std::string strPath = std::string(szReal) + "/" + SZ_NAME_DEFDIR;
    Replace(pszLocalRoot, strRoot.c_str());
    Replace(pszLocalRootPath, strPath.c_str());
    if (!pszLocalRoot || !pszLocalRootPath)
        return kErrNoMemory;
    DIAG_LOG("Get realpath %s\n", pszLocalRootPath);
    iVersion = VAPRA_SETTING_VERSION;
    return 0;
}

// Fields are assigned as they are read, with no rollback: if a later key is missing, the earlier
// fields already hold the new values. After a failure the object may therefore mix old and new
// settings.
int Vapra_Setting::SetJson(json_object *pObj)
{
    if (!pObj)
        return kErrInvalid;

    json_object *pVal = Required(pObj, "local_root");
    if (!pVal)
        return kErrInvalid;
    const char *pszRoot = json_object_get_string(pVal);
    // pszRoot points into the JSON document, so the field needs its own copy to outlive it.
    Replace(pszLocalRoot, pszRoot);
    char *pszPhy = nullptr;
    if (!pszRoot || Host_Physical_Path(pszRoot, &pszPhy) != 0) {
        DIAG_LOG("Get Phy root from %s error\n", pszRoot ? pszRoot : "(null)");
        free(pszPhy);
        return kErrInvalid;
    }
    free(pszLocalRootPath);
    // The block from Host_Physical_Path is taken over without a copy; the destructor frees it.
    pszLocalRootPath = pszPhy;

    if (!(pVal = Required(pObj, "size_limit")))
        return kErrInvalid;
    // A negative size means no sensible limit; it reads as "no limit" instead of a huge one.
    int64_t llSize = json_object_get_int64(pVal);
    iFileSizeLimit = llSize < 0 ? 0 : static_cast<uint64_t>(llSize);

    if (!(pVal = Required(pObj, "upload_limit")))
        return kErrInvalid;
    iUploadLimit = json_object_get_int(pVal);
    if (!(pVal = Required(pObj, "download_limit")))
        return kErrInvalid;
    iDownloadLimit = json_object_get_int(pVal);
    if (!(pVal = Required(pObj, "upload")))
        return kErrInvalid;
    bEnableUpload = json_object_get_boolean(pVal);
    if (!(pVal = Required(pObj, "download")))
        return kErrInvalid;
    bEnableDownload = json_object_get_boolean(pVal);

    // Needs the upload and download switches read above. A delete switch is required only while
    // its direction is on; with "download" false, even "delete_local" true ends as false.
    if (bEnableDownload) {
        if (!(pVal = Required(pObj, "delete_local")))
            return kErrInvalid;
        bDeleteLocal = json_object_get_boolean(pVal);
    } else {
        bDeleteLocal = false;
    }
    if (bEnableUpload) {
        if (!(pVal = Required(pObj, "delete_remote")))
            return kErrInvalid;
        bDeleteRemote = json_object_get_boolean(pVal);
    } else {
        bDeleteRemote = false;
    }

    pVal = Required(pObj, "filter_extname");
    // The type is checked first because FillSet's json-c array calls need a real array.
    if (!pVal || !json_object_is_type(pVal, json_type_array))
        return kErrInvalid;
    FillSet(listExExtendName, pVal);

    // This list is optional. Clearing it first keeps entries from an earlier load from surviving
    // when the key is absent or not an array.
    listUserDefExtendName.clear();
    pVal = Member(pObj, "user_def_extname");
    if (pVal && json_object_is_type(pVal, json_type_array))
        FillSet(listUserDefExtendName, pVal);

    pVal = Required(pObj, "filter_path");
    if (!pVal || !json_object_is_type(pVal, json_type_array))
        return kErrInvalid;
    FillSet(listExPath, pVal);

    pVal = Member(pObj, "version");
    // A document without a version gets 0, which Load then refuses as too old.
    iVersion = pVal ? json_object_get_int(pVal) : 0;
    return 0;
}

int Vapra_Setting::GetJson(json_object **ppObj)
{
    if (!ppObj)
        return kErrInvalid;
    *ppObj = nullptr;
    if (!pszLocalRoot || !pszLocalRootPath) {
        DIAG_LOG("Null param\n");
        return kErrInvalid;
    }
    // The owner releases the half-built document on an early return; release() at the end hands it
    // to the caller.
    JsonPtr pObj(json_object_new_object());
    if (!pObj)
        return kErrNoMemory;
    json_object *p = pObj.get();
    // json_object_object_add takes over each value, so none of them is released separately.
    json_object_object_add(p, "local_root", json_object_new_string(pszLocalRoot));
    json_object_object_add(p, "size_limit", json_object_new_int64(static_cast<int64_t>(iFileSizeLimit)));
    json_object_object_add(p, "upload_limit", json_object_new_int(iUploadLimit));
    json_object_object_add(p, "download_limit", json_object_new_int(iDownloadLimit));
    json_object_object_add(p, "upload", json_object_new_boolean(bEnableUpload));
    json_object_object_add(p, "download", json_object_new_boolean(bEnableDownload));
    // Both delete switches are written even when their direction is off; SetJson ignores them in
    // that case.
    json_object_object_add(p, "delete_remote", json_object_new_boolean(bDeleteRemote));
    json_object_object_add(p, "delete_local", json_object_new_boolean(bDeleteLocal));
    json_object_object_add(p, "version", json_object_new_int(iVersion));
    json_object_object_add(p, "filter_extname", MakeList(listExExtendName));
    json_object_object_add(p, "user_def_extname", MakeList(listUserDefExtendName));
    json_object_object_add(p, "filter_path", MakeList(listExPath));
    *ppObj = pObj.release();
    return 0;
}

int Vapra_Setting::Load(const char *pszConf)
{
    if (!pszConf)
        return kErrInvalid;
    JsonPtr pObj(HostDoc_From_File(pszConf));
    if (!pObj)
        return kErrNoFile;
    // The fields are filled before the version is checked, so a refused old file has still
    // replaced the settings in this object.
    int iRet = SetJson(pObj.get());
    if (iRet != 0)
        return iRet;
    // A missing version (0) or 1 gives -1; 2 and anything higher is accepted.
    if (iVersion <= 1)
        return -1;
    return 0;
}

int Vapra_Setting::Save(const char *pszConf)
{
    if (!pszConf)
        return kErrInvalid;
    json_object *pRaw = nullptr;
    int iRet = GetJson(&pRaw);
    // Without a sync folder the call ends here, before the settings file is touched.
    if (iRet != 0) {
        DIAG_LOG("Get Json Error\n");
        return iRet;
    }
    JsonPtr pObj(pRaw);
    // The logged text belongs to pObj and goes away with it, so it is not freed here.
    DIAG_LOG("%s\n",
             json_object_to_json_string_ext(pObj.get(), JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE));
    // Any failure of the file helper is reduced to -1, so the cause does not reach the caller.
    return HostDoc_To_File(pszConf, pObj.get()) == 0 ? 0 : -1;
}
