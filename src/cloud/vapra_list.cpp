// Remote entries and listings: VapraApiFile built from one element of the container's JSON
// listing, the paging iterator VapraApiFileList (1,000 elements per request by default, one
// page in memory), and the manager's lookups List and GetFileInfo.
//
// A listing that fails part-way ends with HasNext() false and a negative Next(); callers must
// never take that for the end of the container.
#include "large_object.h"
#include "vapra_errors.h"
#include "vapra_fsm.h"
#include "vapra_fsm_int.h"

#include "guard_state.h"
#include "host.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <new>

#include <json-c/json.h>

static const char *const kFolderType = "application/directory";

/* ---------------------------------------------------------------- VapraApiFile */

VapraApiFile::VapraApiFile()
    : pszSha1(nullptr), tMTimeMs(0), tMTime(0), tCTime(0), iSize(0), bFolder(false), bNotRegFile(false)
{
    szPath[0] = szFilename[0] = szDirPath[0] = szID[0] = '\0';
}

VapraApiFile::~VapraApiFile() { free(pszSha1); }

// A string member of jObj, or null when it is missing or not a string.
static const char *Json_GetString(json_object *jObj, const char *pszKey)
{
    json_object *jVal = nullptr;
    if (!json_object_object_get_ex(jObj, pszKey, &jVal) || !json_object_is_type(jVal, json_type_string))
        return nullptr;
    return json_object_get_string(jVal);
}

// "2026-12-17T10:40:05.311970" (the storage's form: UTC, no zone) -> whole seconds. Parsing
// stops at the first character that does not fit; the fields read so far are used as UTC.
long long VapraFsm_ParseListingTime(const char *pszTime)
{
    struct tm tmTime;
    memset(&tmTime, 0, sizeof(tmTime));
    strptime(pszTime, "%Y-%m-%dT%H:%M:%S%z", &tmTime);
    tmTime.tm_isdst = 0;
    return (long long)timegm(&tmTime);
}

// Fills the path members from szID. The name and the parent are taken from the path, so
// the three agree also for a name cut to fit.
static void SetEntryPaths(VapraApiFile *pEntry)
{
    // "/" + name; a name longer than 4094 bytes is cut.
    size_t iNameLen = strnlen(pEntry->szID, sizeof(pEntry->szPath) - 2);
    pEntry->szPath[0] = '/';
    memcpy(pEntry->szPath + 1, pEntry->szID, iNameLen);
    pEntry->szPath[iNameLen + 1] = '\0';
    char *pszParentEnd = strrchr(pEntry->szPath, '/');
    snprintf(pEntry->szFilename, sizeof(pEntry->szFilename), "%s", pszParentEnd + 1);
    if (pszParentEnd == pEntry->szPath) {
        snprintf(pEntry->szDirPath, sizeof(pEntry->szDirPath), "/");
    } else {
        size_t iLen = (size_t)(pszParentEnd - pEntry->szPath);
        memcpy(pEntry->szDirPath, pEntry->szPath, iLen);
        pEntry->szDirPath[iLen] = '\0';
    }
}

