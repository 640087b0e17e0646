// The CGI request agent and the session API of the current request. The web server hands the
// request over in the environment (QUERY_STRING, REQUEST_METHOD, CONTENT_TYPE,
// CONTENT_LENGTH) and, for a POST, on standard input; the parameters are decoded once per
// process and shared by every agent and Hostapi_* call. Bodies larger than kMaxBody are not
// read. Nothing here throws; session ids and values are never logged.
#include "cgi_agent_int.h"
#include "host.h"
#include "vapra_util.h"

#include <errno.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

// Largest POST body decoded (the settings page sends a few KiB).
const size_t kMaxBody = 1024 * 1024;

using ParamList = std::vector<std::pair<std::string, std::string>>;

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Decodes one form component; false when it holds a NUL byte.
bool DecodeComponent(const char *pszBegin, const char *pszEnd, std::string &strOut)
{
    strOut.clear();
    for (const char *p = pszBegin; p < pszEnd; ++p) {
        char c = *p;
        if (c == '+') {
            c = ' ';
        } else if (c == '%' && pszEnd - p >= 3 && HexValue(p[1]) >= 0 && HexValue(p[2]) >= 0) {
            c = (char)(HexValue(p[1]) * 16 + HexValue(p[2]));
            p += 2;
        }
        if (c == '\0')
            return false;
        strOut.push_back(c);
    }
    return true;
}

// Reads exactly cbLen bytes of the body from iFd; false when it ends early.
bool ReadBody(int iFd, size_t cbLen, std::string &strBody)
{
    strBody.resize(cbLen);
    size_t cbDone = 0;
    while (cbDone < cbLen) {
        ssize_t n = read(iFd, &strBody[cbDone], cbLen - cbDone);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        cbDone += (size_t)n;
    }
    strBody.resize(cbDone);
    return cbDone == cbLen;
}

// The request's parameters, decoded on first use.
const ParamList &RequestParams()
{
    static ParamList listParams;
    static std::once_flag once;
    std::call_once(once, [] {
        HostCgiRequest req;
        req.pszQuery = getenv("QUERY_STRING");
        req.pszMethod = getenv("REQUEST_METHOD");
        req.pszType = getenv("CONTENT_TYPE");
        req.pszLength = getenv("CONTENT_LENGTH");
        req.iBodyFd = STDIN_FILENO;
        HostCgi_DecodeRequest(req, listParams);
    });
    return listParams;
}

const char *FindParam(const char *pszName)
{
    if (!pszName)
        return nullptr;
    for (const auto &param : RequestParams())
        if (param.first == pszName)
            return param.second.c_str();
    return nullptr;
}

// The session of the request, looked up once.
struct RequestSession {
    int iResult = -ENOENT;
    std::string strUser;
};

const RequestSession &CurrentSession()
{
    static RequestSession session;
    static std::once_flag once;
    std::call_once(once, [] {
        const char *pszSid = FindParam("sid");
        if (!pszSid) {
            session.iResult = -ENOENT;
            return;
        }
        HostLoginLog log;
        session.iResult = log.FindSession(pszSid);
        if (session.iResult == 0)
            session.strUser = log.GetUser();
    });
    return session;
}

}  // namespace

void HostCgi_DecodeRequest(const HostCgiRequest &req, ParamList &listParams)
{
    if (req.pszQuery)
        Host_Form_Decode(req.pszQuery, listParams);
    const char *pszLength = req.pszLength;
    if (!req.pszMethod || strcmp(req.pszMethod, "POST") != 0 || !req.pszType || !pszLength)
        return;
    if (strncasecmp(req.pszType, "application/x-www-form-urlencoded", 33) != 0)
        return;
    char *pszEnd = nullptr;
    errno = 0;
    unsigned long long ullLen = strtoull(pszLength, &pszEnd, 10);
    if (errno != 0 || pszEnd == pszLength || *pszEnd != '\0' || pszLength[0] == '-')
        return;
    if (ullLen > kMaxBody) {
        DIAG_LOG("Request body of %llu bytes not read\n", ullLen);
        return;
    }
    std::string strBody;
    if (!ReadBody(req.iBodyFd, (size_t)ullLen, strBody)) {
        DIAG_LOG("Request body ended early\n");
        return;
    }
    Host_Form_Decode(strBody.c_str(), listParams);
}

