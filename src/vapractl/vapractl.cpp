// vapractl commands: start or stop every enabled user's daemon, enable or disable a user,
// log a user in with an authorisation code, print the login address, a user's status, account
// information or settings, and hand a running daemon the user's answer to held deletions
// ("deletions USER carry|restore") or to a sync folder in doubt ("root USER adopt"), and print
// the sync's summary ("summary USER [--text]"). Runs as root, performs one command and exits;
// diagnostics go to standard error, results to standard output.
#include "vapractl.h"
#include "vapra_errors.h"

#include "host.h"
#include "vapra_api.h"
#include "vapra_lib.h"
#include "vapra_owners.h"
#include "vapra_request.h"
#include "vapra_summary.h"
#include "vapra_util.h"

#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <curl/curl.h>
#include <json-c/json.h>

namespace {

const int kErrUsage = -1;

int Usage(const char *pszProg)
{
    printf("Usage:\n");
    printf("\t%s startall|stopall\n", pszProg);
    printf("\t%s loginurl\n", pszProg);
    printf("\t%s check_enable user\n", pszProg);
    printf("\t%s enable|disable user\n", pszProg);
    printf("\t%s userinfo user\n", pszProg);
    printf("\t%s status user\n", pszProg);
    fflush(stdout);
    return kErrUsage;
}

int CmdLoginUrl()
{
    std::string strUrl = std::string(Deploy_GetString("auth_page")) +
                         "?client_id=" + Deploy_GetString("client_id") +
                         "&scope=usage.r,account.r,getAllLinks.r,credentials.r,sponsorCode.r,"
                         "activate.w,sponsored.r,links.drw&response_type=code&redirect_uri=" +
                         Deploy_GetString("redirect_uri");
    printf("%s\n", strUrl.c_str());
    return 0;
}

int CmdCheckEnable(const char *pszUser)
{
    bool bEnable = false;
    int iRet = Check_User(pszUser, &bEnable);
    if (iRet != 0) {
        DIAG_LOG("Check_User error %d\n", iRet);
        bEnable = false;
    }
    printf("%s\n", bEnable ? "true" : "false");
    return iRet;
}

int CmdStatus(const char *pszUser)
{
    char *pszStatus = nullptr;
    if (GetStatus(pszUser, &pszStatus) != 0 || !pszStatus) {
        free(pszStatus);
        return -1;
    }
    printf("%s\n", pszStatus);
    free(pszStatus);
    return 0;
}

// The account requests refresh the access token, which writes the token cache and its lock
// file into the user's configuration folder: done as the user, so those files stay the user's
// and no link in that folder is followed with root's rights. One command per process, so the
// switch is for good.
int BecomeUser(const char *pszUser)
{
    errno = 0;
    struct passwd *pw = getpwnam(pszUser);
    if (!pw)
        return errno ? -errno : -ENOENT;
    uid_t uid = pw->pw_uid;
    gid_t gid = pw->pw_gid;
    if (initgroups(pszUser, gid) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
        int iRet = errno ? -errno : -1;
        DIAG_LOG("Switch to user %s error %s\n", pszUser, strerror(errno));
        return iRet;
    }
    return 0;
}

int CmdUserInfo(const char *pszUser)
{
    json_object *pInfo = nullptr;
    CStr pszHome;
    int iRet = Get_Home_By_User(pszUser, pszHome);
    if (iRet == 0 && getuid() == 0)
        iRet = BecomeUser(pszUser);
    if (iRet == 0) {
        LiveAPI api;
        iRet = api.CGI_UserInfo(&pInfo, pszHome.get());
    }
    json_object *pOut = HostDoc_Dict_Init();
    if (pOut) {
        // The answer takes ownership of the document; it is released once with it.
        json_object_object_add(pOut, "userinfo", pInfo);
        pInfo = nullptr;
        fputs(HostDoc_To_String(pOut), stdout);
        HostDoc_Free(pOut);
    }
    json_object_put(pInfo);
    return iRet;
}

// The user's answer for the running daemon, written into its request file as the user.
// Nothing is printed; a daemon that is not running fails with -301 (it has nothing to ask).
int CmdRequest(const char *pszUser, const char *pszKind, const char *pszDo)
{
    int iRet = Request_Write(pszUser, pszKind, pszDo);
    if (iRet == kErrNotRunning)
        DIAG_LOG("The sync of %s is not running: nothing to answer\n", pszUser);
    return iRet;
}

// The sync's summary: the document (one line of JSON) or, with bText, in words. A user whose
// daemon serves none gets the state the front ends decide, with nothing counted.
int CmdSummary(const char *pszUser, bool bText)
{
    json_object *pDoc = nullptr;
    int iRet = Summary_Get(pszUser, &pDoc);
    if (iRet != 0) {
        DIAG_LOG("Summary of %s error %d\n", pszUser, iRet);
        return iRet;
    }
    if (bText)
        fputs(Summary_Text(pDoc, pszUser).c_str(), stdout);
    else
        printf("%s\n", HostDoc_To_String(pDoc));
    json_object_put(pDoc);
    return 0;
}

int CmdSetConf(const char *pszUser)
{
    CStr pszHome;
    int iRet = Get_Home_By_User(pszUser, pszHome);
    if (iRet != 0)
        return iRet;
    // Read as root from the user's folder: a regular file only, never a FIFO or a device.
    Vapra_Setting setting;
    if (LoadUserConf(pszHome.get(), &setting) != 0)
        DIAG_LOG("Load error\n");
    json_object *pJson = nullptr;
    iRet = setting.GetJson(&pJson);
    if (iRet != 0 || !pJson) {
        DIAG_LOG("Get Json error\n");
        json_object_put(pJson);
        return iRet != 0 ? iRet : -1;
    }
    fputs(json_object_to_json_string(pJson), stdout);
    json_object_put(pJson);
    return 0;
}

}  // namespace

