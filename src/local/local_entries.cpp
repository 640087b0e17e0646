// The NAS sync folder's entries and listings: LocalFile (one file or folder described with
// lstat semantics beneath the root, never through a link) and LocalFileList (a folder's
// entries one by one, links and other kinds left out and links reported).
#include "localfsm.h"
#include "vapra_errors.h"

#include <fcntl.h>
#include <libgen.h>
#include <limits.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "fs_util.h"
#include "guard_state.h"
#include "host.h"
#include "localfsm_int.h"
#include "path_beneath.h"
#include "vapra_owners.h"
#include "vapra_util.h"

using localfsm::JoinPath;
using localfsm::kPathMax;
using localfsm::OpenRoot;

namespace {

// The outcome of a stat call (iStatRet) that filled st, for an entry the manager keeps: 0,
// the negated errno of a failed call, or -124 when it is neither a file nor a folder.
int StatOutcome(int iStatRet, const struct stat &st)
{
    if (iStatRet != 0) {
        int iErr = errno;
        DIAG_LOG("stat fail %s\n", strerror(iErr));
        return -iErr;
    }
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
        return kErrNotFileOrFolder;
    return 0;
}

// After -ELOOP for pszRel: reports the path when its own last component is the link (a
// path below a link is not one: the link itself is reported where it is met).
void ReportIfLink(int iRootFd, const char *pszRel)
{
    std::string strName;
    UniqueFd parent(Beneath_OpenParent(iRootFd, pszRel, strName));
    struct stat st;
    if (parent.Valid() && fstatat(parent.Get(), strName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode))
        Guard_ReportSkippedLink(pszRel);
}

}  // namespace

/* ---------------------------------------------------------------- LocalFile */

LocalFile::LocalFile()
{
    szPath[0] = 0;
    szPhyPath[0] = 0;
    szFilename[0] = 0;
    szDirname[0] = 0;
    szSha1[0] = 0;
    memset(&filestat, 0, sizeof(filestat));
}

LocalFile::~LocalFile() {}

int LocalFile::SetPath(const char *pszPath, const char *pszRootPath)
{
    if (!pszPath || !pszRootPath)
        return kErrInvalid;
    if (strlen(pszPath) >= sizeof(szPath))
        return -ENAMETOOLONG;
    snprintf(szPath, sizeof(szPath), "%s", pszPath);
    SetNames();  // first: the watcher judges a vanished path by its name alone

    if (!JoinPath(szPhyPath, pszRootPath, pszPath)) {
        DIAG_LOG("Get Realpath %s%s error %s\n", pszRootPath, pszPath, strerror(ENAMETOOLONG));
        return -ENAMETOOLONG;
    }
    // The entry itself, reached with no link on the way and not followed if it is one.
    int iFd = OpenRoot(pszRootPath);
    if (iFd < 0) {
        DIAG_LOG("Get Realpath %s error %s\n", szPhyPath, strerror(-iFd));
        return iFd;
    }
    UniqueFd root(iFd);
    iFd = Beneath_Open(root.Get(), pszPath, O_PATH);
    if (iFd < 0) {
        if (iFd == -ELOOP)
            ReportIfLink(root.Get(), pszPath);
        DIAG_LOG("Get Realpath %s error %s\n", szPhyPath, strerror(-iFd));
        return iFd;
    }
    UniqueFd entry(iFd);
    return StatOutcome(fstat(entry.Get(), &filestat), filestat);
}

// szFilename and szDirname from szPath (as basename and dirname would give them).
void LocalFile::SetNames()
{
    size_t iLen = strlen(szPath);
    while (iLen > 1 && szPath[iLen - 1] == '/')
        --iLen;
    size_t iSlash = iLen;
    while (iSlash > 0 && szPath[iSlash - 1] != '/')
        --iSlash;
    if (iSlash == 0) {  // no "/" at all
        snprintf(szFilename, sizeof(szFilename), "%.*s", (int)iLen, szPath);
        snprintf(szDirname, sizeof(szDirname), ".");
        return;
    }
    if (iSlash == iLen)  // "/" is its own name
        snprintf(szFilename, sizeof(szFilename), "/");
    else
        snprintf(szFilename, sizeof(szFilename), "%.*s", (int)(iLen - iSlash), szPath + iSlash);
    size_t iDirLen = iSlash - 1;
    while (iDirLen > 0 && szPath[iDirLen - 1] == '/')
        --iDirLen;
    if (iDirLen == 0)
        snprintf(szDirname, sizeof(szDirname), "/");
    else
        snprintf(szDirname, sizeof(szDirname), "%.*s", (int)iDirLen, szPath);
}

