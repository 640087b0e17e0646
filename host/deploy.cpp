// Deployment settings: one JSON file shared by all three programs, named by
// $VAPRA_DEPLOY_CONF or the fixed default path. Unknown keys are kept; keys of the wrong
// type fall back to their default with a log line. Values are never logged: the file holds
// the client credential.
#include "deploy_int.h"
#include "host.h"

#include "vapra_util.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// Turns the deployment file into one generation of settings, held in DeployData and published
// through g_pDeploy, which the getters share. The first getter to run loads it: the file's text is
// read whole, and Deploy_Parse fills in the built-in defaults and lays the file's keys over them.
// A file that can't be read or parsed therefore still yields a full set of defaults. Deploy_Reload
// swaps in a new generation, and the replaced one is kept because callers of Deploy_GetString hold
// bare pointers into it.
struct DeployDefault {
    const char *pszKey;
    const char *pszValue;
};

// Built-in defaults. The cloud addresses are placeholders of a deployment that has not
// been configured; the client id and credential have no built-in value.
const DeployDefault kDefaults[] = {
    {"token_endpoint", "https://api.vapra-cloud.invalid/oauth/token/"},
    {"auth_page", "https://api.vapra-cloud.invalid/oauth/auth/"},
    {"account_api", "https://api.vapra-cloud.invalid"},
    {"client_id", ""},
    {"client_credential", ""},
    {"redirect_uri", "https://www.vapra-cloud.invalid/relay.html"},
    {"file_browser_link", "https://www.vapra-cloud.invalid/files/"},
    {"ca_bundle", ""},
    {"app_root", "/usr/local/AppShelf/vapra"},
    {"login_log", "/var/run/login.log"},
    {"volume_prefix", ""},
    {"lock_dir", "/run/vapra-host"},
    {"share_registry", "/var/lib/vapra-host/app_shares.json"},
    {"setuidgid", "/usr/bin/setuidgid"},
    {"start_stop_daemon", "/sbin/start-stop-daemon"},
    {"readonly_flag", ""},
};

std::mutex g_DeployMutex;  // guards the two pointers below; never nests with another lock
std::shared_ptr<DeployData> g_pDeploy;
// Earlier generations stay alive so that strings handed out before a reload stay valid.
std::vector<std::shared_ptr<DeployData>> g_vecRetired;

// Expects a freshly made DeployData: the Home share is appended, so a second call on the same
// object would list it twice.
void SetDefaults(DeployData &data)
{
    for (const DeployDefault &d : kDefaults)
        data.mapStr[d.pszKey] = d.pszValue;
    data.vecShares.push_back({"Home", "/home", false});
}

// Tells the built-in keys, whose values are strings, from keys that only the file knows.
// Deploy_Parse treats integers and unusable types differently for the two.
bool IsStringKey(const std::string &strKey)
{
    for (const DeployDefault &d : kDefaults)
        if (strKey == d.pszKey)
            return true;
    return false;
}

// A list replaces the default shares as a whole and is not merged with them: once the file has a
// list, Home exists only if it is named there, and an empty list leaves no shares.
void ReadShares(json_object *pList, DeployData &data)
{
    if (!json_object_is_type(pList, json_type_array)) {
        DIAG_LOG("Deployment setting shares is not a list, using the default\n");
        return;
    }
    std::vector<Deploy_Share> vecShares;
    size_t n = json_object_array_length(pList);
    for (size_t i = 0; i < n; ++i) {
        json_object *pEntry = json_object_array_get_idx(pList, i);
        json_object *pName = nullptr, *pPath = nullptr, *pBin = nullptr;
        // Name and path are checked as they are kept, as C strings: a name that begins with
        // a NUL byte is empty.
        if (!json_object_is_type(pEntry, json_type_object) || !json_object_object_get_ex(pEntry, "name", &pName) ||
            !json_object_object_get_ex(pEntry, "path", &pPath) || !json_object_is_type(pName, json_type_string) ||
            !json_object_is_type(pPath, json_type_string) || !*json_object_get_string(pName) ||
            json_object_get_string(pPath)[0] != '/') {
            DIAG_LOG("Deployment setting shares: entry %zu ignored\n", i);
            continue;
        }
        // A missing flag means no recycle bin. The value goes through json-c's boolean conversion,
        // so the number 1 counts as true.
        bool bRecycle = json_object_object_get_ex(pEntry, "recycle_bin", &pBin) && json_object_get_boolean(pBin);
        std::string strPath = json_object_get_string(pPath);
        // "/data//" becomes "/data", while the size test keeps the root "/" from being trimmed to
        // nothing.
        while (strPath.size() > 1 && strPath.back() == '/')
            strPath.pop_back();
        vecShares.push_back({json_object_get_string(pName), strPath, bRecycle});
    }
    data.vecShares = std::move(vecShares);
}

