// The management page's actions, one function each (enable, disable, sign-in checks,
// sign-out, user information, status, summary, settings), and the helpers they share:
// the user's ids, the home folder, a switch to the user. Each writes exactly one answer.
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

// The folder that holds the users' homes, shown to the page as "/Home/<rest>".
std::string HomeRoot()
{
    std::string str = Deploy_GetString("home_root");
    if (str.empty())
        str = "/home";
    while (str.size() > 1 && str.back() == '/')
        str.pop_back();
    return str;
}

// A path with a ".." component could leave the folder it names.
bool HasDotDot(const char *pszPath)
{
    std::string str(pszPath ? pszPath : "");
    size_t iPos = 0;
    while (iPos <= str.size()) {
        size_t iEnd = str.find('/', iPos);
        if (iEnd == std::string::npos)
            iEnd = str.size();
        if (str.compare(iPos, iEnd - iPos, "..") == 0 && iEnd - iPos == 2)
            return true;
        iPos = iEnd + 1;
    }
    return false;
}

// 32 lower-case hex digits of the MD5 digest of pszText.
std::string Get_MD5(const char *pszText)
{
    unsigned char aDigest[EVP_MAX_MD_SIZE];
    unsigned int iLen = 0;
    if (!pszText || EVP_Digest(pszText, strlen(pszText), aDigest, &iLen, EVP_md5(), nullptr) != 1)
        return std::string();
    std::string strOut;
    char szByte[3];
    for (unsigned int i = 0; i < iLen; ++i) {
        snprintf(szByte, sizeof(szByte), "%02x", aDigest[i]);
        strOut += szByte;
    }
    return strOut;
}

int LookupIds(const char *pszUser, uid_t *pUid, gid_t *pGid)
{
    errno = 0;
    struct passwd *pw = getpwnam(pszUser);
    if (!pw)
        return errno ? -errno : -ENOENT;
    *pUid = pw->pw_uid;
    *pGid = pw->pw_gid;
    return 0;
}

// Switches the whole process to the user (groups, gid, uid): 0 or the negated errno.
int BecomeUser(const char *pszUser)
{
    uid_t uid;
    gid_t gid;
    int iRet = LookupIds(pszUser, &uid, &gid);
    if (iRet != 0)
        return iRet;
    if (initgroups(pszUser, gid) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
        iRet = errno ? -errno : -1;
        DIAG_LOG("Switch to user %s error %s\n", pszUser, strerror(errno));
        return iRet;
    }
    return 0;
}

// Effective ids of the user for the scope; back to root at its end.
class EffectiveUser
{
public:
    explicit EffectiveUser(const char *pszUser)
    {
        uid_t uid;
        gid_t gid;
        iResult = LookupIds(pszUser, &uid, &gid);
        if (iResult != 0)
            return;
        if (setegid(gid) != 0) {
            iResult = -errno;
            return;
        }
        if (seteuid(uid) != 0) {
            iResult = -errno;
            setegid(0);
            return;
        }
        bSwitched = true;
    }
    ~EffectiveUser()
    {
        if (bSwitched) {
            if (seteuid(0) != 0 || setegid(0) != 0)
                DIAG_LOG("Switch back to root error %s\n", strerror(errno));
        }
    }
    EffectiveUser(const EffectiveUser &) = delete;
    EffectiveUser &operator=(const EffectiveUser &) = delete;
    int Result() const { return iResult; }

private:
    int iResult = 0;
    bool bSwitched = false;
};

// Check_Login that reads a missing or unreadable auth.json (its -1) as "not logged in":
// a user who never logged in must be offered the login, not an error.
int CheckLoggedIn(const char *pszUser, bool *pbLogin)
{
    int iRet = Check_Login(pszUser, pbLogin);
    if (iRet == -1) {
        *pbLogin = false;
        iRet = 0;
    }
    return iRet;
}

// Get_Home_By_User for the actions that answer a failed lookup with a "set" error: true when pszHome
// holds the home; otherwise the error is logged and answered.
bool HomeOrSetError(const char *pszUser, CStr &pszHome)
{
    int iRet = Get_Home_By_User(pszUser, pszHome);
    if (iRet != 0) {
        DIAG_LOG("Get Home Path error\n");
        AnswerSetError(iRet);
        return false;
    }
    return true;
}

}  // namespace

bool VolumeReadonly() { return Host_Volume_Readonly(1) > 0; }

/* ---------------------------------------------------------------- actions */

void Cgi_CheckEnable(const char *pszUser)
{
    bool bEnable = false;
    int iRet = Check_User(pszUser, &bEnable);
    if (iRet != 0) {
        AnswerGetError(iRet);
        return;
    }
    if (bEnable && !Is_Daemon_Enabled(pszUser, nullptr)) {
        Remove_User(pszUser);
        DIAG_LOG("Daemon isn't running\n");
        bEnable = false;
    }
    AnswerBool("enable", bEnable);
}

