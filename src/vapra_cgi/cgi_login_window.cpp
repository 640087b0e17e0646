// The OAuth login window: the relay page posts the code and the one-time state; the user of
// the NAS session the state was given to is signed in and listed, and the window closes (or
// shows why it could not).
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

namespace vapracgi {

namespace {

const char kLoginClose[] = "<script language=\"JavaScript\" type=\"text/javascript\">window.close();</script>";
const char kLoginDone[] =
    "<script language='javascript' type='text/javascript'> window.open('','_parent',''); window.close();</script>";
const char kLoginAlert[] =
    "<script language=\"JavaScript\" type=\"text/javascript\">alert(\"Please try again later.\\n%s\");window.close();</script>";

/* ---------------------------------------------------------------- login window */

// Takes the one-time state pszState and logs the user of the NAS session it was given to in
// with pszCode, while that session is still valid: 0 or negative.
int Cgi_Login(const char *pszState, const char *pszCode)
{
    if (!pszState)
        return kErrInvalid;
    std::string strSid, strUser;
    if (LoginState_Take(pszState, (long long)time(nullptr), strSid, strUser) != 0)
        return kErrNoSession;
    HostLoginLog log;
    if (log.Open(Deploy_GetString("login_log"), 0, 256) != 0 || log.FindSession(strSid.c_str()) != 0 ||
        strUser != log.GetUser())
        return kErrNoSession;

    if (VolumeReadonly())
        return kErrReadOnly;
    int iRet = Login(strUser.c_str(), pszCode);
    if (iRet != 0)
        return iRet;
    bool bListed = false;
    iRet = Check_User(strUser.c_str(), &bListed);
    if (iRet != 0)
        return iRet;
    if (!bListed)
        return Add_User(strUser.c_str());
    return 0;
}

}  // namespace

void LoginWindow(HostAppCgiAgent *pAgent)
{
    const char *pszCode = pAgent->ParamValue("code");
    if (!pszCode || !*pszCode) {
        WriteText("\n\n");
        WriteText(kLoginClose);
        return;
    }
    // The relay page posts the code and state: a code in a URL would stay in histories and
    // logs. A request of another method is refused before the state is looked at.
    const char *pszMethod = getenv("REQUEST_METHOD");
    int iRet = pszMethod && strcmp(pszMethod, "POST") == 0 ? Cgi_Login(pAgent->ParamValue("state"), pszCode)
                                                           : kErrInvalid;
    WriteText("\n\n");
    if (iRet == 0) {
        WriteText(kLoginDone);
        return;
    }
    DIAG_LOG("Login error %d\n", iRet);
    std::string strMsg = jsStringEscape(g_str_errnomsg.str().c_str());
    printf(kLoginAlert, strMsg.c_str());
    fflush(stdout);
}

}  // namespace vapracgi
