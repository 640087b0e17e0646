// File helpers by path for folders and files a program owns: see fs_util.h. Nothing here is
// used on a path a user controls by a root-run program (those helpers work beneath a
// checked descriptor instead).
#include "fs_util.h"
#include "vapra_errors.h"

#include "vapra_util.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

// Creates folder chains, takes paths apart and replaces whole files. A replacement is written in
// full to a temporary file beside the target and then renamed over it, so a reader opening the
// path finds either the old content or the new. Failures come back as negative codes, mostly a
// negated errno.
int Vapra_MakeDirs(const char *pszPath, mode_t iMode, std::string *pstrFailed)
{
    if (!pszPath || !*pszPath)
        return -EINVAL;
    std::string strPath(pszPath);
    // Walk forward creating each component; an existing folder is fine.
    for (size_t i = 1; i <= strPath.size(); ++i) {
        // For "/a/b" the prefixes tried are "/a" and "/a/b"; starting at 1 keeps the leading slash
        // from giving an empty one.
        if (i != strPath.size() && strPath[i] != '/')
            continue;
        std::string strPart = strPath.substr(0, i);
        // Doubled or trailing slashes yield a prefix such as "a/", whose folder was already
        // handled.
        if (strPart.empty() || strPart.back() == '/')
            continue;
        if (mkdir(strPart.c_str(), iMode) != 0 && errno != EEXIST) {
            int iErr = errno;
            if (pstrFailed)
                *pstrFailed = strPart;
            return -iErr;
        }
    }
    struct stat st;
    // EEXIST is also reported for a plain file, so only this check shows that the last component
    // really is a folder.
    if (stat(pszPath, &st) != 0)
        return -errno;
    return S_ISDIR(st.st_mode) ? 0 : -ENOTDIR;
}

std::string Vapra_FolderOf(const char *pszPath)
{
    const char *pszSlash = pszPath ? strrchr(pszPath, '/') : nullptr;
    if (!pszSlash)
        return std::string();
    // "/a" gives "/", not the empty string that stands for a path without a slash.
    if (pszSlash == pszPath)
        return "/";
    return std::string(pszPath, (size_t)(pszSlash - pszPath));
}

bool VapraFsm_IsSafeRemotePath(const char *pszPath)
{
    if (!pszPath)
        return false;
    const char *p = pszPath;
    while (*p) {
        while (*p == '/')
            ++p;
        const char *pEnd = strchr(p, '/');
        size_t iLen = pEnd ? (size_t)(pEnd - p) : strlen(p);
        // Only whole components count: "a/../b" is refused, "a/..b" passes, and so does an empty
        // path.
        if ((iLen == 1 && p[0] == '.') || (iLen == 2 && p[0] == '.' && p[1] == '.'))
            return false;
        p += iLen;
    }
    return true;
}

namespace {

int WriteAll(int iFd, const char *pData, size_t cb)
{
    size_t cbDone = 0;
    while (cbDone < cb) {
        ssize_t n = write(iFd, pData + cbDone, cb - cbDone);
        if (n < 0 && errno == EINTR)
            continue;
        // A write that returns 0 becomes -EIO, as the loop could otherwise spin without progress.
        if (n <= 0)
            return n < 0 ? -errno : -EIO;
        cbDone += (size_t)n;
    }
    return 0;
}

}  // namespace

int Vapra_ReplaceFile(const char *pszPath, const char *pData, size_t cbData, ReplaceMode mode)
{
    if (!pszPath || !*pszPath || (!pData && cbData > 0))
        return kErrInvalid;
    std::string strPath = pszPath;
    size_t iSlash = strPath.rfind('/');
    // "/d/x" becomes "/d/.x.XXXXXX": the same folder, because rename cannot cross file systems.
    std::string strTemp = (iSlash == std::string::npos ? std::string() : strPath.substr(0, iSlash + 1)) + "." +
                          strPath.substr(iSlash == std::string::npos ? 0 : iSlash + 1) + ".XXXXXX";
    std::vector<char> vecTemp(strTemp.begin(), strTemp.end());
    vecTemp.push_back('\0');
    int iFd = mkostemp(vecTemp.data(), O_CLOEXEC);  // mode 0600 from creation
    if (iFd < 0) {
        int iRet = -errno;
        DIAG_LOG("Create temporary file for %s error: %s\n", pszPath, strerror(-iRet));
        return iRet;
    }
    if (mode == ReplaceMode::kKeepOld) {
        struct stat st;
        if (stat(pszPath, &st) == 0) {
            fchmod(iFd, st.st_mode & 07777);
            if (geteuid() == 0 && fchown(iFd, st.st_uid, st.st_gid) != 0)
                DIAG_LOG("Keep owner of %s error: %s\n", pszPath, strerror(errno));
        } else {
            // umask can only be read by setting it, so it is put back at once. A mask of 077 turns
            // 0644 into 0600.
            mode_t mask = umask(0);
            umask(mask);
            fchmod(iFd, 0644 & ~mask);
        }
    }
    int iRet = WriteAll(iFd, pData, cbData);
    // The data must reach the disk before the rename, or a crash could leave the new name on
    // incomplete content.
    if (iRet == 0 && fsync(iFd) != 0)
        iRet = -errno;
    // The descriptor is closed even after a failed write, and the first error is the one kept.
    if (close(iFd) != 0 && iRet == 0)
        iRet = -errno;
    if (iRet == 0 && rename(vecTemp.data(), pszPath) != 0)
        iRet = -errno;
    if (iRet != 0) {
        DIAG_LOG("Write %s error: %s\n", pszPath, strerror(-iRet));
        unlink(vecTemp.data());
    }
    return iRet;
}

int Vapra_WriteFileAtomic(const char *pszPath, const char *pszText)
{
    if (!pszPath || !pszText)
        return kErrInvalid;
    return Vapra_ReplaceFile(pszPath, pszText, strlen(pszText), ReplaceMode::kPrivate);
}