int VapraApiFile::Parse(json_object *jfileinfo, const char *pszDir)
{
    if (!jfileinfo || !pszDir) {
        DIAG_LOG("Get Null Parameter\n");
        return kErrInvalid;
    }
    int iRet = 0;
    const char *pszName = Json_GetString(jfileinfo, "name");
    json_object *jBytes = nullptr;
    const char *pszTime = Json_GetString(jfileinfo, "last_modified");
    const char *pszHash = Json_GetString(jfileinfo, "hash");
    const char *pszType = Json_GetString(jfileinfo, "content_type");

    if (!pszName) {
        DIAG_LOG("Type id Error\n");
        iRet = -1;
    } else if (!json_object_object_get_ex(jfileinfo, "bytes", &jBytes) ||
               !json_object_is_type(jBytes, json_type_int)) {
        DIAG_LOG("Type size Error\n");
        iRet = -1;
    } else if (!pszTime) {
        DIAG_LOG("Type client_updated_time Error\n");
        iRet = -1;
    } else if (!pszHash) {
        DIAG_LOG("Type hash Error\n");
        iRet = -1;
    } else if (!pszType) {
        DIAG_LOG("Type content_type Error\n");
        iRet = -1;
    }
    if (iRet != 0) {
        DIAG_LOG("construct fileinfo error\n");
        return iRet;
    }

    snprintf(szID, sizeof(szID), "%s", pszName);
    iSize = (long long)json_object_get_int64(jBytes);
    tMTime = tCTime = VapraFsm_ParseListingTime(pszTime);

    char *pszUpper = strdup(pszHash);
    if (!pszUpper)
        return kErrNoMemory;
    for (char *p = pszUpper; *p; ++p)
        *p = (char)toupper((unsigned char)*p);
    free(pszSha1);
    pszSha1 = pszUpper;

    bFolder = strcmp(pszType, kFolderType) == 0;
    // The listing's hash of a manifest is not its content's digest; until it is resolved
    // (large_object.h) the entry keeps it.
    json_object *jSloEtag = nullptr;
    bManifest = !bFolder && json_object_object_get_ex(jfileinfo, "slo_etag", &jSloEtag);
    strListHash = bManifest ? pszSha1 : "";
    SetEntryPaths(this);
    return 0;
}

// A folder entry for a "subdir" element of a delimited listing ("a/b/" -> folder /a/b).
// Such folders have no object of their own: size 0, time 0, no digest, and they are not
// regular entries (isRegularFile() false), so nothing records them as objects.
static int ParseSubdir(VapraApiFile *pEntry, json_object *jElement)
{
    const char *pszSubdir = Json_GetString(jElement, "subdir");
    if (!pszSubdir || !*pszSubdir)
        return -1;
    snprintf(pEntry->szID, sizeof(pEntry->szID), "%s", pszSubdir);
    size_t iLen = strlen(pEntry->szID);
    if (iLen > 0 && pEntry->szID[iLen - 1] == '/')
        pEntry->szID[iLen - 1] = '\0';
    free(pEntry->pszSha1);
    pEntry->pszSha1 = strdup("");
    if (!pEntry->pszSha1)
        return kErrNoMemory;
    pEntry->iSize = 0;
    pEntry->tMTime = pEntry->tCTime = 0;
    pEntry->bFolder = true;
    pEntry->bNotRegFile = true;
    SetEntryPaths(pEntry);
    return 0;
}

int VapraApiFile::FromRecord(const char *pszPath, long long llSize, long long llTime, const char *pszDigest)
{
    if (!pszPath || pszPath[0] != '/' || !pszPath[1] || !pszDigest)
        return kErrInvalid;
    if (strlen(pszPath + 1) >= sizeof(szID))
        return kErrInvalid;
    char *pszUpper = strdup(pszDigest);
    if (!pszUpper)
        return kErrNoMemory;
    for (char *p = pszUpper; *p; ++p)
        *p = (char)toupper((unsigned char)*p);
    free(pszSha1);
    pszSha1 = pszUpper;
    snprintf(szID, sizeof(szID), "%s", pszPath + 1);
    iSize = llSize;
    tMTime = tCTime = llTime;
    bFolder = false;
    bNotRegFile = false;
    bManifest = false;
    strListHash.clear();
    SetEntryPaths(this);
    return 0;
}

const char *VapraApiFile::getName() { return szFilename; }
long long VapraApiFile::getSize() { return iSize; }

long long VapraApiFile::getTime()
{
    if (bFolder)
        return tMTime;
    return VapraApiFSM::GetRemoteModifyTime(szPath, pszSha1 ? pszSha1 : "", tMTime);
}

