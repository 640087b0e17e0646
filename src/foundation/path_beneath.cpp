// Opening paths beneath a folder without following links (see path_beneath.h). The kernel
// does the whole resolution when it offers openat2; otherwise each component is opened with
// O_PATH | O_NOFOLLOW and checked through its descriptor, so a link swapped in between two
// steps is seen as a link, never followed.
#include "path_beneath.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#if defined(SYS_openat2) && __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#define VAPRA_HAVE_OPENAT2 1
#endif

#include "vapra_owners.h"

namespace {

std::atomic<bool> g_bForceWalk{false};
// Set once the kernel said it has no openat2: later calls go straight to the walk.
std::atomic<bool> g_bNoOpenat2{false};

// The components of pszRel, without empty ones and "."; false when one is "..".
bool SplitPath(const char *pszRel, std::vector<std::string> &vecParts)
{
    const char *p = pszRel ? pszRel : "";
    while (*p) {
        while (*p == '/')
            ++p;
        const char *pEnd = p;
        while (*pEnd && *pEnd != '/')
            ++pEnd;
        std::string strPart(p, (size_t)(pEnd - p));
        p = pEnd;
        if (strPart.empty() || strPart == ".")
            continue;
        if (strPart == "..")
            return false;
        vecParts.push_back(strPart);
    }
    return true;
}

// A descriptor that must not be a link (an O_PATH open with O_NOFOLLOW hands the link
// itself back): the descriptor, or -ELOOP after closing it.
int RefuseLink(int iFd)
{
    struct stat st;
    if (iFd >= 0 && fstat(iFd, &st) == 0 && S_ISLNK(st.st_mode)) {
        close(iFd);
        return -ELOOP;
    }
    return iFd;
}

// Opens one folder component below iDirFd as an O_PATH descriptor: -ELOOP for a link,
// -ENOTDIR for anything else that is no folder.
int OpenFolderStep(int iDirFd, const std::string &strName)
{
    int iFd = openat(iDirFd, strName.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (iFd < 0)
        return -errno;
    struct stat st;
    if (fstat(iFd, &st) != 0) {
        int iErr = -errno;
        close(iFd);
        return iErr;
    }
    if (!S_ISDIR(st.st_mode)) {
        close(iFd);
        return S_ISLNK(st.st_mode) ? -ELOOP : -ENOTDIR;
    }
    return iFd;
}

int WalkOpen(int iDirFd, const std::vector<std::string> &vecParts, int iFlags, mode_t iMode)
{
    if (vecParts.empty()) {
        int iFd = openat(iDirFd, ".", iFlags, iMode);
        return iFd >= 0 ? iFd : -errno;
    }
    UniqueFd cur;
    for (size_t i = 0; i + 1 < vecParts.size(); ++i) {
        int iFd = OpenFolderStep(cur.Valid() ? cur.Get() : iDirFd, vecParts[i]);
        if (iFd < 0)
            return iFd;
        cur.Reset(iFd);
    }
    int iFd = openat(cur.Valid() ? cur.Get() : iDirFd, vecParts.back().c_str(), iFlags, iMode);
    return iFd >= 0 ? iFd : -errno;
}

// Beneath_Open without the ENOTDIR-for-a-link correction.
int OpenBeneath(int iDirFd, const char *pszRel, int iFlags, mode_t iMode)
{
    std::vector<std::string> vecParts;
    if (!SplitPath(pszRel, vecParts))
        return -EXDEV;
    iFlags |= O_CLOEXEC | O_NOFOLLOW;
    if (!(iFlags & (O_CREAT | O_TMPFILE)))
        iMode = 0;
#ifdef VAPRA_HAVE_OPENAT2
    if (!g_bForceWalk && !g_bNoOpenat2) {
        std::string strRel;
        for (const std::string &strPart : vecParts)
            strRel += (strRel.empty() ? "" : "/") + strPart;
        struct open_how how;
        memset(&how, 0, sizeof(how));
        how.flags = (unsigned long long)iFlags;
        how.mode = iMode;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        long lFd = syscall(SYS_openat2, iDirFd, strRel.empty() ? "." : strRel.c_str(), &how, sizeof(how));
        if (lFd >= 0)
            return (iFlags & O_PATH) ? RefuseLink((int)lFd) : (int)lFd;
        if (errno != ENOSYS)
            return -errno;
        g_bNoOpenat2 = true;
    }
#endif
    int iFd = WalkOpen(iDirFd, vecParts, iFlags, iMode);
    return (iFd >= 0 && (iFlags & O_PATH)) ? RefuseLink(iFd) : iFd;
}

}  // namespace

void Beneath_ForceWalk(bool bWalk) { g_bForceWalk = bWalk; }

int Beneath_Open(int iDirFd, const char *pszRel, int iFlags, mode_t iMode)
{
    int iFd = OpenBeneath(iDirFd, pszRel, iFlags, iMode);
    if (iFd == -ENOTDIR && (iFlags & O_DIRECTORY) && !(iFlags & O_PATH)) {
        // O_DIRECTORY answers a link with ENOTDIR before O_NOFOLLOW's ELOOP: say which it is.
        int iPath = OpenBeneath(iDirFd, pszRel, O_PATH, 0);
        if (iPath >= 0)
            close(iPath);
        else if (iPath == -ELOOP)
            iFd = -ELOOP;
    }
    return iFd;
}

int Beneath_OpenParent(int iDirFd, const char *pszRel, std::string &strName)
{
    std::vector<std::string> vecParts;
    if (!SplitPath(pszRel, vecParts))
        return -EXDEV;
    if (vecParts.empty())
        return -EINVAL;
    strName = vecParts.back();
    std::string strParent;
    for (size_t i = 0; i + 1 < vecParts.size(); ++i)
        strParent += "/" + vecParts[i];
    return Beneath_Open(iDirFd, strParent.c_str(), O_RDONLY | O_DIRECTORY);
}

int Beneath_MakeFolders(int iDirFd, const char *pszRel)
{
    std::vector<std::string> vecParts;
    if (!SplitPath(pszRel, vecParts))
        return -EXDEV;
    UniqueFd cur;
    for (const std::string &strPart : vecParts) {
        int iAt = cur.Valid() ? cur.Get() : iDirFd;
        // Someone else may make it meanwhile: what counts is that a folder is there after.
        if (mkdirat(iAt, strPart.c_str(), 0777) != 0 && errno != EEXIST)
            return -errno;
        int iFd = OpenFolderStep(iAt, strPart);
        if (iFd < 0)
            return iFd;
        cur.Reset(iFd);
    }
    return 0;
}
