// Files and folders that someone else may have arranged: reads of regular files only (never a
// FIFO waited on or a device read, always a size cap), replacement through a fresh file that
// is renamed into place, removal of a tree through descriptors, private folders checked
// through their descriptors, and the daemon's temporary folder below the host's shared one.
// The root front ends reach a user's files only through these; none of them follows a link
// that someone else could have planted.
#include "vapra_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host.h"
#include "vapra_owners.h"

namespace {

// Folders deeper than this are not removed (each level holds one descriptor).
const int kMaxRemoveDepth = 64;

// Call it straight after the failing call, before another can change errno. The default keeps a
// failure from being returned as 0 when errno is not set.
int NegErrno(int iDefault = -EIO) { return errno ? -errno : iDefault; }

// Tries a plain unlink first, which removes a link itself and not its target; only EISDIR leads on
// to the folder steps. An entry already gone counts as removed. After a failure the siblings are
// still removed, and the first error is returned.
int RemoveTreeAt(int iDirFd, const char *pszName, int iDepth)
{
    if (unlinkat(iDirFd, pszName, 0) == 0 || errno == ENOENT)
        return 0;
    if (errno != EISDIR)
        return NegErrno();
    // The named entry has depth 0, so folders at depths 0 to 63 are entered and one at depth 64
    // gives -ELOOP, which leaves it and the folders above it in place.
    if (iDepth >= kMaxRemoveDepth)
        return -ELOOP;
    // O_NOFOLLOW matters because the entry may have been swapped for a link since the unlink
    // attempt; the open then fails and nothing behind the link is touched.
    int iFd = openat(iDirFd, pszName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (iFd < 0)
        return errno == ENOENT ? 0 : NegErrno();
    // On success pDir owns iFd and closedir closes it; only the failure branch may close it
    // directly.
    DIR *pDir = fdopendir(iFd);
    if (!pDir) {
        int iRet = NegErrno();
        close(iFd);
        return iRet;
    }
    // The names are gathered before anything is deleted, because readdir need not give a
    // consistent listing of a folder that changes during the scan.
    std::vector<std::string> listNames;
    while (struct dirent *pEnt = readdir(pDir)) {
        if (strcmp(pEnt->d_name, ".") != 0 && strcmp(pEnt->d_name, "..") != 0)
            listNames.emplace_back(pEnt->d_name);
    }
    int iRet = 0;
    for (const std::string &strName : listNames) {
        int iSub = RemoveTreeAt(dirfd(pDir), strName.c_str(), iDepth + 1);
        if (iSub != 0 && iRet == 0)
            iRet = iSub;
    }
    closedir(pDir);
    // Tried only when the contents went without error, so the caller gets the original cause and
    // not a later ENOTEMPTY.
    if (iRet == 0 && unlinkat(iDirFd, pszName, AT_REMOVEDIR) != 0 && errno != ENOENT)
        iRet = NegErrno();
    return iRet;
}

// "a/b/c" into its components; false when one is empty, "." or "..".
bool SplitComponents(const std::string &strPath, std::vector<std::string> &listParts)
{
    size_t iPos = 0;
    while (iPos <= strPath.size()) {
        size_t iEnd = strPath.find('/', iPos);
        if (iEnd == std::string::npos)
            iEnd = strPath.size();
        std::string strPart = strPath.substr(iPos, iEnd - iPos);
        if (strPart.empty() || strPart == "." || strPart == "..")
            return false;
        listParts.push_back(strPart);
        iPos = iEnd + 1;
    }
    return true;
}

}  // namespace

// getrandom may deliver fewer bytes than asked or be interrupted, so the loop goes on from cbGot
// until the buffer is full. On failure the buffer may be partly filled.
int Vapra_Random(void *pBuf, size_t cbLen)
{
    unsigned char *p = static_cast<unsigned char *>(pBuf);
    size_t cbGot = 0;
    while (cbGot < cbLen) {
        ssize_t n = getrandom(p + cbGot, cbLen - cbGot, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return NegErrno();
        }
        cbGot += (size_t)n;
    }
    return 0;
}

// Two digits per byte, high half first: byte 0xa7 gives "a7", and 4 bytes give 8 characters. An
// empty result for a non-zero size means that no random bytes could be had.
std::string Vapra_RandomHex(size_t cbBytes)
{
    std::vector<unsigned char> vecRand(cbBytes);
    if (Vapra_Random(vecRand.data(), cbBytes) != 0)
        return std::string();
    static const char kHex[] = "0123456789abcdef";
    std::string strOut;
    for (unsigned char c : vecRand) {
        strOut += kHex[c >> 4];
        strOut += kHex[c & 15];
    }
    return strOut;
}

int Vapra_ReadFileAt(int iDirFd, const char *pszName, bool bFollow, size_t cbMax, std::string &strOut)
{
    strOut.clear();
    if (!pszName)
        return -EINVAL;
    // O_NONBLOCK lets the open of a FIFO return at once, before the type check below refuses it;
    // O_NOCTTY keeps a terminal from becoming the controlling one. bFollow affects only the last
    // component of pszName.
    int iFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (bFollow ? 0 : O_NOFOLLOW);
    UniqueFd fd(openat(iDirFd, pszName, iFlags));
    if (!fd.Valid())
        return NegErrno();
    struct stat st;
    // The type is taken from the open descriptor, so the file checked is the file read even if the
    // name is replaced meanwhile.
    if (fstat(fd.Get(), &st) != 0)
        return NegErrno();
    if (!S_ISREG(st.st_mode))
        return -EINVAL;
    char szBuf[8192];
    for (;;) {
        ssize_t n = read(fd.Get(), szBuf, sizeof(szBuf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return NegErrno();
        if (n == 0)
            return 0;
        // Checked before appending, so strOut never grows beyond cbMax: a file of exactly cbMax
        // bytes is accepted and one byte more gives -EFBIG.
        if (strOut.size() + (size_t)n > cbMax) {
            strOut.clear();
            return -EFBIG;
        }
        strOut.append(szBuf, (size_t)n);
    }
}

// The old file stays untouched until the final rename; an earlier failure removes only the
// temporary one. The order is write, flush, owner, mode, close, rename.
int Vapra_WriteFileAt(int iDirFd, const char *pszName, const std::string &strData, uid_t uid, gid_t gid,
                      mode_t iMode)
{
    if (!pszName)
        return -EINVAL;
    std::string strTemp;
    UniqueFd fd;
    for (int i = 0; i < 16 && !fd.Valid(); ++i) {
        // The temporary file lies in the target's own folder because a rename works only within
        // one file system. O_EXCL refuses a name that exists, link or not, and up to 16 names are
        // tried.
        strTemp = std::string(".") + pszName + "." + Vapra_RandomHex(4);
        fd.Reset(openat(iDirFd, strTemp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd.Valid() && errno != EEXIST)
            return NegErrno();
    }
    if (!fd.Valid())
        return -EEXIST;

    int iRet = 0;
    size_t cbDone = 0;
    while (iRet == 0 && cbDone < strData.size()) {
        ssize_t n = write(fd.Get(), strData.data() + cbDone, strData.size() - cbDone);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            iRet = NegErrno();
        else
            cbDone += (size_t)n;
    }
    // Flushed before the rename, so that a crash cannot leave the final name on contents that
    // never reached the disk.
    if (iRet == 0 && fsync(fd.Get()) != 0)
        iRet = NegErrno();
    // The owner changes before the mode, since chown can clear set-id bits and the file should
    // stay at 0600 until it has its new owner. The call is skipped when the ids are already the
    // caller's.
    if (iRet == 0 && (uid != geteuid() || gid != getegid()) && fchown(fd.Get(), uid, gid) != 0)
        iRet = NegErrno();
    if (iRet == 0 && fchmod(fd.Get(), iMode) != 0)
        iRet = NegErrno();
    // Release gives up ownership first, so the descriptor is not closed a second time. close can
    // still report a delayed write error, which must stop the rename.
    if (close(fd.Release()) != 0 && iRet == 0)
        iRet = NegErrno();
    // renameat replaces the name itself: a link standing at pszName is replaced, and its target is
    // not written to.
    if (iRet == 0 && renameat(iDirFd, strTemp.c_str(), iDirFd, pszName) != 0)
        iRet = NegErrno();
    if (iRet != 0)
        unlinkat(iDirFd, strTemp.c_str(), 0);
    return iRet;
}

int Vapra_RemoveTreeAt(int iDirFd, const char *pszName)
{
    if (!pszName || !*pszName)
        return -EINVAL;
    return RemoveTreeAt(iDirFd, pszName, 0);
}

// The caller owns *piFd after a 0 result; on failure it is -1. An existing folder with the wrong
// owner or mode is refused, not repaired.
int Vapra_OpenPrivateDirAt(int iDirFd, const char *pszName, uid_t uidOwner, bool bCreate, int *piFd)
{
    *piFd = -1;
    const int iFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd fd(openat(iDirFd, pszName, iFlags));
    if (!fd.Valid() && errno == ENOENT && bCreate) {
        // EEXIST means that someone else made the entry in the meantime; it is opened again and
        // must pass the same checks as a folder found at the start.
        if (mkdirat(iDirFd, pszName, 0700) != 0 && errno != EEXIST)
            return NegErrno();
        fd.Reset(openat(iDirFd, pszName, iFlags));
    }
    if (!fd.Valid())
        return NegErrno();
    struct stat st;
    if (fstat(fd.Get(), &st) != 0)
        return NegErrno();
    // Accepts uidOwner or root as owner and no bits for group or others: 0700 passes, while 0750
    // leaves 050 under the mask and gives -EPERM.
    if ((st.st_uid != uidOwner && st.st_uid != 0) || (st.st_mode & 077) != 0)
        return -EPERM;
    *piFd = fd.Release();
    return 0;
}

// For a folder owned by root, 0755 and 1777 pass and 0777 gives -EPERM.
int Vapra_CheckSharedDir(int iFd)
{
    struct stat st;
    if (fstat(iFd, &st) != 0)
        return NegErrno();
    if (!S_ISDIR(st.st_mode))
        return -ENOTDIR;
    // Others may put entries into it, but only a sticky folder keeps them from moving ours.
    if ((st.st_uid != 0 && st.st_uid != geteuid()) || ((st.st_mode & 022) && !(st.st_mode & S_ISVTX)))
        return -EPERM;
    return 0;
}

// Cuts off the last two components: "/x/tmp/u/vapra" gives "/x/tmp", "u" and "vapra", and
// "/u/vapra" gives "/" as the shared folder. A relative path or a single component such as "/u"
// gives -EINVAL.
int Vapra_SplitTempDir(const char *pszDir, std::string &strShared, std::string &strUser, std::string &strLeaf)
{
    std::string strDir = pszDir ? pszDir : "";
    while (strDir.size() > 1 && strDir.back() == '/')
        strDir.pop_back();
    size_t iLeaf = strDir.rfind('/');
    size_t iUser = iLeaf == std::string::npos || iLeaf == 0 ? std::string::npos : strDir.rfind('/', iLeaf - 1);
    if (strDir.empty() || strDir[0] != '/' || iUser == std::string::npos)
        return -EINVAL;
    strShared = iUser == 0 ? "/" : strDir.substr(0, iUser);
    std::vector<std::string> listParts;
    // Checks only the two parts that may be created; an empty one, as in "/x//vapra", is refused
    // here.
    if (!SplitComponents(strDir.substr(iUser + 1), listParts) || listParts.size() != 2)
        return -EINVAL;
    strUser = listParts[0];
    strLeaf = listParts[1];
    return 0;
}

// Goes down one level at a time, each folder opened through the descriptor of the one above it, so
// replacing a checked folder by name cannot redirect the next step. bCreate covers the user and
// leaf folders; the shared one must already exist.
int Vapra_OpenTempDir(const char *pszDir, bool bCreate, int *piFd)
{
    *piFd = -1;
    std::string strShared, strUser, strLeaf;
    int iRet = Vapra_SplitTempDir(pszDir, strShared, strUser, strLeaf);
    if (iRet != 0)
        return iRet;
    UniqueFd shared(open(strShared.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!shared.Valid())
        return NegErrno();
    iRet = Vapra_CheckSharedDir(shared.Get());
    int iUserFd = -1;
    if (iRet == 0)
        iRet = Vapra_OpenPrivateDirAt(shared.Get(), strUser.c_str(), geteuid(), bCreate, &iUserFd);
    // Takes over the user folder's descriptor and closes it on return; the caller receives only
    // the leaf's.
    UniqueFd user(iUserFd);
    if (iRet == 0)
        iRet = Vapra_OpenPrivateDirAt(user.Get(), strLeaf.c_str(), geteuid(), bCreate, piFd);
    return iRet;
}

// Only builds the text; Vapra_OpenTempDir does the checking. A null user leaves an empty component
// before "vapra", which Vapra_SplitTempDir refuses.
std::string Vapra_TempDirPath(int iVolume, const char *pszUser)
{
    char szPath[4096];
    snprintf(szPath, sizeof(szPath), "%s/volume%d/.@tmp/%s/vapra", Deploy_GetString("volume_prefix"), iVolume,
             pszUser ? pszUser : "");
    return szPath;
}