long long VapraApiFile::getModifiedTimeMS() { return tMTime * 1000 + tMTimeMs; }
const char *VapraApiFile::getParentPath() { return szDirPath; }
const char *VapraApiFile::getFullPath() { return szPath; }
const char *VapraApiFile::getID() { return szPath; }
bool VapraApiFile::isFolder() { return bFolder; }
bool VapraApiFile::isRegularFile() { return !bNotRegFile; }
const char *VapraApiFile::getSha1() { return pszSha1; }

/* ---------------------------------------------------------------- VapraApiFileList */

VapraApiFileList::VapraApiFileList(const char *pszPath, LiveAPI *pVapraApi)
    : bIsValid(false), pFileInfo(nullptr), pVapraApi(pVapraApi), iPagePos(0), bInPage(false), bAfterFirst(false),
      pTokener(nullptr), bSubdirAsFolder(false)
{
    snprintf(szDir, sizeof(szDir), "%s", pszPath ? pszPath : "");
    szUrl[0] = '\0';
    Start();
}

VapraApiFileList::VapraApiFileList(const char *pszPath, LiveAPI *pVapraApi, const char *pszExtraQuery)
    : bIsValid(false), pFileInfo(nullptr), pVapraApi(pVapraApi), iPagePos(0), bInPage(false), bAfterFirst(false),
      pTokener(nullptr), strExtraQuery(pszExtraQuery ? pszExtraQuery : ""), bSubdirAsFolder(true)
{
    snprintf(szDir, sizeof(szDir), "%s", pszPath ? pszPath : "");
    szUrl[0] = '\0';
    Start();
}

void VapraApiFileList::Start()
{
    if (!pVapraApi) {
        DIAG_LOG("Get Null Parameter\n");
        return;
    }
    // Makes sure the user is still logged in before any page is asked for.
    std::string strToken;
    if (pVapraApi->GetAccessToken(strToken) < 0) {
        DIAG_LOG("GetAccessToken error\n");
        return;
    }
    snprintf(szUrl, sizeof(szUrl), " ");
    if (Next() >= 0) {
        bIsValid = true;
    } else {
        DIAG_LOG("List error\n");
    }
}

VapraApiFileList::~VapraApiFileList()
{
    delete pFileInfo;
    if (pTokener)
        json_tokener_free(pTokener);
}

bool VapraApiFileList::HasNext() { return pFileInfo != nullptr; }
VapraApiFile *VapraApiFileList::GetFileInfo() { return pFileInfo; }

int VapraApiFileList::GetList()
{
    strPage.clear();
    bInPage = bAfterFirst = false;
    char szMarker[4096 * 3];
    int iRet = Url_EscapePath(szMarker, szUrl, sizeof(szMarker));
    if (iRet == kErrInvalid)
        return iRet;
    std::string strQuery = "&limit=" + std::to_string(Deploy_GetInt("list_page", VAPRA_LIST_PAGE)) +
                           "&marker=" + szMarker + strExtraQuery;
    if (!pVapraApi)
        return kErrInvalid;
    std::string strText;
    iRet = pVapraApi->GetTextFromOpenStack(strText, szDir, strQuery.c_str());
    if (iRet != 0)
        return iRet;
    return TakePage(std::move(strText));
}

int VapraApiFileList::TakePage(std::string &&strText)
{
    strPage = std::move(strText);
    bInPage = bAfterFirst = false;
    iPagePos = strPage.find_first_not_of(" \t\r\n");
    if (iPagePos == std::string::npos || strPage[iPagePos] != '[') {
        DIAG_LOG("Listing answer is not an array\n");
        strPage.clear();
        return -1;
    }
    ++iPagePos;
    bInPage = true;
    szUrl[0] = '\0';
    return 0;
}