int LocalFile::SetPathAt(const char *pszPath, int iDirFd, const char *pszDirPhy, const char *pszName)
{
    if (strlen(pszPath) >= sizeof(szPath))
        return -ENAMETOOLONG;
    snprintf(szPath, sizeof(szPath), "%s", pszPath);
    SetNames();
    bool bRootDir = strcmp(pszDirPhy, "/") == 0;
    int iLen = snprintf(szPhyPath, sizeof(szPhyPath), "%s/%s", bRootDir ? "" : pszDirPhy, pszName);
    if (iLen < 0 || (size_t)iLen >= sizeof(szPhyPath))
        return -ENAMETOOLONG;
    int iRet = fstatat(iDirFd, pszName, &filestat, AT_SYMLINK_NOFOLLOW);
    if (iRet == 0 && S_ISLNK(filestat.st_mode)) {
        Guard_ReportSkippedLink(szPath);
        return -ELOOP;
    }
    return StatOutcome(iRet, filestat);
}

const char *LocalFile::getName() { return szFilename; }
long long LocalFile::getSize() { return (long long)filestat.st_size; }
long long LocalFile::getTime() { return (long long)filestat.st_mtim.tv_sec; }
long long LocalFile::getModifiedTimeMS()
{
    return (long long)filestat.st_mtim.tv_sec * 1000 + filestat.st_mtim.tv_nsec / 1000000;
}
const char *LocalFile::getParentPath() { return szDirname; }
const char *LocalFile::getFullPath() { return szPath; }
const char *LocalFile::getID() { return szPath; }
bool LocalFile::isFolder() { return S_ISDIR(filestat.st_mode); }
const char *LocalFile::getPhyPath() { return szPhyPath; }

const char *LocalFile::getSha1(ProgressStatus *pPS)
{
    if (Get_File_Sha1(szPhyPath, szSha1, sizeof(szSha1), pPS) != 0)
        return nullptr;
    return szSha1;
}

/* ---------------------------------------------------------------- LocalFileList */

LocalFileList::LocalFileList(DIR *ptDir, const char *pszPath, const char *pszRootPath)
    : pFileInfo(nullptr), ptDir(ptDir)
{
    const char *pszIn = pszPath ? pszPath : "/";
    size_t iLen = strlen(pszIn);
    snprintf(pszDir, sizeof(pszDir), "%s%s", pszIn, (iLen > 0 && pszIn[iLen - 1] == '/') ? "" : "/");
    snprintf(this->pszRootPath, sizeof(this->pszRootPath), "%s", pszRootPath ? pszRootPath : "");
    // The folder as reached beneath the root: root + path, no link resolved.
    char szJoined[kPathMax];
    if (JoinPath(szJoined, this->pszRootPath, pszDir)) {
        strDirPhy = szJoined;
        while (strDirPhy.size() > 1 && strDirPhy.back() == '/')
            strDirPhy.pop_back();
    }
    Next();
}

LocalFileList::~LocalFileList()
{
    delete pFileInfo;
    if (ptDir)
        closedir(ptDir);
}

bool LocalFileList::HasNext() { return pFileInfo != nullptr; }

FileInfo *LocalFileList::GetFileInfo() { return pFileInfo; }

int LocalFileList::Next()
{
    delete pFileInfo;
    pFileInfo = nullptr;
    if (!ptDir)
        return kErrInvalid;

    for (;;) {
        errno = 0;
        struct dirent *pEnt = readdir(ptDir);
        if (!pEnt) {
            if (errno != 0) {
                int iErr = errno;
                DIAG_LOG("Read Dir error: %s\n", strerror(iErr));
                return -iErr;
            }
            DIAG_LOG("Dir end: %s\n", pszDir);
            return 0;
        }
        // Types other than folder, file and link are skipped. File systems that do not
        // report types (DT_UNKNOWN) are judged by lstat below instead of losing every entry;
        // links are described (and so reported) there, then skipped.
        unsigned char uType = pEnt->d_type;
        if (uType != DT_DIR && uType != DT_REG && uType != DT_LNK && uType != DT_UNKNOWN)
            continue;

        char szRel[kPathMax];
        int iLen = snprintf(szRel, sizeof(szRel), "%s%s", pszDir, pEnt->d_name);
        if (iLen < 0 || (size_t)iLen >= sizeof(szRel)) {
            DIAG_LOG("Path too long, skipped: %s%s\n", pszDir, pEnt->d_name);
            continue;
        }
        if (strDirPhy.empty())
            return -ENAMETOOLONG;
        // Every entry is described relative to the open folder, without following it.
        std::unique_ptr<LocalFile> entry(new LocalFile());
        int iRet = entry->SetPathAt(szRel, dirfd(ptDir), strDirPhy.c_str(), pEnt->d_name);
        if (iRet != 0) {
            // Vanished, neither file nor folder, a link or a path too long for the buffers:
            // not an entry to index, and no reason to fail the whole listing.
            if (iRet == -ENOENT || iRet == kErrNotFileOrFolder || iRet == -ELOOP || iRet == -ENAMETOOLONG)
                continue;
            return iRet;
        }
        if (IsFileExcluded(entry.get())) {
            // Left out for a character the other side cannot hold: the user is told.
            if (IsNameNotAllowed(pEnt->d_name))
                Guard_ReportSkippedName(szRel);
            continue;
        }
        pFileInfo = entry.release();
        return 0;
    }
}
