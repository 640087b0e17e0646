// NAS login sessions: the login log reader and the session store behind it. A session is one
// line of the login log ("login_log" setting): "<id> <user> <expiry seconds>". Lines are only
// appended (one write each, O_APPEND), so readers never see half a record. Session ids are
// secrets: they are never logged. Nothing here throws.
#include "host.h"
#include "vapra_util.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace {

// Longest session id accepted on a line or from a request.
const size_t kMaxSidLen = 63;
// Longest line read from the log.
const int kMaxLogLine = 4096;

bool IsSidChar(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool IsValidSid(const char *pszSid)
{
    size_t iLen = pszSid ? strlen(pszSid) : 0;
    if (iLen == 0 || iLen > kMaxSidLen)
        return false;
    for (size_t i = 0; i < iLen; ++i)
        if (!IsSidChar(pszSid[i]))
            return false;
    return true;
}

// A user name that stays one field of a line: no blanks, no control characters, no "/".
bool IsValidUserName(const char *pszUser)
{
    size_t iLen = pszUser ? strlen(pszUser) : 0;
    if (iLen == 0 || iLen > 255)
        return false;
    for (size_t i = 0; i < iLen; ++i) {
        unsigned char c = (unsigned char)pszUser[i];
        if (c <= ' ' || c == 0x7f || c == '/')
            return false;
    }
    return true;
}

// Splits a log line into its three fields; false when it is not a well-formed record.
bool ParseRecord(const char *pszLine, std::string &strSid, std::string &strUser, long long &llExpiry)
{
    char szSid[kMaxSidLen + 2];
    char szUser[256];
    char szExpiry[32];
    // Field widths keep every field inside its buffer; a longer field fails the match below.
    if (sscanf(pszLine, "%64s %255s %31s", szSid, szUser, szExpiry) != 3)
        return false;
    if (!IsValidSid(szSid) || !IsValidUserName(szUser))
        return false;
    char *pszEnd = nullptr;
    errno = 0;
    long long ll = strtoll(szExpiry, &pszEnd, 10);
    if (errno != 0 || pszEnd == szExpiry || *pszEnd != '\0')
        return false;
    strSid = szSid;
    strUser = szUser;
    llExpiry = ll;
    return true;
}

bool UserExists(const char *pszUser)
{
    errno = 0;
    return getpwnam(pszUser) != nullptr;
}

}  // namespace

/* ---------------------------------------------------------------- HostTextFile */

HostTextFile::HostTextFile() : pFile(nullptr), iLineMax(kMaxLogLine) {}

HostTextFile::~HostTextFile() { Close(); }

int HostTextFile::Open(const char *pszPath, int iFlags, int iLineMaxArg)
{
    (void)iFlags;
    Close();
    if (!pszPath)
        return kErrInvalid;
    // No link is followed and no FIFO waited on: the log is a plain file of the host's.
    int iFd = open(pszPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (iFd < 0)
        return -errno;
    pFile = fdopen(iFd, "r");
    if (!pFile) {
        int iRet = -errno;
        close(iFd);
        return iRet;
    }
    iLineMax = iLineMaxArg > 0 ? iLineMaxArg : kMaxLogLine;
    return 0;
}

void HostTextFile::Close()
{
    if (pFile) {
        fclose(pFile);
        pFile = nullptr;
    }
}

/* ---------------------------------------------------------------- HostLoginLog */

HostLoginLog::HostLoginLog() {}

HostLoginLog::~HostLoginLog() {}

int HostLoginLog::FindSession(const char *pszSid)
{
    strUser.clear();
    if (!IsValidSid(pszSid))
        return kErrInvalid;
    if (!pFile) {
        int iRet = Open(Deploy_GetString("login_log"), 0, kMaxLogLine);
        if (iRet != 0)
            return iRet;
    }
    rewind(pFile);
    // Lines are read whole (up to kMaxLogLine bytes); the record width is checked by the parse.
    char szLine[kMaxLogLine + 2];
    long long llNow = (long long)time(nullptr);
    int iRet = -ENOENT;
    while (fgets(szLine, sizeof(szLine), pFile)) {
        size_t iLen = strlen(szLine);
        if (iLen > 0 && szLine[iLen - 1] != '\n' && !feof(pFile)) {
            // Too long for a record: skip to its end.
            int c;
            while ((c = fgetc(pFile)) != EOF && c != '\n') {
            }
            continue;
        }
        std::string strSid, strName;
        long long llExpiry = 0;
        if (!ParseRecord(szLine, strSid, strName, llExpiry) || strSid != pszSid)
            continue;
        // The newest record of an id decides; keep looking.
        if (llExpiry > llNow && UserExists(strName.c_str())) {
            strUser = strName;
            iRet = 0;
        } else {
            strUser.clear();
            iRet = -ENOENT;
        }
    }
    return iRet;
}

/* ---------------------------------------------------------------- session store */

int Host_Session_Open(const char *pszUser, long long llSeconds, std::string &strSid)
{
    strSid.clear();
    if (!IsValidUserName(pszUser) || !UserExists(pszUser))
        return kErrInvalid;
    unsigned char aRand[16];
    size_t iGot = 0;
    while (iGot < sizeof(aRand)) {
        ssize_t n = getrandom(aRand + iGot, sizeof(aRand) - iGot, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -errno;
        }
        iGot += (size_t)n;
    }
    char szSid[sizeof(aRand) * 2 + 1];
    for (size_t i = 0; i < sizeof(aRand); ++i)
        snprintf(szSid + 2 * i, 3, "%02x", aRand[i]);

    const char *pszLog = Deploy_GetString("login_log");
    int iFd = open(pszLog, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (iFd < 0) {
        int iRet = -errno;
        DIAG_LOG("Open login log %s error %s\n", pszLog, strerror(errno));
        return iRet;
    }
    std::string strLine = std::string(szSid) + " " + pszUser + " " +
                          std::to_string((long long)time(nullptr) + llSeconds) + "\n";
    int iRet = 0;
    ssize_t n = write(iFd, strLine.data(), strLine.size());
    if (n != (ssize_t)strLine.size())
        iRet = n < 0 ? -errno : -EIO;
    if (iRet == 0 && fsync(iFd) != 0)
        iRet = -errno;
    if (close(iFd) != 0 && iRet == 0)
        iRet = -errno;
    if (iRet == 0)
        strSid = szSid;
    else
        DIAG_LOG("Write login log %s error %d\n", pszLog, iRet);
    return iRet;
}