// The page's next element: 1 with *ppElement (the caller releases it), 0 at the page's end
// (or before the first page), -1 when the text is not a JSON array (logged).
int VapraApiFileList::NextElement(json_object **ppElement)
{
    *ppElement = nullptr;
    if (!bInPage)
        return 0;
    static const char kSpace[] = " \t\r\n";
    size_t i = strPage.find_first_not_of(kSpace, iPagePos);
    if (i != std::string::npos && strPage[i] == ']') {
        bInPage = false;
        if (strPage.find_first_not_of(kSpace, i + 1) != std::string::npos) {
            DIAG_LOG("Listing answer goes on after its end\n");
            return -1;
        }
        strPage.clear();
        return 0;
    }
    if (i != std::string::npos && bAfterFirst) {
        if (strPage[i] != ',') {
            DIAG_LOG("Listing answer is not an array\n");
            return -1;
        }
        i = strPage.find_first_not_of(kSpace, i + 1);
    }
    if (i == std::string::npos) {
        DIAG_LOG("Listing answer ends early\n");
        return -1;
    }
    if (!pTokener && !(pTokener = json_tokener_new()))
        return kErrNoMemory;
    json_tokener_reset(pTokener);
    // The length counts the terminator, so a value at the very end is complete.
    json_object *pElement = json_tokener_parse_ex(pTokener, strPage.c_str() + i, (int)(strPage.size() - i + 1));
    if (!pElement || json_tokener_get_error(pTokener) != json_tokener_success) {
        json_object_put(pElement);
        DIAG_LOG("Parse Json error in listing at %zu\n", i);
        return -1;
    }
    iPagePos = i + json_tokener_get_parse_end(pTokener);
    bAfterFirst = true;
    *ppElement = pElement;
    return 1;
}

VapraApiFileList *VapraApiFileListInt::OfPage(const std::string &strPage, const char *pszExtraQuery)
{
    VapraApiFileList *pList = pszExtraQuery ? new VapraApiFileList("", nullptr, pszExtraQuery)
                                            : new VapraApiFileList("", nullptr);
    if (pList->TakePage(std::string(strPage)) != 0 || pList->Next() < 0) {
        delete pList;
        return nullptr;
    }
    return pList;
}

int VapraApiFileList::Next()
{
    delete pFileInfo;
    pFileInfo = nullptr;
    for (;;) {
        json_object *jElement = nullptr;
        int iGot = NextElement(&jElement);
        if (iGot < 0)
            return iGot;
        if (iGot > 0) {
            JsonPtr apElement(jElement);
            VapraApiFile *pEntry = new (std::nothrow) VapraApiFile();
            if (!pEntry)
                return kErrNoMemory;
            int iRet;
            const char *pszMarker;
            if (bSubdirAsFolder && json_object_object_get_ex(jElement, "subdir", nullptr)) {
                iRet = ParseSubdir(pEntry, jElement);
                pszMarker = Json_GetString(jElement, "subdir");
            } else {
                iRet = pEntry->Parse(jElement, szDir);
                pszMarker = pEntry->szID;
            }
            if (iRet < 0) {
                DIAG_LOG("FileInfo Parse error %s\n", json_object_to_json_string(jElement));
                delete pEntry;
                return iRet;
            }
            snprintf(szUrl, sizeof(szUrl), "%s", pszMarker);
            // Prefix entries are passed on unfiltered: the names below them are each
            // tested on their own when they are listed.
            if (pEntry->isRegularFile() && IsFileExcluded(pEntry)) {
                DIAG_LOG("Ignore file\n");
                if (IsNameNotAllowed(pEntry->getName()))
                    Guard_ReportCloudName(pEntry->getFullPath());
                delete pEntry;
                continue;
            }
            pFileInfo = pEntry;
            return 0;
        }
        if (szUrl[0] == '\0') {
            DIAG_LOG("No next page\n");
            return 0;
        }
        int iRet = GetList();
        if (iRet < 0) {
            DIAG_LOG("GetList error %d\n", iRet);
            return iRet;
        }
    }
}

/* ---------------------------------------------------------------- lookups */

