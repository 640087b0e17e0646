// The sync-folder tree of the settings page: one level of folders merged from the cloud
// side, the NAS side and the excluded paths, with every partly excluded folder expanded down
// to its excluded folders in the same answer. Each expanded child is listed on its own
// thread; a task writes only into its own child array, and every level joins its tasks before
// it returns, so the answer is written after all threads have ended. Runs as the session
// user; the NAS side is listed only inside the sync folder.
#include "vapra_cgi.h"
#include "vapra_errors.h"

#include "host.h"
#include "localfsm.h"
#include "vapra_api.h"
#include "vapra_fsm.h"
#include "vapra_lib.h"
#include "vapra_util.h"

#include <errno.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <curl/curl.h>

namespace {

const char kPartlyChecked[] = "x-tree-checked-down";

// The remote manager of the tree: it keeps its session so that one folder's direct children
// can be listed with a prefix-and-delimiter listing (a plain listing of a folder path fetches
// the folder object, and one of "/" every object at every depth).
class TreeApiFSM : public VapraApiFSM
{
public:
    TreeApiFSM(LiveAPI *pApi, const char *pszTimePath) : VapraApiFSM(pApi, pszTimePath), pTreeApi(pApi) {}
    LiveAPI *pTreeApi;
};

bool StartsWith(const std::string &str, const std::string &strPrefix)
{
    return str.size() >= strPrefix.size() && str.compare(0, strPrefix.size(), strPrefix) == 0;
}

// Adds the folder names directly below strPath ("" for the top) on the cloud side. A listing
// that fails part way keeps the names read so far.
void AddCloudFolders(VapraApiFSM *pRemote, const std::string &strPath, std::set<std::string> &setNames)
{
    TreeApiFSM *pTree = dynamic_cast<TreeApiFSM *>(pRemote);
    std::unique_ptr<VapraApiFileList> pList;
    if (pTree) {
        std::string strPrefix = strPath.empty() ? std::string() : strPath.substr(1) + "/";
        std::vector<char> buf(strPrefix.size() * 3 + 1);
        if (Url_Escape(buf.data(), strPrefix.c_str(), (int)buf.size()) != 0)
            return;
        std::string strQuery = std::string("&prefix=") + buf.data() + "&delimiter=/";
        pList.reset(new (std::nothrow) VapraApiFileList("", pTree->pTreeApi, strQuery.c_str()));
        if (pList && !pList->bIsValid)
            pList.reset();
    } else {
        pList.reset(pRemote->List(strPath.empty() ? "/" : strPath.c_str()));
    }
    if (!pList)
        return;
    while (pList->HasNext()) {
        VapraApiFile *pEntry = pList->GetFileInfo();
        if (pEntry && pEntry->isFolder() && pEntry->getName()[0] != '\0')
            setNames.insert(pEntry->getName());
        if (pList->Next() < 0)
            break;
    }
}

// True when root + strPath resolves to a folder inside the sync root (no link leads out).
bool InsideRoot(LocalFSM *pLocal, const std::string &strPath)
{
    char szRoot[PATH_MAX];
    char szDir[PATH_MAX];
    if (!realpath(pLocal->pszRootPath, szRoot))
        return false;
    std::string strDir = std::string(pLocal->pszRootPath) + strPath;
    if (!realpath(strDir.c_str(), szDir))
        return false;
    std::string strRoot = szRoot;
    std::string strReal = szDir;
    if (strRoot == "/")
        return true;
    return strReal == strRoot || StartsWith(strReal, strRoot + "/");
}

void AddLocalFolders(LocalFSM *pLocal, const std::string &strPath, std::set<std::string> &setNames)
{
    std::string strDir = strPath.empty() ? "/" : strPath;
    if (!InsideRoot(pLocal, strDir))
        return;
    LocalFileList *pRaw = nullptr;
    if (pLocal->List(&pRaw, "", strDir.c_str()) != 0 || !pRaw)
        return;
    std::unique_ptr<LocalFileList> pList(pRaw);
    while (pList->HasNext()) {
        FileInfo *pEntry = pList->GetFileInfo();
        if (pEntry && pEntry->isFolder()) {
            const char *pszName = pEntry->getName();
            if (pszName && *pszName && strcmp(pszName, ".") != 0 && strcmp(pszName, "..") != 0)
                setNames.insert(pszName);
        }
        if (pList->Next() < 0)
            break;
    }
}

// One node of the tree; null when memory ran out.
json_object *NewNode(const std::string &strName, const std::string &strPath, bool bChecked)
{
    json_object *pNode = HostDoc_Dict_Init();
    if (!pNode)
        return nullptr;
    if (HostDoc_Dict_Add_Str(pNode, "text", strName.c_str()) != 0 ||
        HostDoc_Dict_Add_Str(pNode, "path", strPath.c_str()) != 0 ||
        HostDoc_Dict_Add_Str(pNode, "id", strPath.c_str()) != 0 ||
        HostDoc_Dict_Add_Bool(pNode, "checked", bChecked) != 0) {
        HostDoc_Free(pNode);
        return nullptr;
    }
    return pNode;
}

// A task's body: never lets an exception leave the thread.
int ChildrenTask(Vapra_Setting *pConfig, VapraApiFSM *pRemote, LocalFSM *pLocal, json_object *pArray,
                 std::string strPath)
{
    try {
        return Get_Json_Children(pConfig, pRemote, pLocal, pArray, strPath);
    } catch (...) {
        DIAG_LOG("List children of %s failed\n", strPath.c_str());
        return kErrNoMemory;
    }
}

}  // namespace