int VapraCtl_Run(int argc, char **argv)
{
    const char *pszProg = argc > 0 && argv[0] ? argv[0] : "vapractl";
    if (argc < 2)
        return Usage(pszProg);
    const char *pszCmd = argv[1];

    curl_global_init(CURL_GLOBAL_ALL);
    int iRet = 0;
    if (strcmp(pszCmd, "startall") == 0) {
        DIAG_LOG("Start Daemon\n");
        iRet = Start_All();
    } else if (strcmp(pszCmd, "stopall") == 0) {
        DIAG_LOG("Stop Daemon\n");
        iRet = Stop_All();
    } else if (strcmp(pszCmd, "loginurl") == 0) {
        iRet = CmdLoginUrl();
    } else if (strcmp(pszCmd, "login") == 0) {
        iRet = argc == 4 ? Login(argv[2], argv[3]) : Usage(pszProg);
    } else if (strcmp(pszCmd, "deletions") == 0) {
        bool bOk = argc == 4 && (strcmp(argv[3], "carry") == 0 || strcmp(argv[3], "restore") == 0);
        iRet = bOk ? CmdRequest(argv[2], "deletions", argv[3]) : Usage(pszProg);
    } else if (strcmp(pszCmd, "root") == 0) {
        bool bOk = argc == 4 && strcmp(argv[3], "adopt") == 0;
        iRet = bOk ? CmdRequest(argv[2], "adopt_root", nullptr) : Usage(pszProg);
    } else if (strcmp(pszCmd, "summary") == 0) {
        bool bText = argc == 4 && strcmp(argv[3], "--text") == 0;
        iRet = argc == 3 || bText ? CmdSummary(argv[2], bText) : Usage(pszProg);
    } else if (strcmp(pszCmd, "check_enable") == 0 || strcmp(pszCmd, "enable") == 0 ||
               strcmp(pszCmd, "disable") == 0 || strcmp(pszCmd, "status") == 0 ||
               strcmp(pszCmd, "userinfo") == 0 || strcmp(pszCmd, "setconf") == 0) {
        if (argc != 3)
            return Usage(pszProg);
        const char *pszUser = argv[2];
        if (strcmp(pszCmd, "check_enable") == 0)
            iRet = CmdCheckEnable(pszUser);
        else if (strcmp(pszCmd, "enable") == 0)
            iRet = Add_User(pszUser);
        else if (strcmp(pszCmd, "disable") == 0)
            iRet = Remove_User(pszUser);
        else if (strcmp(pszCmd, "status") == 0)
            iRet = CmdStatus(pszUser);
        else if (strcmp(pszCmd, "userinfo") == 0)
            iRet = CmdUserInfo(pszUser);
        else
            iRet = CmdSetConf(pszUser);
    }
    fflush(stdout);
    return iRet;
}