VapraApiFileList *VapraApiFSM::List(const char *pszPath)
{
    VapraApiFileList *pList = new (std::nothrow) VapraApiFileList(pszPath, pVapraApi);
    if (pList && !pList->bIsValid) {
        delete pList;
        pList = nullptr;
    }
    return pList;
}

VapraApiFileList *VapraApiFSM::List(const char *pszPath, const char *pszExtraQuery)
{
    VapraApiFileList *pList = new (std::nothrow) VapraApiFileList(pszPath, pVapraApi, pszExtraQuery);
    if (pList && !pList->bIsValid) {
        delete pList;
        pList = nullptr;
    }
    return pList;
}

int VapraApiFSM::GetFileInfo(const char *pszPath, VapraApiFile **ppFileinfo)
{
    if (!ppFileinfo)
        return kErrInvalid;
    *ppFileinfo = nullptr;
    // A null path has no entry; reporting 0 would hand the caller a null entry as found.
    if (!pszPath || pszPath[0] == '\0')
        return kErrInvalid;

    const char *pszName = pszPath[0] == '/' ? pszPath + 1 : pszPath;
    char szPrefix[4096 * 3];
    int iRet = Url_EscapePath(szPrefix, pszName, sizeof(szPrefix));
    if (iRet == kErrInvalid)
        return iRet;
    std::string strQuery = std::string("&prefix=") + szPrefix + "&delimiter=/";

    json_object *pAnswer = nullptr;
    iRet = pVapraApi->GetJsonFromOpenStack(&pAnswer, "", strQuery.c_str());
    JsonPtr apAnswer(pAnswer);
    if (iRet != 0) {
        DIAG_LOG("GetFileInfo error %s\n", pszPath);
        return iRet;
    }
    if (!pAnswer || !json_object_is_type(pAnswer, json_type_array) || json_object_array_length(pAnswer) == 0) {
        DIAG_LOG("GetFileInfo %s not found\n", pszPath);
        return kErrNoFile;
    }

    // An exact name sorts before every longer name beginning with it, so the first element
    // is the object itself when it exists; anything else means it does not exist.
    std::unique_ptr<VapraApiFile> apEntry(new (std::nothrow) VapraApiFile());
    if (!apEntry)
        return kErrNoMemory;
    iRet = apEntry->Parse(json_object_array_get_idx(pAnswer, 0), pszPath);
    if (iRet < 0) {
        DIAG_LOG("Parse error %d\n", iRet);
        return iRet;
    }
    if (strcmp(apEntry->szID, pszName) != 0) {
        DIAG_LOG("GetFileInfo %s not found (first is %s)\n", pszPath, apEntry->szID);
        return kErrNoFile;
    }
    iRet = LargeObject_ResolveEntry(pVapraApi, apEntry.get());
    if (iRet != 0)
        return iRet;
    *ppFileinfo = apEntry.release();
    return 0;
}

int VapraApiFSM::GetFileInfo(const char *pszPath, FileInfo **ppFileInfo)
{
    if (!ppFileInfo)
        return kErrInvalid;
    VapraApiFile *pEntry = nullptr;
    int iRet = GetFileInfo(pszPath, &pEntry);
    *ppFileInfo = pEntry;
    return iRet;
}

std::unique_ptr<VapraApiFile> VapraApiFSM::GetFileInfo(const char *pszPath)
{
    VapraApiFile *pEntry = nullptr;
    if (GetFileInfo(pszPath, &pEntry) != 0) {
        delete pEntry;
        pEntry = nullptr;
    }
    return std::unique_ptr<VapraApiFile>(pEntry);
}

int VapraApiFSM::GetFileInfo(const char *pszPath, std::unique_ptr<VapraApiFile> &apFileInfo)
{
    VapraApiFile *pEntry = nullptr;
    int iRet = GetFileInfo(pszPath, &pEntry);
    if (iRet != 0) {
        delete pEntry;
        pEntry = nullptr;
    }
    apFileInfo.reset(pEntry);
    return iRet;
}