int Get_Json_Children(Vapra_Setting *pConfig, VapraApiFSM *pRemote, LocalFSM *pLocal, json_object *pArray,
                      std::string strPath)
{
    if (!pConfig || !pRemote || !pArray)
        return kErrInvalid;
    if (!strPath.empty() && strPath.back() == '/')
        strPath.pop_back();
    const std::string strBase = strPath + "/";

    std::set<std::string> setNames;
    // Child arrays, each filled by its own task. This level holds one reference to each
    // until every task has ended, so a node that fails to take its array can never free it
    // under a running task.
    std::map<std::string, json_object *> mapChildren;
    std::vector<std::future<int>> listTasks;

    for (const std::string &strEx : pConfig->listExPath) {
        std::string strExDir = strEx + "/";
        if (strExDir.size() <= strBase.size() || !StartsWith(strExDir, strBase))
            continue;
        size_t iEnd = strExDir.find('/', strBase.size());
        std::string strComp = strExDir.substr(strBase.size(), iEnd - strBase.size());
        if (strComp.empty())
            continue;
        setNames.insert(strComp);
        DIAG_LOG("insert %s\n", strComp.c_str());
        if (strEx.size() <= (strBase + strComp).size() || mapChildren.count(strComp))
            continue;
        json_object *pChildren = HostDoc_List_Init();
        if (!pChildren)
            continue;
        mapChildren[strComp] = pChildren;
        Vapra_SleepMs(100);
        try {
            listTasks.push_back(std::async(std::launch::async, ChildrenTask, pConfig, pRemote, pLocal, pChildren,
                                           strBase + strComp));
        } catch (...) {
            // No thread to be had: list this child here instead.
            ChildrenTask(pConfig, pRemote, pLocal, pChildren, strBase + strComp);
        }
    }

    AddCloudFolders(pRemote, strPath, setNames);
    if (pLocal)
        AddLocalFolders(pLocal, strPath, setNames);
    DIAG_LOG("Get list over\n");

    for (const std::string &strName : setNames) {
        std::string strChild = strBase + strName;
        std::string strChildDir = strChild + "/";
        bool bPartly = false;
        bool bExcluded = false;
        for (const std::string &strEx : pConfig->listExPath) {
            std::string strExDir = strEx + "/";
            if (strExDir.size() > strChildDir.size() && StartsWith(strExDir, strChildDir))
                bPartly = true;
            else if (StartsWith(strChildDir, strExDir))
                bExcluded = true;
        }
        json_object *pNode = NewNode(strName, strChild, !bExcluded);
        if (!pNode)
            continue;
        auto it = mapChildren.find(strName);
        if (bPartly && it != mapChildren.end()) {
            HostDoc_Dict_Add_Str(pNode, "cls", kPartlyChecked);
            // The node shares the array; its task may still be filling it.
            HostDoc_Dict_Add_List(pNode, "children", json_object_get(it->second));
        }
        HostDoc_List_Add_Dict(pArray, pNode);
    }

    for (auto &task : listTasks) {
        try {
            task.get();
        } catch (...) {
            DIAG_LOG("Children task failed\n");
        }
    }
    for (auto &child : mapChildren)
        HostDoc_Free(child.second);
    return 0;
}