void Host_Form_Decode(const char *pszText, std::vector<std::pair<std::string, std::string>> &listPairs)
{
    if (!pszText)
        return;
    const char *p = pszText;
    while (*p) {
        const char *pszAmp = strchr(p, '&');
        const char *pszEnd = pszAmp ? pszAmp : p + strlen(p);
        const char *pszEq = (const char *)memchr(p, '=', (size_t)(pszEnd - p));
        if (pszEnd > p) {
            std::string strName, strValue;
            bool bOk = DecodeComponent(p, pszEq ? pszEq : pszEnd, strName);
            if (bOk && pszEq)
                bOk = DecodeComponent(pszEq + 1, pszEnd, strValue);
            if (bOk && !strName.empty())
                listPairs.emplace_back(std::move(strName), std::move(strValue));
        }
        p = pszAmp ? pszAmp + 1 : pszEnd;
    }
}

/* ---------------------------------------------------------------- agents */

HostCgiAgent::HostCgiAgent() { RequestParams(); }

HostCgiAgent::~HostCgiAgent() {}

const char *HostCgiAgent::ParamValue(const char *pszName) { return FindParam(pszName); }

void HostCgiAgent::WriteJsonHeader()
{
    fputs("Content-Type: application/json; charset=utf-8\r\n"
          "Cache-Control: no-store\r\n\r\n",
          stdout);
    fflush(stdout);
}

HostAppCgiAgent::HostAppCgiAgent(int iFlags) { (void)iFlags; }

HostAppCgiAgent::~HostAppCgiAgent() {}

int HostAppCgiAgent::ResumeSession(int iFlags, const char *pszApp)
{
    (void)iFlags;
    (void)pszApp;
    strUser.clear();
    const char *pszSid = FindParam("sid");
    if (!pszSid)
        return -ENOENT;
    return FindSession(pszSid);
}

/* ---------------------------------------------------------------- session API */

int Hostapi_Session_Valid(int iFlags)
{
    (void)iFlags;
    return CurrentSession().iResult;
}

int Hostapi_User_Auth_Type(void)
{
    const RequestSession &session = CurrentSession();
    if (session.iResult != 0)
        return 0;
    // Local accounts are those of the local user database; anything else the system
    // resolves comes from a directory service.
    FILE *pf = fopen("/etc/passwd", "re");
    if (!pf)
        return 0;
    int iType = 1;
    struct passwd *pw;
    while ((pw = fgetpwent(pf)) != nullptr) {
        if (pw->pw_name && session.strUser == pw->pw_name) {
            iType = 0;
            break;
        }
    }
    fclose(pf);
    return iType;
}

const char *Hostapi_Session_User(void) { return CurrentSession().strUser.c_str(); }

int Hostapi_Home_Share_Usable(int iFlags, int iAuthType, const char *pszUser)
{
    (void)iFlags;
    if (!pszUser || !*pszUser)
        return kErrInvalid;
    if (iAuthType != 0)
        return -95;  // directory accounts have no home share on this host
    Deploy_Share aShares[64];
    int iCount = Deploy_GetShares(aShares, 64);
    bool bHome = false;
    for (int i = 0; i < iCount && i < 64; ++i)
        if (aShares[i].strName == "Home")
            bHome = true;
    if (!bHome)
        return kErrNoFile;
    errno = 0;
    struct passwd *pw = getpwnam(pszUser);
    if (!pw || !pw->pw_dir)
        return kErrNoFile;
    struct stat st;
    if (stat(pw->pw_dir, &st) != 0 || !S_ISDIR(st.st_mode))
        return kErrNoFile;
    return 0;
}
