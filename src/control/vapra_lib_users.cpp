// The global list of enabled users ("etc/vapra_setting.json" under the app root), each read or
// written under the list's host lock, and starting or stopping the daemons of every listed
// user. It never reaches into a user's folders itself: that is left to the calls it makes.
#include "vapra_errors.h"
#include "vapra_lib.h"
#include "vapra_lib_int.h"

#include "host.h"
#include "vapra_owners.h"
#include "vapra_util.h"

#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <json-c/json.h>

using namespace vapralib;

namespace {

// The "user" array of the global list, or null.
json_object *UserArray(json_object *pList)
{
    json_object *pUsers = nullptr;
    if (!json_object_is_type(pList, json_type_object) || !json_object_object_get_ex(pList, "user", &pUsers) ||
        !json_object_is_type(pUsers, json_type_array))
        return nullptr;
    return pUsers;
}

bool UserListContains(json_object *pUsers, const char *pszUser)
{
    int iCount = HostDoc_List_Size(pUsers);
    for (int i = 0; i < iCount; ++i) {
        const char *psz = HostDoc_Get_String(HostDoc_List_Child(pUsers, i));
        if (psz && strcmp(psz, pszUser) == 0)
            return true;
    }
    return false;
}

// The names of the global list in order (the caller holds the list's lock): 0, or -17 when
// the list is unreadable or has no "user" array.
int ReadUserNames(std::vector<std::string> &listNames)
{
    JsonPtr pList(HostDoc_From_File(UserListPath().c_str()));
    json_object *pUsers = UserArray(pList.get());
    if (!pUsers)
        return kErrNoUsers;
    int iCount = HostDoc_List_Size(pUsers);
    for (int i = 0; i < iCount; ++i) {
        const char *psz = HostDoc_Get_String(HostDoc_List_Child(pUsers, i));
        if (psz)
            listNames.emplace_back(psz);
    }
    return 0;
}

}  // namespace

int Check_User(const char *pszUser, bool *pbEnable)
{
    if (pbEnable)
        *pbEnable = false;
    if (!pszUser || !pbEnable)
        return kErrFailure;
    HostLock lock(UserListPath());
    if (!lock.Held())
        return kErrHostLock;
    JsonPtr pList(HostDoc_From_File(UserListPath().c_str()));
    if (!pList)
        return kErrNoMemory;
    json_object *pUsers = UserArray(pList.get());
    if (pUsers)
        *pbEnable = UserListContains(pUsers, pszUser);
    return 0;
}

int Add_User(const char *pszUser)
{
    if (!pszUser)
        return kErrFailure;
    HostLock lock(UserListPath());
    if (!lock.Held())
        return kErrHostLock;
    JsonPtr pList(HostDoc_From_File(UserListPath().c_str()));
    if (!pList || !json_object_is_type(pList.get(), json_type_object))
        return kErrNoMemory;
    json_object *pUsers = UserArray(pList.get());
    if (!pUsers) {
        pUsers = HostDoc_List_Init();
        if (!pUsers || HostDoc_Dict_Add_List(pList.get(), "user", pUsers) != 0)
            return kErrNoMemory;
    }
    if (!UserListContains(pUsers, pszUser) && HostDoc_List_Add_Str(pUsers, pszUser) != 0)
        return kErrNoMemory;
    return HostDoc_To_File(UserListPath().c_str(), pList.get());
}

int Remove_User(const char *pszUser)
{
    if (!pszUser)
        return kErrFailure;
    HostLock lock(UserListPath());
    if (!lock.Held())
        return kErrHostLock;
    JsonPtr pList(HostDoc_From_File(UserListPath().c_str()));
    if (!pList)
        return kErrFailure;
    JsonPtr pNew(HostDoc_Dict_Init());
    json_object *pKept = HostDoc_List_Init();
    if (!pNew || !pKept || HostDoc_Dict_Add_List(pNew.get(), "user", pKept) != 0)
        return kErrNoMemory;
    json_object *pUsers = UserArray(pList.get());
    int iCount = HostDoc_List_Size(pUsers);
    for (int i = 0; i < iCount; ++i) {
        const char *psz = HostDoc_Get_String(HostDoc_List_Child(pUsers, i));
        if (psz && strcmp(psz, pszUser) != 0 && HostDoc_List_Add_Str(pKept, psz) != 0)
            return kErrNoMemory;
    }
    // A failed write is reported: the user would otherwise look disabled but stay listed.
    return HostDoc_To_File(UserListPath().c_str(), pNew.get());
}

namespace {
// Calls fnEach with every name of the global list, in order, while holding the list's lock:
// 0, -37 when the lock is not had, or ReadUserNames' error.
template <typename Fn>
int ForEachListedUser(Fn fnEach)
{
    HostLock lock(UserListPath());
    if (!lock.Held())
        return kErrHostLock;
    std::vector<std::string> listNames;
    int iRet = ReadUserNames(listNames);
    if (iRet != 0)
        return iRet;
    for (const std::string &strUser : listNames)
        fnEach(strUser.c_str());
    return 0;
}
}  // namespace

int Start_All()
{
    return ForEachListedUser([](const char *pszUser) {
        bool bLogin = false;
        if (Check_Login(pszUser, &bLogin) != 0 || !bLogin)
            return;
        CStr pszHome;
        if (Get_Home_By_User(pszUser, pszHome) != 0)
            return;
        struct stat st;
        if (stat(pszHome.get(), &st) != 0 || !S_ISDIR(st.st_mode))
            return;
        if (!Is_Daemon_Enabled(pszUser, nullptr))
            Start_Daemon(pszUser);
    });
}

int Stop_All()
{
    return ForEachListedUser([](const char *pszUser) {
        Signal_Daemon(pszUser, SIGTERM, 0);
        Stop_Daemon(pszUser, 5000);
    });
}
