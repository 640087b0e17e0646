// File and name helpers shared by all three programs: the built-in exclusion rule, the
// content digest, conflict renaming, the write-access probe run as a NAS user, and the crypto
// library's thread locks. Nothing here keeps shared state except the crypto lock table.
#include "vapra_errors.h"
#include "vapra_owners.h"
#include "vapra_util.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <regex.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "fsmanagement.h"
#include "host.h"

/* ---------------------------------------------------------------- exclusion rule */

bool IsNameNotAllowed(const char *pszName) { return pszName && strpbrk(pszName, "/\\*<>?:|") != nullptr; }

int IsFileExcluded(FileInfo *pFile)
{
    if (!pFile)
        return 0;
    const char *pszName = pFile->getName();
    const char *pszPath = pFile->getFullPath();
    if (!pszName)
        pszName = "";
    if (!pszPath)
        pszPath = "";

    // ".vapra" holds the login, the database and the log: never synchronised, wherever it is
    // (a sync folder around the home folder would hold the user's own).
    bool bExcluded = strcasecmp(pszName, ".vapra") == 0 || strcasestr(pszPath, "/.vapra/") ||
                     strcasecmp(pszName, "#Recycle") == 0 || strstr(pszPath, "/#Recycle/") ||
                     strcasecmp(pszName, ".cache") == 0 || strstr(pszPath, "/.cache/") ||
                     strcasecmp(pszName, ".desktop.ini") == 0 || strcasecmp(pszName, "thumbs.db") == 0 ||
                     IsNameNotAllowed(pszName) || strcmp(pszPath, "/" VAPRA_ROOT_MARKER) == 0;
    if (!bExcluded)
        return 0;
    DIAG_LOG("Excluded %s %s\n", "true", pszPath);
    return 1;
}

/* ---------------------------------------------------------------- content digest */

namespace {

// Large reads keep the digest close to the disk's and the hash's own speed; progress is still
// reported after every block, so the status board moves while big files are hashed.
const size_t kDigestBlock = 256 * 1024;

struct FdCloser {
    int fd;
    ~FdCloser()
    {
        if (fd >= 0)
            close(fd);
    }
};

// One digest loop for both progress forms: pfnProgress(pCtx, iPos, iSize) after each block.
// Reads fd with pread from its start, so the descriptor's offset stays where it was.
int DigestFd(int fd, char *pszSha1, size_t iLeng, void (*pfnSize)(void *, int64_t),
             void (*pfnProgress)(void *, int64_t, int64_t), void *pCtx)
{
    if (iLeng <= 40 || !pszSha1 || fd < 0)
        return kErrInvalid;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int iErr = errno;
        DIAG_LOG("fstat fail %s\n", strerror(iErr));
        return -iErr;
    }
    const int64_t iSize = (int64_t)st.st_size;
    if (pfnSize)
        pfnSize(pCtx, iSize);
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    DigestCtxPtr apCtx(EVP_MD_CTX_new());
    std::unique_ptr<unsigned char[]> apBuf(new (std::nothrow) unsigned char[kDigestBlock]);
    if (!apCtx || !apBuf || EVP_DigestInit_ex(apCtx.get(), EVP_md5(), nullptr) != 1) {
        DIAG_LOG("Digest set-up fail\n");
        return kErrNoMemory;
    }

    int64_t iPos = 0;
    for (;;) {
        ssize_t iRead = pread(fd, apBuf.get(), kDigestBlock, (off_t)iPos);
        if (iRead < 0) {
            if (errno == EINTR)
                continue;
            DIAG_LOG("Read file fail %s\n", strerror(errno));
            return -1;
        }
        if (iRead == 0)
            break;
        if (EVP_DigestUpdate(apCtx.get(), apBuf.get(), (size_t)iRead) != 1) {
            DIAG_LOG("Read file fail %s\n", "digest update");
            return -1;
        }
        iPos += iRead;
        if (pfnProgress)
            pfnProgress(pCtx, iPos, iSize);
    }

    unsigned char aDigest[EVP_MAX_MD_SIZE];
    unsigned int iDigestLen = 0;
    if (EVP_DigestFinal_ex(apCtx.get(), aDigest, &iDigestLen) != 1 || iDigestLen != 16) {
        DIAG_LOG("Read file fail %s\n", "digest final");
        return -1;
    }
    static const char kHex[] = "0123456789ABCDEF";
    for (unsigned int i = 0; i < iDigestLen; ++i) {
        pszSha1[2 * i] = kHex[aDigest[i] >> 4];
        pszSha1[2 * i + 1] = kHex[aDigest[i] & 0x0F];
    }
    pszSha1[2 * iDigestLen] = '\0';
    return 0;
}

