// The request file between the front ends and the daemon (see vapra_request.h).
//
// The front ends run as root; the file lands in a folder the user owns. So the writing is
// done by a child process that has dropped to the user's ids before it touches anything,
// reaching $HOME/.vapra without following a link in its place, under an flock on that folder
// (two front ends merging at once), through a temporary file renamed into place.
#include "vapra_request.h"
#include "vapra_errors.h"

#include "host.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <json-c/json.h>

#include "vapra_api.h"
#include "vapra_lib.h"
#include "vapra_lib_int.h"
#include "vapra_owners.h"
#include "vapra_util.h"

namespace {

const char kTakenName[] = VAPRA_REQUEST_FILE ".taken";

bool ReadTime(json_object *pObj, time_t *ptTime)
{
    json_object *pTime = nullptr;
    if (!json_object_object_get_ex(pObj, "time", &pTime) || !json_object_is_type(pTime, json_type_int))
        return false;
    *ptTime = (time_t)json_object_get_int64(pTime);
    return true;
}

// The child's work, as the user: 0 or an errno value (its exit status).
int WriteAsUser(const char *pszHome, const char *pszKind, const char *pszDo)
{
    int iConfFd = -1;
    int iRet = vapralib::OpenConfDir(pszHome, &iConfFd);
    UniqueFd conf(iConfFd);
    if (iRet != 0)
        return -iRet;
    if (flock(conf.Get(), LOCK_EX) != 0)
        return errno;

    // A request still waiting is kept; the new one of the same kind replaces it.
    std::string strOld;
    JsonPtr pReq;
    if (Vapra_ReadFileAt(conf.Get(), VAPRA_REQUEST_FILE, false, kRequestFileMax, strOld) == 0) {
        pReq.reset(HostDoc_From_Text(strOld.data(), strOld.size()));
        if (pReq && !json_object_is_type(pReq.get(), json_type_object))
            pReq.reset();
    }
    if (!pReq)
        pReq.reset(json_object_new_object());
    json_object *pEntry = json_object_new_object();
    if (!pReq || !pEntry)
        return ENOMEM;
    if (pszDo)
        json_object_object_add(pEntry, "do", json_object_new_string(pszDo));
    json_object_object_add(pEntry, "time", json_object_new_int64((int64_t)time(nullptr)));
    json_object_object_add(pReq.get(), pszKind, pEntry);
    std::string strText = json_object_to_json_string_ext(pReq.get(), JSON_C_TO_STRING_PLAIN);
    strText += "\n";

    iRet = Vapra_WriteFileAt(conf.Get(), VAPRA_REQUEST_FILE, strText, geteuid(), getegid(), 0600);
    return iRet < 0 ? -iRet : 0;
}

}  // namespace

int Request_Parse(const char *pszText, GuardRequest *pReq)
{
    if (!pszText || !pReq)
        return kErrInvalid;
    *pReq = GuardRequest();
    JsonPtr pJson(HostDoc_From_String(pszText));
    if (!pJson || !json_object_is_type(pJson.get(), json_type_object))
        return kErrInvalid;
    bool bAny = false;
    json_object *pDel = nullptr;
    if (json_object_object_get_ex(pJson.get(), "deletions", &pDel) &&
        json_object_is_type(pDel, json_type_object)) {
        json_object *pDo = nullptr;
        const char *pszDo = json_object_object_get_ex(pDel, "do", &pDo) &&
                                    json_object_is_type(pDo, json_type_string)
                                ? json_object_get_string(pDo)
                                : "";
        time_t tTime = 0;
        if (ReadTime(pDel, &tTime) && (strcmp(pszDo, "carry") == 0 || strcmp(pszDo, "restore") == 0)) {
            pReq->eDeletions = strcmp(pszDo, "carry") == 0 ? kChoiceCarry : kChoiceRestore;
            pReq->tDeletions = tTime;
            bAny = true;
        }
    }
    json_object *pAdopt = nullptr;
    if (json_object_object_get_ex(pJson.get(), "adopt_root", &pAdopt) &&
        json_object_is_type(pAdopt, json_type_object)) {
        time_t tTime = 0;
        if (ReadTime(pAdopt, &tTime)) {
            pReq->bAdoptRoot = true;
            pReq->tAdoptRoot = tTime;
            bAny = true;
        }
    }
    return bAny ? 0 : kErrInvalid;
}

int Request_Take(int iConfFd, GuardRequest *pReq)
{
    if (renameat(iConfFd, VAPRA_REQUEST_FILE, iConfFd, kTakenName) != 0)
        return errno == ENOENT ? kErrNoFile : -errno;
    std::string strText;
    int iRet = Vapra_ReadFileAt(iConfFd, kTakenName, false, kRequestFileMax, strText);
    unlinkat(iConfFd, kTakenName, 0);
    if (iRet != 0)
        return kErrInvalid;
    return Request_Parse(strText.c_str(), pReq);
}

int Request_Write(const char *pszUser, const char *pszKind, const char *pszDo)
{
    if (!pszUser || !pszKind)
        return kErrInvalid;
    bool bDeletions = strcmp(pszKind, "deletions") == 0;
    if (!bDeletions && strcmp(pszKind, "adopt_root") != 0)
        return kErrInvalid;
    if (bDeletions != (pszDo != nullptr) ||
        (pszDo && strcmp(pszDo, "carry") != 0 && strcmp(pszDo, "restore") != 0))
        return kErrInvalid;

    CStr pszHome;
    int iRet = Get_Home_By_User(pszUser, pszHome);
    if (iRet != 0)
        return iRet;
    if (!Is_Daemon_Enabled(pszUser, nullptr))
        return kErrNotRunning;
    uid_t uid;
    gid_t gid;
    iRet = Get_Ids_By_User(pszUser, &uid, &gid);
    if (iRet != 0)
        return iRet;
    // The user's groups are looked up here, before the fork: the child only switches.
    std::vector<gid_t> vecGroups = vapralib::UserGroups(pszUser, gid);
    if (vecGroups.empty())
        vecGroups.push_back(gid);

    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0)
        return -errno;
    if (pid == 0) {
        bool bRoot = geteuid() == 0;
        if (bRoot && (setgroups(vecGroups.size(), vecGroups.data()) != 0 || setgid(gid) != 0 || setuid(uid) != 0))
            _exit(EPERM);
        if (!bRoot && geteuid() != uid)
            _exit(EPERM);  // only root or the user may write the user's request
        _exit(WriteAsUser(pszHome.get(), pszKind, pszDo));
    }
    int iStatus = 0;
    while (waitpid(pid, &iStatus, 0) < 0) {
        if (errno != EINTR)
            return -errno;
    }
    if (!WIFEXITED(iStatus))
        return -EIO;
    iRet = -WEXITSTATUS(iStatus);
    if (iRet != 0)
        DIAG_LOG("Write request for %s error %s\n", pszUser, strerror(-iRet));
    else
        DIAG_LOG("Request %s %s written for %s\n", pszKind, pszDo ? pszDo : "", pszUser);
    return iRet;
}
