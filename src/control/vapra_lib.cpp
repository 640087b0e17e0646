// Per-user daemon control for the front ends (see vapra_lib.h). Runs as root and acts in
// users' home folders and in the host's shared temporary folder, so these rules hold
// throughout:
//  - every value placed into a shell line goes through Host_Shell_Quote (one word, always);
//  - files inside $HOME/.vapra/ are reached through a descriptor of that folder opened with
//    O_NOFOLLOW: read only as regular files, without waiting and within a size cap
//    (Vapra_ReadFileAt), written as a fresh file that is handed to the user through its
//    descriptor and renamed into place (Vapra_WriteFileAt); the folder itself is made and
//    removed by the user's own mkdir and rm;
//  - the user's status socket is connected to only by a child running with the user's ids;
//  - a process is signalled only through a pidfd taken before it was checked to be the
//    user's own vaprad.
// A link, FIFO, socket or pid the user planted can therefore never redirect what root does.
//
// This file holds what the other parts share (vapra_lib_int.h) and the lookups of a user's
// home and ids; it starts nothing and writes nothing itself.
#include "vapra_lib.h"
#include "vapra_errors.h"
#include "vapra_lib_int.h"

#include "host.h"
#include "vapra_owners.h"
#include "vapra_util.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace vapralib {

const char kConfDir[] = ".vapra/";
const char kConfDirName[] = ".vapra";

std::string Quote(const std::string &str) { return Host_Shell_Quote(str.c_str()); }

std::string AppRoot()
{
    std::string str = Deploy_GetString("app_root");
    while (str.size() > 1 && str.back() == '/')
        str.pop_back();
    return str;
}

std::string UserListPath() { return AppRoot() + "/etc/vapra_setting.json"; }
std::string ShareRegPath() { return AppRoot() + "/etc/reg_share.json"; }
std::string DaemonPath() { return AppRoot() + "/bin/vaprad"; }

int RunLine(const std::string &strLine, int *piStatus)
{
    *piStatus = -1;
    return Host_Run_Command(piStatus, "%s", strLine.c_str());
}

std::string AsUser(const char *pszUser)
{
    return Quote(Deploy_GetString("setuidgid")) + " " + Quote(pszUser) + " ";
}

std::vector<gid_t> UserGroups(const char *pszUser, gid_t gid)
{
    int iGroups = 64;
    std::vector<gid_t> vecGroups(iGroups);
    if (getgrouplist(pszUser, gid, vecGroups.data(), &iGroups) < 0) {
        vecGroups.resize(iGroups > 0 ? iGroups : 1);
        if (getgrouplist(pszUser, gid, vecGroups.data(), &iGroups) < 0)
            iGroups = 0;
    }
    vecGroups.resize(iGroups > 0 ? iGroups : 0);
    return vecGroups;
}

int OpenConfDir(const char *pszHome, int *piFd)
{
    *piFd = -1;
    UniqueFd home(open(pszHome, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!home.Valid())
        return NegErrno();
    int iFd = openat(home.Get(), kConfDirName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (iFd < 0)
        return NegErrno();
    *piFd = iFd;
    return 0;
}

int ReadUserConfFile(const char *pszHome, const char *pszName, size_t cbMax, std::string &strOut)
{
    int iDirFd = -1;
    int iRet = OpenConfDir(pszHome, &iDirFd);
    if (iRet != 0)
        return iRet;
    UniqueFd dir(iDirFd);
    return Vapra_ReadFileAt(dir.Get(), pszName, false, cbMax, strOut);
}

int WriteUserConfFile(const char *pszHome, const char *pszName, const std::string &strData, uid_t uid, gid_t gid,
                      mode_t iMode)
{
    int iDirFd = -1;
    int iRet = OpenConfDir(pszHome, &iDirFd);
    if (iRet != 0)
        return iRet;
    UniqueFd dir(iDirFd);
    return Vapra_WriteFileAt(dir.Get(), pszName, strData, uid, gid, iMode);
}

long long NowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace vapralib

using namespace vapralib;

int Get_Home_By_User(const char *pszUser, char **ppszHome)
{
    if (!pszUser || !ppszHome) {
        DIAG_LOG("Null Point.\n");
        return kErrInvalid;
    }
    *ppszHome = nullptr;
    errno = 0;
    struct passwd *pw = getpwnam(pszUser);
    if (!pw || !pw->pw_dir)
        return NegErrno(-ENOENT);  // an unknown name leaves errno at 0
    *ppszHome = strdup(pw->pw_dir);
    return *ppszHome ? 0 : kErrNoMemory;
}

int Get_Ids_By_User(const char *pszUser, uid_t *pUid, gid_t *pGid)
{
    if (!pszUser || !pUid || !pGid)
        return kErrInvalid;
    errno = 0;
    struct passwd *pw = getpwnam(pszUser);
    if (!pw)
        return NegErrno(-ENOENT);
    *pUid = pw->pw_uid;
    *pGid = pw->pw_gid;
    return 0;
}

int Get_Home_By_User(const char *pszUser, CStr &pszHome)
{
    char *pszRaw = nullptr;
    int iRet = Get_Home_By_User(pszUser, &pszRaw);
    pszHome.reset(pszRaw);
    return iRet;
}