// Never returns null, so callers can dereference the result unchecked. An empty environment
// variable counts as unset.
std::shared_ptr<DeployData> LoadDeploy()
{
    const char *pszEnv = getenv("VAPRA_DEPLOY_CONF");
    std::string strPath = (pszEnv && *pszEnv) ? pszEnv : VAPRA_DEPLOY_CONF_DEFAULT;
    char *pszText = nullptr;
    int iLen = Host_Cache_Conf(strPath.c_str(), &pszText);
    if (iLen < 0) {
        DIAG_LOG("Deployment settings %s unreadable (%s), using defaults\n", strPath.c_str(), strerror(-iLen));
        auto pData = std::make_shared<DeployData>();
        SetDefaults(*pData);
        return pData;
    }
    std::shared_ptr<DeployData> pData = Deploy_Parse(pszText, (size_t)iLen, strPath.c_str());
    free(pszText);
    return pData;
}

// The load runs under the lock, so threads that arrive together at first use read the file once
// and share one generation.
std::shared_ptr<DeployData> CurrentDeploy()
{
    std::lock_guard<std::mutex> guard(g_DeployMutex);
    if (!g_pDeploy)
        g_pDeploy = LoadDeploy();
    return g_pDeploy;
}

}  // namespace

std::shared_ptr<DeployData> Deploy_Parse(const char *pszText, size_t iLen, const char *pszName)
{
    auto pData = std::make_shared<DeployData>();
    SetDefaults(*pData);
    json_object *pRoot = HostDoc_From_Text(pszText, iLen);
    if (!pRoot || !json_object_is_type(pRoot, json_type_object)) {
        DIAG_LOG("Deployment settings %s is not a JSON object, using defaults\n", pszName);
        // Also reached with a null root, which json_object_put accepts.
        json_object_put(pRoot);
        return pData;
    }
    json_object_object_foreach(pRoot, pszKey, pVal)
    {
        std::string strKey = pszKey;
        if (strKey == "shares") {
            ReadShares(pVal, *pData);
        } else if (json_object_is_type(pVal, json_type_string)) {
            pData->mapStr[strKey] = json_object_get_string(pVal);
        } else if (json_object_is_type(pVal, json_type_int)) {
            // An integer under an unknown key is kept in both maps, so 30 can be read as a number
            // or as the text "30". Under a built-in key the string default stays in place.
            pData->mapInt[strKey] = json_object_get_int64(pVal);
            if (!IsStringKey(strKey))
                pData->mapStr[strKey] = json_object_get_string(pVal);
        } else if (IsStringKey(strKey)) {
            DIAG_LOG("Deployment setting %s is not a string, using the default\n", pszKey);
        }
    }
    json_object_put(pRoot);
    DIAG_LOG("Deployment settings read from %s\n", pszName);
    return pData;
}

// A JSON integer wins over a string under the same key. A string must be a whole decimal number
// within range: "30" gives 30, but "30s" gives llDefault.
long long Deploy_IntOf(const DeployData &data, const char *pszKey, long long llDefault)
{
    auto it = data.mapInt.find(pszKey);
    if (it != data.mapInt.end())
        return it->second;
    auto itStr = data.mapStr.find(pszKey);
    // The empty test matters because strtoll on "" stops at the terminating NUL and would pass the
    // check below as 0.
    if (itStr != data.mapStr.end() && !itStr->second.empty()) {
        char *pszEnd = nullptr;
        errno = 0;
        long long ll = strtoll(itStr->second.c_str(), &pszEnd, 10);
        if (errno == 0 && pszEnd && *pszEnd == '\0')
            return ll;
    }
    return llDefault;
}

// The result stays owned by its generation and must not be freed. An unknown key gives "", just
// like a key set to an empty string.
const char *Deploy_GetString(const char *pszKey)
{
    if (!pszKey)
        return "";
    std::shared_ptr<DeployData> pData = CurrentDeploy();
    auto it = pData->mapStr.find(pszKey);
    return it == pData->mapStr.end() ? "" : it->second.c_str();
}

long long Deploy_GetInt(const char *pszKey, long long llDefault)
{
    if (!pszKey)
        return llDefault;
    return Deploy_IntOf(*CurrentDeploy(), pszKey, llDefault);
}

void Deploy_Reload(void)
{
    // Loaded before the lock is taken, so getters go on using the current generation while the
    // file is read. If the read fails, the defaults replace the earlier settings.
    std::shared_ptr<DeployData> pNew = LoadDeploy();
    std::lock_guard<std::mutex> guard(g_DeployMutex);
    if (g_pDeploy)
        g_vecRetired.push_back(g_pDeploy);
    g_pDeploy = pNew;
}

// Returns the total number of shares, not the number copied: with five shares and iMax 2, two are
// filled in and 5 is returned. A null pShares just asks for the count, and callers must bound
// their loops by their own array size.
int Deploy_GetShares(Deploy_Share *pShares, int iMax)
{
    std::shared_ptr<DeployData> pData = CurrentDeploy();
    int iCount = static_cast<int>(pData->vecShares.size());
    for (int i = 0; pShares && i < iCount && i < iMax; ++i)
        pShares[i] = pData->vecShares[i];
    return iCount;
}