int DigestFile(const char *pszPath, char *pszSha1, size_t iLeng, void (*pfnSize)(void *, int64_t),
               void (*pfnProgress)(void *, int64_t, int64_t), void *pCtx)
{
    if (iLeng <= 40 || !pszSha1 || !pszPath)
        return kErrInvalid;

    FdCloser file{open(pszPath, O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) {
        int iErr = errno;
        DIAG_LOG("Open fail %s\n", strerror(iErr));
        return -iErr;
    }
    return DigestFd(file.fd, pszSha1, iLeng, pfnSize, pfnProgress, pCtx);
}

}  // namespace

int Get_File_Sha1(const char *pszPath, char *pszSha1, size_t iLeng, ProgressStatus *pPS)
{
    if (!pPS)
        return DigestFile(pszPath, pszSha1, iLeng, nullptr, nullptr, nullptr);
    return DigestFile(
        pszPath, pszSha1, iLeng, [](void *p, int64_t iSize) { static_cast<ProgressStatus *>(p)->iTotal = iSize; },
        [](void *p, int64_t iPos, int64_t) { static_cast<ProgressStatus *>(p)->iCurrent = iPos; }, pPS);
}

int Get_Fd_Sha1(int fd, char *pszSha1, size_t iLeng)
{
    return DigestFd(fd, pszSha1, iLeng, nullptr, nullptr, nullptr);
}

int Get_File_Sha1(const char *pszPath, char *pszSha1, size_t iLeng, double *pProgress)
{
    if (!pProgress)
        return DigestFile(pszPath, pszSha1, iLeng, nullptr, nullptr, nullptr);
    *pProgress = 0;
    return DigestFile(
        pszPath, pszSha1, iLeng, nullptr,
        [](void *p, int64_t iPos, int64_t iSize) {
            // A file that grows while it is read must not report a fraction
            // above 1 or divide by a zero size.
            double dFraction = iSize > 0 ? (double)iPos / (double)iSize : 0;
            *static_cast<double *>(p) = dFraction > 1 ? 1 : dFraction;
        },
        pProgress);
}

/* ---------------------------------------------------------------- conflict names */

namespace {

// base(N).ext | base.ext | base(N) | base. The extension holds no dot and no backslash.
const char *const kNamePattern =
    "((.*)(\\(([0-9]+)\\))(\\.([^\\..]*)))|((.*)(\\.([^\\..]*)))|((.*)(\\(([0-9]+)\\)))|(.*)";
const int kNameSlots = 20;

std::string Group(const char *psz, const regmatch_t &m)
{
    if (m.rm_so < 0 || m.rm_eo < m.rm_so)
        return std::string();
    return std::string(psz + m.rm_so, (size_t)(m.rm_eo - m.rm_so));
}

struct RegexFree {
    regex_t *p;
    ~RegexFree() { regfree(p); }
};

}  // namespace