void Cgi_Enable(const char *pszUser)
{
    bool bLogin = false;
    int iRet = CheckLoggedIn(pszUser, &bLogin);
    if (iRet == 0 && !bLogin)
        iRet = kErrNoFile;
    if (iRet == 0)
        iRet = Add_User(pszUser);
    if (iRet == 0 && !Is_Daemon_Enabled(pszUser, nullptr))
        iRet = Start_Daemon(pszUser);
    if (iRet != 0) {
        Remove_User(pszUser);
        AnswerSetError(iRet);
        return;
    }
    WriteText(kAnswerTrue);
}

void Cgi_Disable(const char *pszUser)
{
    int iRet = Remove_User(pszUser);
    if (iRet != 0) {
        AnswerSetError(iRet);
        return;
    }
    if (Stop_Daemon(pszUser, 10000) != 0) {
        DIAG_LOG("Stop_Daemon error\n");
        WriteCodeMsg(5401, "Stop Daemon error.");
        return;
    }
    WriteText(kAnswerTrue);
}

void Cgi_CheckLogin(const char *pszUser, const char *pszSid)
{
    CStr pszHome;
    int iRet = Get_Home_By_User(pszUser, pszHome);
    bool bLogin = false;
    if (iRet == 0)
        iRet = CheckLoggedIn(pszUser, &bLogin);
    if (iRet != 0) {
        AnswerGetError(iRet);
        return;
    }
    {
        LiveAPI api;
        EffectiveUser asUser(pszUser);
        if (asUser.Result() != 0) {
            DIAG_LOG("Get User Home Path Error\n");
            AnswerGetError(asUser.Result());
            return;
        }
        // The refresh writes the user's token cache, so it runs with the user's ids.
        api.SetHomePath(pszHome.get());
        if (api.RefreshAccessToken(-1) != 0) {
            DIAG_LOG("GetAccessToken Error\n");
            bLogin = false;
        }
    }
    json_object *pObj = SuccessObject();
    if (pObj && HostDoc_Dict_Add_Bool(pObj, "login", bLogin) != 0) {
        HostDoc_Free(pObj);
        pObj = nullptr;
    }
    if (pObj && !bLogin) {
        // The one-time state of this session's sign-in goes with the request; the login
        // window accepts a code only together with it.
        std::string strState;
        iRet = LoginState_Issue(pszSid, pszUser, (long long)time(nullptr), strState);
        if (iRet != 0) {
            HostDoc_Free(pObj);
            AnswerGetError(iRet);
            return;
        }
        std::string strUrl = std::string(Deploy_GetString("auth_page")) +
                             "?client_id=" + Deploy_GetString("client_id") +
                             "&scope=usage.r,account.r,getAllLinks.r,credentials.r,sponsorCode.r,"
                             "activate.w,sponsored.r,links.drw&response_type=code&redirect_uri=" +
                             Deploy_GetString("redirect_uri") + "&state=" + strState;
        if (HostDoc_Dict_Add_Str(pObj, "url", strUrl.c_str()) != 0 ||
            HostDoc_Dict_Add_Str(pObj, "id", Get_MD5(pszSid).c_str()) != 0) {
            HostDoc_Free(pObj);
            pObj = nullptr;
        }
        if (RegisterShareFolder(pszUser, nullptr) != 0)
            DIAG_LOG("Remove %s RegisterShareFolder error.\n", pszUser);
    }
    WriteAnswer(pObj);
}

void Cgi_CheckSet(const char *pszUser)
{
    CStr pszHome;
    if (!HomeOrSetError(pszUser, pszHome))
        return;
    Vapra_Setting setting;
    AnswerBool("settle", LoadUserConf(pszHome.get(), &setting) == 0 && setting.GetVersion() > 1);
}

void Cgi_Logout(const char *pszUser)
{
    // A daemon still ending could write into the configuration folder after it is removed:
    // it gets up to 10 s to go.
    Signal_Daemon(pszUser, SIGTERM, 10000);
    bool bListed = false;
    int iRet = Check_User(pszUser, &bListed);
    if (iRet == 0 && bListed)
        iRet = Remove_User(pszUser);
    if (iRet == 0)
        iRet = Logout(pszUser);
    if (iRet != 0) {
        AnswerSetError(iRet);
        return;
    }
    if (RegisterShareFolder(pszUser, nullptr) != 0)
        DIAG_LOG("Remove %s RegisterShareFolder error.\n", pszUser);
    WriteText(kAnswerTrue);
}

