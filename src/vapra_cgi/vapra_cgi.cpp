// vapra_cgi: dispatch of one request of the management page (the actions are in
// cgi_actions.cpp, the answers in cgi_answers.cpp, the OAuth login window in
// cgi_login_window.cpp). Runs as root for every request; the session user is taken only from a valid
// session record (page calls) or, in the login window, from the session that was given the
// one-time state the window brings (by POST, never in a URL).
// Reading actions that touch the user's files as the user ("userinfo", "list_dir") switch the
// whole process to the user first; "check_login" switches only its effective ids. Values a
// user controls reach the answers only through the JSON library or jsStringEscape.
#include "vapra_cgi.h"
#include "vapra_cgi_int.h"
#include "vapra_errors.h"

#include "host.h"
#include "vapra_api.h"
#include "vapra_lib.h"
#include "vapra_owners.h"
#include "vapra_summary.h"
#include "vapra_util.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>

#include <curl/curl.h>
#include <openssl/evp.h>

using namespace vapracgi;

namespace {

// One action of the page: its "act" name, whether it changes something (refused while the
// volume is read-only) and what runs it for the session user.
struct Action {
    const char *pszName;
    bool bWrites;
    void (*pfnRun)(HostAppCgiAgent *pAgent, const char *pszUser, const char *pszSid);
};

// clang-format off
const Action kActions[] = {
    {"check_enable", false, [](HostAppCgiAgent *, const char *pszUser, const char *) { Cgi_CheckEnable(pszUser); }},
    {"enable", true, [](HostAppCgiAgent *, const char *pszUser, const char *) { Cgi_Enable(pszUser); }},
    {"disable", true, [](HostAppCgiAgent *, const char *pszUser, const char *) { Cgi_Disable(pszUser); }},
    {"check_login", false, [](HostAppCgiAgent *, const char *pszUser, const char *pszSid) { Cgi_CheckLogin(pszUser, pszSid); }},
    {"check_set", false, [](HostAppCgiAgent *, const char *pszUser, const char *) { Cgi_CheckSet(pszUser); }},
    {"logout", true, [](HostAppCgiAgent *, const char *pszUser, const char *) { Cgi_Logout(pszUser); }},
    {"userinfo", false, [](HostAppCgiAgent *, const char *pszUser, const char *) { Cgi_UserInfo(pszUser); }},
    {"status", false, [](HostAppCgiAgent *, const char *pszUser, const char *) { Cgi_Status(pszUser); }},
    {"summary", false, [](HostAppCgiAgent *, const char *pszUser, const char *) { Cgi_Summary(pszUser); }},
    {"list_dir", false, [](HostAppCgiAgent *pAgent, const char *pszUser, const char *) { Cgi_ListDir(pAgent, pszUser); }},
    {"set_conf", false, [](HostAppCgiAgent *pAgent, const char *pszUser, const char *) { Cgi_SetConf(pAgent, pszUser); }},
    {"get_conf", false, [](HostAppCgiAgent *, const char *pszUser, const char *) { Cgi_GetConf(pszUser); }},
    {"deletions", true, [](HostAppCgiAgent *pAgent, const char *pszUser, const char *) { Cgi_Deletions(pAgent, pszUser); }},
    {"adopt_root", true, [](HostAppCgiAgent *, const char *pszUser, const char *) { Cgi_AdoptRoot(pszUser); }},
};
// clang-format on

}  // namespace

int VapraCgi_Main()
{
    // Read the deployment settings while still root: the file may be root's alone.
    Deploy_GetString("client_id");
    curl_global_init(CURL_GLOBAL_ALL);

    HostAppCgiAgent agent(0);
    const char *pszSid = agent.ParamValue("sid");
    const char *pszAct = agent.ParamValue("act");
    if (!pszSid && pszAct && strcmp(pszAct, "login") == 0) {
        LoginWindow(&agent);
        return 0;
    }
    agent.WriteJsonHeader();

    int iRet = Hostapi_Session_Valid(0);
    if (iRet != 0) {
        DIAG_LOG("ResumeSession %s %d\n", "vapra", iRet);
        WriteText(kAnswerNoSession);
        return 0;
    }
    int iType = Hostapi_User_Auth_Type();
    const char *pszSessionUser = Hostapi_Session_User();
    if (Hostapi_Home_Share_Usable(0, iType, pszSessionUser) != 0) {
        if (iType != 0)
            WriteCodeMsg(5054, "LDAP or AD User Home isn't supported.");
        else
            WriteCodeMsg(5050, "Home is disabled.");
        return 0;
    }
    if (agent.ResumeSession(0, "vapra") != 0) {
        WriteText(kAnswerNoSession);
        return 0;
    }
    std::string strUser = agent.GetUser();
    const char *pszUser = strUser.c_str();

    if (!pszAct) {
        WriteText(kAnswerNoAct);
        return 0;
    }
    const Action *pAction = nullptr;
    for (const Action &action : kActions)
        if (strcmp(action.pszName, pszAct) == 0)
            pAction = &action;
    if (!pAction) {
        WriteText(kAnswerUnknownAct);
        return 0;
    }
    if (pAction->bWrites && VolumeReadonly()) {
        WriteCodeMsg(5026, "System is migrating");
        return 0;
    }
    pAction->pfnRun(&agent, pszUser, pszSid);
    return 0;
}