int GetNextFileName(const char *pszOldFileName, char *pszNextName, int iMaxLeng)
{
    if (!pszOldFileName || !pszNextName) {
        DIAG_LOG("NULL point\n");
        return -1;
    }

    regex_t tRegex;
    if (regcomp(&tRegex, kNamePattern, REG_EXTENDED) != 0) {
        DIAG_LOG("Regcomp error\n");
        return -1;
    }
    RegexFree regexOwner{&tRegex};
    regmatch_t aMatch[kNameSlots];
    if (regexec(&tRegex, pszOldFileName, kNameSlots, aMatch, 0) != 0 || aMatch[0].rm_so != 0 ||
        pszOldFileName[aMatch[0].rm_eo] != '\0') {
        DIAG_LOG("Regexec error!\n");
        return -1;
    }

    // Parts are copied out before anything is written: input and output may be one buffer.
    std::string strBase, strVersion, strExt;
    bool bHasExt = false;
    if (aMatch[1].rm_so >= 0) {
        strBase = Group(pszOldFileName, aMatch[2]);
        strVersion = Group(pszOldFileName, aMatch[4]);
        strExt = Group(pszOldFileName, aMatch[6]);
        bHasExt = true;
    } else if (aMatch[7].rm_so >= 0) {
        strBase = Group(pszOldFileName, aMatch[8]);
        strExt = Group(pszOldFileName, aMatch[10]);
        bHasExt = true;
    } else if (aMatch[11].rm_so >= 0) {
        strBase = Group(pszOldFileName, aMatch[12]);
        strVersion = Group(pszOldFileName, aMatch[14]);
    } else {
        strBase = Group(pszOldFileName, aMatch[15]);
    }
    DIAG_LOG("FileName: %s\n", strBase.c_str());
    DIAG_LOG("FileVersion %s\n", strVersion.c_str());
    if (bHasExt)
        DIAG_LOG("FileExName %s\n", strExt.c_str());

    // A counter that cannot be counted up within an int stays part of the base, and a fresh
    // counter starts after it.
    long long llVersion = 0;
    if (!strVersion.empty()) {
        errno = 0;
        llVersion = strtoll(strVersion.c_str(), nullptr, 10);
        if (errno == ERANGE || llVersion >= INT_MAX) {
            strBase += "(" + strVersion + ")";
            llVersion = 0;
        }
    }

    std::string strNext = strBase + "(" + std::to_string(llVersion + 1) + ")";
    if (bHasExt)
        strNext += "." + strExt;
    // A cut name would lose its counter or extension; refuse instead.
    if (iMaxLeng <= 0 || strNext.size() + 1 > (size_t)iMaxLeng) {
        DIAG_LOG("Next file name too long %s\n", strNext.c_str());
        return -1;
    }
    memcpy(pszNextName, strNext.c_str(), strNext.size() + 1);
    return 0;
}

int RenameFile(const char *pszPath) { return RenameToFreeName(pszPath, pszPath, nullptr, 0); }

int RenameToFreeName(const char *pszFrom, const char *pszNamedAfter, char *pszNewPath, size_t iLeng)
{
    return RenameToFreeNameAt(AT_FDCWD, pszFrom, AT_FDCWD, pszNamedAfter, pszNewPath, iLeng);
}