void Cgi_UserInfo(const char *pszUser)
{
    CStr pszHome;
    int iRet = Get_Home_By_User(pszUser, pszHome);
    if (iRet == 0)
        iRet = BecomeUser(pszUser);
    if (iRet != 0) {
        AnswerGetError(iRet);
        return;
    }
    LiveAPI api;
    api.SetHomePath(pszHome.get());
    std::string strToken;
    iRet = api.GetAccessToken(strToken);
    if (iRet != 0) {
        DIAG_LOG("GetAccessToken Error\n");
        AnswerGetError(iRet);
        return;
    }
    json_object *pInfo = nullptr;
    iRet = api.CGI_UserInfo(&pInfo, pszHome.get());
    if (iRet != 0) {
        json_object_put(pInfo);
        AnswerGetError(iRet);
        return;
    }
    AnswerDict("userinfo", pInfo);
}

void Cgi_Status(const char *pszUser)
{
    bool bLogin = false;
    int iRet = CheckLoggedIn(pszUser, &bLogin);
    if (iRet == 0 && !bLogin)
        iRet = kErrNoFile;
    if (iRet == 0 && !Is_Daemon_Enabled(pszUser, nullptr))
        iRet = kErrNotRunning;
    char *pszStatusRaw = nullptr;
    if (iRet == 0)
        iRet = GetStatus(pszUser, &pszStatusRaw);
    CStr pszStatus(pszStatusRaw);
    if (iRet != 0) {
        AnswerGetError(iRet);
        return;
    }
    json_object *pObj = SuccessObject();
    if (pObj && HostDoc_Dict_Add_Str(pObj, "status", pszStatus ? pszStatus.get() : "") != 0) {
        HostDoc_Free(pObj);
        pObj = nullptr;
    }
    WriteAnswer(pObj);
}

// The sync's summary for the session user: the daemon's document, checked and re-built
// (vapra_summary.h), or the state this side decides when no daemon serves one.
void Cgi_Summary(const char *pszUser)
{
    json_object *pDoc = nullptr;
    int iRet = Summary_Get(pszUser, &pDoc);
    if (iRet != 0) {
        AnswerGetError(iRet);
        return;
    }
    AnswerDict("summary", pDoc);
}

void Cgi_GetConf(const char *pszUser)
{
    CStr pszHome;
    if (!HomeOrSetError(pszUser, pszHome))
        return;
    Vapra_Setting setting;
    if (LoadUserConf(pszHome.get(), &setting) != 0) {
        DIAG_LOG("Load error\n");
        setting.SetDefault(pszUser, pszHome.get());
    }
    json_object *pConf = nullptr;
    int iRet = setting.GetJson(&pConf);
    if (iRet != 0 || !pConf) {
        DIAG_LOG("Get Json error\n");
        json_object_put(pConf);
        AnswerSetError(iRet != 0 ? iRet : -1);
        return;
    }
    // The user's own home folder is shown as "/Home"; other folders as they are.
    const char *pszRoot = nullptr;
    if (HostDoc_Dict_Find_Str(pConf, "local_root", &pszRoot) == 0 && pszRoot) {
        std::string strRoot = pszRoot;
        std::string strPrefix = HomeRoot() + "/" + pszUser;
        if (strRoot.compare(0, strPrefix.size(), strPrefix) == 0 &&
            (strRoot.size() == strPrefix.size() || strRoot[strPrefix.size()] == '/')) {
            std::string strShown = "/Home" + strRoot.substr(strPrefix.size());
            HostDoc_Dict_Add_Str(pConf, "local_root", strShown.c_str());
        }
    }
    AnswerDict("conf", pConf);
}

// Whether a change from pOld to pNew needs the running daemon restarted.
static bool NeedsRestart(const Vapra_Setting &old, const Vapra_Setting &cur)
{
    auto Same = [](const char *a, const char *b) { return strcmp(a ? a : "", b ? b : "") == 0; };
    return !Same(old.pszLocalRoot, cur.pszLocalRoot) || !Same(old.pszLocalRootPath, cur.pszLocalRootPath) ||
           old.bEnableDownload != cur.bEnableDownload || old.bEnableUpload != cur.bEnableUpload ||
           old.bDeleteLocal != cur.bDeleteLocal || old.bDeleteRemote != cur.bDeleteRemote ||
           old.iFileSizeLimit != cur.iFileSizeLimit || old.listExExtendName != cur.listExExtendName ||
           old.listExPath != cur.listExPath;
}

