// The remote modification-time map: one small file per remote file under the map root,
// holding "<HASH> <seconds>" (no line end). It only refines remote times: every failure to
// read it falls back to the storage's time.
//
// An entry is named after a SHA-256 digest of the remote path, "<root>/<2 hex>/<64 hex>.mt",
// so every path has an entry name of the same short length, whatever its own length or
// characters. Entries of earlier versions, named "<root><path>-mtime.txt", are still read;
// recording a path again replaces its old entry with a new one, removing removes both.
//
// An empty root (the CGI's manager) means no map at all, so nothing is read, written or
// removed relative to the file-system root. Old-style names are only formed for remote names
// without "." or ".." components, so a name from the cloud cannot reach outside the map root.
#include "fs_util.h"
#include "vapra_errors.h"
#include "vapra_fsm.h"
#include "vapra_fsm_int.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

std::string VapraApiFSM::str_TimeMapPath;

// The entry file of pszID, or "" when the map is off or pszID is not a remote path.
static std::string TimeMap_EntryPath(const char *pszID)
{
    if (VapraApiFSM::str_TimeMapPath.empty() || !pszID || pszID[0] != '/')
        return std::string();
    unsigned char aDigest[EVP_MAX_MD_SIZE];
    unsigned int iLen = 0;
    if (EVP_Digest(pszID, strlen(pszID), aDigest, &iLen, EVP_sha256(), nullptr) != 1 || iLen == 0)
        return std::string();
    char szHex[2 * EVP_MAX_MD_SIZE + 1];
    for (unsigned int i = 0; i < iLen; ++i)
        snprintf(szHex + 2 * i, 3, "%02x", aDigest[i]);
    return VapraApiFSM::str_TimeMapPath + "/" + std::string(szHex, 2) + "/" + szHex + ".mt";
}

// The entry file an earlier version used for pszID, or "" when there can be none.
static std::string TimeMap_LegacyPath(const char *pszID)
{
    if (VapraApiFSM::str_TimeMapPath.empty() || !pszID || pszID[0] != '/' || !VapraFsm_IsSafeRemotePath(pszID))
        return std::string();
    return VapraApiFSM::str_TimeMapPath + pszID + "-mtime.txt";
}

// Reads "<HASH> <seconds>" from an entry file: 1 read, 0 no such file, -1 unreadable text.
static int TimeMap_Read(const std::string &strEntry, char (&szHash)[128], long long *ptStored)
{
    if (strEntry.empty())
        return 0;
    FILE *pf = fopen(strEntry.c_str(), "r");
    if (!pf)
        return 0;
    int iFields = fscanf(pf, "%127s %lld", szHash, ptStored);
    fclose(pf);
    return iFields == 2 ? 1 : -1;
}

// Unlinks one entry file and the map folders it leaves empty below the root, from the
// deepest up; pszRel is the entry's path relative to the root (beginning with "/"). 0, or -1
// when there was no such file.
static int TimeMap_Unlink(const std::string &strEntry, std::string strRel)
{
    if (strEntry.empty() || unlink(strEntry.c_str()) != 0)
        return -1;
    for (;;) {
        size_t iSlash = strRel.rfind('/');
        if (iSlash == std::string::npos || iSlash == 0)
            break;
        strRel.resize(iSlash);
        if (rmdir((VapraApiFSM::str_TimeMapPath + strRel).c_str()) != 0)
            break;
    }
    return 0;
}

int VapraApiFSM::SetRemoteModifyTime(const char *pszID, const char *pszNewHash, long long tLocalTime)
{
    if (!pszID || !pszNewHash) {
        DIAG_LOG("Get Null poniter\n");
        return kErrInvalid;
    }
    std::string strEntry = TimeMap_EntryPath(pszID);
    if (strEntry.empty()) {
        DIAG_LOG("No time map entry for %s\n", pszID);
        return kErrInvalid;
    }
    std::string strParent = Vapra_FolderOf(strEntry.c_str());
    // The map lies in the user's configuration folder: closed to others like the rest of it.
    std::string strFailed;
    int iRet = Vapra_MakeDirs(strParent.c_str(), 0700, &strFailed);
    if (iRet != 0) {
        if (!strFailed.empty())
            DIAG_LOG("mkdir %s error: %s\n", strFailed.c_str(), strerror(-iRet));
        return iRet;
    }

    // Written beside the entry and renamed over it, so a reader sees the old or the new
    // record, never a half-written one.
    std::string strRecord = std::string(pszNewHash) + " " + std::to_string(tLocalTime);
    iRet = Vapra_ReplaceFile(strEntry.c_str(), strRecord.data(), strRecord.size(), ReplaceMode::kPrivate);
    if (iRet != 0)
        return iRet;
    // An entry an earlier version wrote for the path would only shadow nothing from now on.
    TimeMap_Unlink(TimeMap_LegacyPath(pszID), std::string(pszID));
    return 0;
}

long long VapraApiFSM::GetRemoteModifyTime(const char *pszID, const char *pszNewHash, long long tFileTime)
{
    if (!pszID || !pszNewHash) {
        DIAG_LOG("Get Null poniter\n");
        return tFileTime;
    }
    char szHash[128] = {0};
    long long tStored = 0;
    int iRead = TimeMap_Read(TimeMap_EntryPath(pszID), szHash, &tStored);
    if (iRead == 0)
        iRead = TimeMap_Read(TimeMap_LegacyPath(pszID), szHash, &tStored);
    if (iRead == 0)
        return tFileTime;
    if (iRead < 0) {
        DIAG_LOG("fscanf error \n");
        return tFileTime;
    }
    if (strcmp(szHash, pszNewHash) != 0) {
        // The content changed in the cloud since the time was recorded.
        DIAG_LOG("Map time error %s %s\n", szHash, pszNewHash);
        RemoveRemoteModifyTime(pszID);
        return tFileTime;
    }
    DIAG_LOG("Time Map %s -> %lld\n", pszID, tStored);
    return tStored;
}

int VapraApiFSM::RemoveRemoteModifyTime(const char *pszID)
{
    DIAG_LOG("Remove RemoteModifyTime %s \n", pszID ? pszID : "(null)");
    std::string strEntry = TimeMap_EntryPath(pszID);
    int iNew = strEntry.empty() ? -1 : TimeMap_Unlink(strEntry, strEntry.substr(str_TimeMapPath.size()));
    int iOld = TimeMap_Unlink(TimeMap_LegacyPath(pszID), std::string(pszID ? pszID : ""));
    return iNew == 0 || iOld == 0 ? 0 : -1;
}