int RenameToFreeNameAt(int iFromDirFd, const char *pszFrom, int iDirFd, const char *pszNamedAfter,
                       char *pszNewPath, size_t iLeng)
{
    if (!pszFrom || !*pszFrom || !pszNamedAfter || !*pszNamedAfter)
        return kErrInvalid;
    const char *pszSlash = strrchr(pszNamedAfter, '/');
    std::string strDir = pszSlash ? std::string(pszNamedAfter, (size_t)(pszSlash - pszNamedAfter)) : "";
    if (strDir.size() > 4095) {
        DIAG_LOG("Rename file error %s\n", strerror(ENAMETOOLONG));
        return -ENAMETOOLONG;
    }
    char szName[256];
    snprintf(szName, 255, "%s", pszSlash ? pszSlash + 1 : pszNamedAfter);

    for (;;) {
        if (GetNextFileName(szName, szName, sizeof(szName)) != 0) {
            DIAG_LOG("Get Next File Name Error\n");
            return -1;
        }
        std::string strNew = pszSlash ? strDir + "/" + szName : std::string(szName);
        struct stat st;
        if (fstatat(iDirFd, strNew.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            continue;

        // RENAME_NOREPLACE: an entry created under the chosen name since the check is kept
        // and the next counter is tried, so nothing is ever overwritten.
        DIAG_LOG("Rename file\n");
        DIAG_LOG("%s to %s\n", pszFrom, strNew.c_str());
        int iRet = renameat2(iFromDirFd, pszFrom, iDirFd, strNew.c_str(), RENAME_NOREPLACE);
        if (iRet != 0 && errno == EINVAL) {
            // File systems without the flag: the plain rename is the best that is left.
            if (fstatat(iDirFd, strNew.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
                continue;
            iRet = renameat(iFromDirFd, pszFrom, iDirFd, strNew.c_str());
        }
        if (iRet == 0) {
            if (pszNewPath && iLeng > 0)
                snprintf(pszNewPath, iLeng, "%s", strNew.c_str());
            return 0;
        }
        int iErr = errno;
        if (iErr == EEXIST)
            continue;
        DIAG_LOG("Rename file error %s\n", strerror(iErr));
        return -iErr;
    }
}

/* ---------------------------------------------------------------- volume numbers */

int Vapra_VolumeOfPhysicalPath(const char *pszReal)
{
    if (!pszReal)
        return -1;
    std::string strPrefix = Deploy_GetString("volume_prefix");
    if (!strPrefix.empty()) {
        char szPrefix[PATH_MAX];
        if (realpath(strPrefix.c_str(), szPrefix))
            strPrefix = szPrefix;
    }
    std::string strReal = pszReal;
    int iVolume = -1;
    int iEnd = 0;
    if (strReal.compare(0, strPrefix.size(), strPrefix) == 0 &&
        sscanf(strReal.c_str() + strPrefix.size(), "/volume%d%n", &iVolume, &iEnd) == 1 && iVolume >= 0) {
        char c = strReal[strPrefix.size() + iEnd];
        if (c == '/' || c == '\0')
            return iVolume;
    }
    return -1;
}

int GetVolumeID(const char *pszPath)
{
    char szReal[PATH_MAX];
    if (!pszPath || !realpath(pszPath, szReal)) {
        DIAG_LOG("Get realpath error\n");
        return -1;
    }
    int iVolume = Vapra_VolumeOfPhysicalPath(szReal);
    if (iVolume < 0)
        DIAG_LOG("Get volume ID error\n");
    return iVolume;
}

/* ---------------------------------------------------------------- write-access probe */

int Check_Access_Right(const char *pszUser, const char *pszPath)
{
    if (!pszUser || !pszPath)
        return kErrInvalid;
    // Every value is one shell word whatever it holds; "--" keeps a path that begins with
    // "-" from being read as an option of touch.
    std::string strTool = Host_Shell_Quote(Deploy_GetString("setuidgid"));
    std::string strUser = Host_Shell_Quote(pszUser);
    std::string strPath = Host_Shell_Quote(pszPath);
    int iStatus = 0;
    int iRet = Host_Run_Command(&iStatus, "%s %s touch -- %s >/dev/null", strTool.c_str(), strUser.c_str(),
                                strPath.c_str());
    if (iRet != 0) {
        DIAG_LOG("Run command fail: %s %s touch -- %s >/dev/null\n", strTool.c_str(), strUser.c_str(),
                 strPath.c_str());
        return iRet;
    }
    if (iStatus != 0) {
        DIAG_LOG("touch return error\n");
        return -1;
    }
    return 0;
}

/* ---------------------------------------------------------------- crypto thread locks */

// OpenSSL 1.1.0 and later lock themselves: CRYPTO_num_locks() is 1 and the two callback
// setters are empty macros. The table and its log line are kept so start-up and shutdown look
// the same on every library version; with a current library the callbacks are never called.

namespace {
pthread_mutex_t *lockarray = nullptr;
int iCryptoLockCount = 0;
bool bCryptoLocksInit = false;
}  // namespace

unsigned long thread_id() { return (unsigned long)pthread_self(); }

void lock_callback(int mode, int type, const char *file, int line)
{
    if (!lockarray || type < 0 || type >= iCryptoLockCount)
        return;
    if (mode & 1)
        pthread_mutex_lock(&lockarray[type]);
    else
        pthread_mutex_unlock(&lockarray[type]);
}

void Init_Crypto_Locks()
{
    if (bCryptoLocksInit)
        return;
    int iCount = CRYPTO_num_locks();
    lockarray = (pthread_mutex_t *)OPENSSL_malloc(iCount * sizeof(pthread_mutex_t));
    if (!lockarray) {
        DIAG_LOG("CRYPTO lock table allocation failed\n");
        return;
    }
    iCryptoLockCount = iCount;
    DIAG_LOG("CRYPTO_num_locks %d\n", iCount);
    for (int i = 0; i < iCount; ++i)
        pthread_mutex_init(&lockarray[i], nullptr);
    CRYPTO_set_id_callback(thread_id);
    CRYPTO_set_locking_callback(lock_callback);
    bCryptoLocksInit = true;
}

void Kill_Crypto_Locks()
{
    if (!bCryptoLocksInit)
        return;
    CRYPTO_set_locking_callback(nullptr);
    for (int i = 0; i < iCryptoLockCount; ++i)
        pthread_mutex_destroy(&lockarray[i]);
    OPENSSL_free(lockarray);
    lockarray = nullptr;
    iCryptoLockCount = 0;
    bCryptoLocksInit = false;
}