void Cgi_SetConf(HostAppCgiAgent *pAgent, const char *pszUser)
{
    Vapra_Setting setting;
    int iRet = VapraCgi_ReadConf(pAgent->ParamValue("conf"), pszUser, &setting);
    if (iRet != 0) {
        AnswerSetError(iRet);
        return;
    }

    CStr pszHome;
    if (Get_Home_By_User(pszUser, pszHome) != 0) {
        DIAG_LOG("Get User Home Path Error\n");
        WriteText(kAnswerNoHome);
        return;
    }

    // The configuration and the daemon's temporary folder never go into the sync: not as the
    // sync folder, not inside it, not around it.
    iRet = Check_Sync_Folder(pszUser, setting.pszLocalRootPath);
    if (iRet != 0) {
        DIAG_LOG("Sync folder %s refused\n", setting.pszLocalRootPath);
        AnswerSetError(iRet);
        return;
    }

    // Made by the user, so links on the way are followed only with the user's rights.
    int iStatus = 0;
    iRet = Host_Run_Command(&iStatus, "%s %s /bin/mkdir -p -- %s",
                            Host_Shell_Quote(Deploy_GetString("setuidgid")).c_str(),
                            Host_Shell_Quote(pszUser).c_str(), Host_Shell_Quote(setting.pszLocalRootPath).c_str());
    if (iRet != 0) {
        WriteCode(5025);
        return;
    }
    if (Check_Access_Right(pszUser, setting.pszLocalRootPath) != 0) {
        DIAG_LOG("Access Local Root %s Error\n", setting.pszLocalRootPath);
        WriteCode(5025);
        return;
    }

    Vapra_Setting old;
    bool bFirst = LoadUserConf(pszHome.get(), &old) != 0;
    bool bRestart = false;
    if (!bFirst && NeedsRestart(old, setting)) {
        bool bListed = false;
        bRestart = Check_User(pszUser, &bListed) == 0 && bListed;
    }

    iRet = RegisterShareFolder(pszUser, setting.pszLocalRoot);
    if (iRet != 0) {
        DIAG_LOG("RegisterShareFolder %d\n", iRet);
        AnswerSetError(iRet);
        return;
    }
    iRet = SaveConf(&setting, pszUser, pszHome.get());
    if (iRet != 0) {
        DIAG_LOG("Save Json error %s\n", pszHome.get());
        if (!bFirst)
            RegisterShareFolder(pszUser, old.pszLocalRoot);
        AnswerSetError(iRet);
        return;
    }
    if (bFirst) {
        iRet = Add_User(pszUser);
        if (iRet != 0) {
            DIAG_LOG("Add_User %s ERROR\n", pszUser);
            AnswerSetError(iRet);
            return;
        }
        iRet = Start_Daemon(pszUser);
        if (iRet != 0) {
            DIAG_LOG("Start Daemon error\n");
            AnswerSetError(iRet);
            return;
        }
    } else if (bRestart) {
        iRet = Stop_Daemon(pszUser, 10000);
        if (iRet != 0) {
            DIAG_LOG("Stop Daemon error\n");
            AnswerSetError(iRet);
            return;
        }
        Vapra_SleepMs(5000);
        iRet = Start_Daemon(pszUser);
        if (iRet != 0) {
            DIAG_LOG("Start Daemon error\n");
            AnswerSetError(iRet);
            return;
        }
    }
    WriteText(kAnswerTrue);
}

}  // namespace vapracgi

using namespace vapracgi;

int VapraCgi_ReadConf(const char *pszConf, const char *pszUser, Vapra_Setting *pSetting)
{
    if (!pszUser || !pSetting)
        return kErrInvalid;
    JsonPtr pConf(pszConf ? HostDoc_From_String(pszConf) : nullptr);
    if (!pConf || !json_object_is_type(pConf.get(), json_type_object))
        return kErrInvalid;
    HostDoc_Dict_Add_Int(pConf.get(), "version", 2);
    json_object *pRootValue = nullptr;
    if (json_object_object_get_ex(pConf.get(), "local_root", &pRootValue) &&
        !json_object_is_type(pRootValue, json_type_string))
        return kErrInvalid;
    const char *pszRoot = nullptr;
    if (HostDoc_Dict_Find_Str(pConf.get(), "local_root", &pszRoot) == 0 && pszRoot) {
        std::string strRoot = pszRoot;
        // Only an absolute path without ".." names one folder whatever the current folder.
        if (HasDotDot(pszRoot)) {
            DIAG_LOG("Refuse local root with ..\n");
            return kErrInvalid;
        }
        if (strRoot == "/Home" || strRoot.compare(0, 6, "/Home/") == 0) {
            std::string strReal = HomeRoot() + "/" + pszUser + strRoot.substr(5);
            HostDoc_Dict_Add_Str(pConf.get(), "local_root", strReal.c_str());
        } else if (strRoot.empty() || strRoot[0] != '/') {
            DIAG_LOG("Refuse relative local root\n");
            return kErrInvalid;
        }
    }
    int iRet = pSetting->SetJson(pConf.get());
    if (iRet != 0)
        return iRet;
    pSetting->SetVersion(2);
    return 0;
}