bool VapraCgi_IsTreePath(const char *pszPath)
{
    if (!pszPath)
        return false;
    return !*pszPath || (pszPath[0] == '/' && !strstr(pszPath, "/../") &&
                         !(strlen(pszPath) >= 3 && strcmp(pszPath + strlen(pszPath) - 3, "/..") == 0));
}

int Cgi_ListDir(HostAppCgiAgent *pAgent, const char *pszUser)
{
    const char *pszPath = pAgent->ParamValue("path");
    const char *pszId = pAgent->ParamValue("id");
    int iRet = 0;
    if (!pszPath || !pszId || !VapraCgi_IsTreePath(pszPath))
        iRet = kErrInvalid;
    CStr pszHome;
    if (iRet == 0)
        iRet = Get_Home_By_User(pszUser, pszHome);
    if (iRet == 0) {
        errno = 0;
        struct passwd *pw = getpwnam(pszUser);
        if (!pw)
            iRet = errno ? -errno : -ENOENT;
        else if (initgroups(pszUser, pw->pw_gid) != 0 || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0)
            iRet = errno ? -errno : -1;
    }
    if (iRet != 0) {
        json_object *pErr = Error_Response_of_Get(iRet);
        fputs(pErr ? HostDoc_To_String(pErr) : "{ \"success\": false, \"error_code\": 5402 }", stdout);
        fflush(stdout);
        HostDoc_Free(pErr);
        return iRet;
    }

    Vapra_Setting config;
    std::unique_ptr<LocalFSM> pLocal;
    if (LoadUserConf(pszHome.get(), &config) != 0)
        config.SetDefault(pszUser, pszHome.get());
    else
        pLocal.reset(new LocalFSM(config.pszLocalRootPath));

    LiveAPI api;
    api.SetHomePath(pszHome.get());
    std::string strTimeMap = std::string(pszHome.get()) + "/.vapra/time_map";
    TreeApiFSM remote(&api, strTimeMap.c_str());
    curl_global_init(CURL_GLOBAL_ALL);
    Init_Crypto_Locks();

    json_object *pAnswer = HostDoc_Dict_Init();
    json_object *pChildren = HostDoc_List_Init();
    if (!pAnswer || !pChildren || HostDoc_Dict_Add_Bool(pAnswer, "success", true) != 0 ||
        HostDoc_Dict_Add_List(pAnswer, "children", pChildren) != 0) {
        HostDoc_Free(pAnswer);
        fputs("{ \"success\": false, \"error_code\": 5402, \"error_msg\": \"Out-of-memory!\" }", stdout);
        fflush(stdout);
        return kErrNoMemory;
    }
    if (*pszPath) {
        Get_Json_Children(&config, &remote, pLocal.get(), pChildren, pszPath);
    } else {
        // Member order of the top node: text, id, path, checked.
        json_object *pTop = HostDoc_Dict_Init();
        if (pTop) {
            HostDoc_Dict_Add_Str(pTop, "text", "Vapra");
            HostDoc_Dict_Add_Str(pTop, "id", "/");
            HostDoc_Dict_Add_Str(pTop, "path", "/");
            HostDoc_Dict_Add_Bool(pTop, "checked", true);
            if (!config.listExPath.empty()) {
                json_object *pTopChildren = HostDoc_List_Init();
                HostDoc_Dict_Add_Str(pTop, "cls", kPartlyChecked);
                if (pTopChildren) {
                    Get_Json_Children(&config, &remote, pLocal.get(), pTopChildren, "/");
                    HostDoc_Dict_Add_List(pTop, "children", pTopChildren);
                }
            }
            HostDoc_List_Add_Dict(pChildren, pTop);
        }
    }
    fputs(HostDoc_To_String(pAnswer), stdout);
    fflush(stdout);
    HostDoc_Free(pAnswer);
    return 0;
}
