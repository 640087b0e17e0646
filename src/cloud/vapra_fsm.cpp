// The cloud side's file-system manager: the request plumbing its transfers share, the
// temporary folder, folder objects, deletion and the lookups of single objects. Its other
// parts: the digest of a transfer (vapra_fsm_digest.cpp), downloads into the temporary folder
// (vapra_fsm_download.cpp), uploads after a quota check (vapra_fsm_upload.cpp).
//
// Every request has its easy handle (borrowed from the transport's pool, so connections are
// reused) and header list to itself; the session (tokens, credentials), the handle pool and
// the bandwidth limiters are the only shared state. A download's temporary file has a flat
// random name, made afresh (never an existing entry, never through a link) in the temporary
// folder, whose private folders are checked through descriptors before every download: it
// lies in a folder that other users share, and no name from the cloud chooses where it goes.
#include "vapra_fsm.h"
#include "large_object.h"
#include "vapra_errors.h"
#include "vapra_fsm_int.h"
#include "vapra_owners.h"

#include "host.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

using vaprafsm::CappedSink;
using vaprafsm::kCurlBuffer;
using vaprafsm::NoteStatus;

static const size_t kAnswerCap = 4095;  // answer bodies kept for the log

/* ---------------------------------------------------------------- request plumbing */

int StorageRequest_Init(LiveAPI *pApi, const char *pszPath, bool bUploadForm, bool bStallLimit,
                        StorageRequest &req)
{
    std::string strEndpoint;
    // A failure leaves the endpoint empty; the request then fails as a transfer error.
    pApi->GetCredentials(req.strToken, strEndpoint);

    char szEncoded[4096];
    Url_EscapePath(szEncoded, pszPath ? pszPath : "", sizeof(szEncoded));
    if (bUploadForm)
        req.strUrl = strEndpoint + "/default/" + (szEncoded[0] == '/' ? szEncoded + 1 : szEncoded);
    else
        req.strUrl = strEndpoint + "/default" + szEncoded;
    if (req.strUrl.size() > 4095)
        req.strUrl.resize(4095);

    req.apCurl = Vapra_PooledCurl();
    if (!req.apCurl) {
        DIAG_LOG("curl_easy_init failed\n");
        return -1;
    }
    req.apHeaders.reset(AppendHeader(nullptr, "X-Auth-Token: %s", req.strToken.c_str()));
    CURL *pCurl = req.apCurl.get();
    Vapra_CurlCommonOptions(pCurl, bStallLimit);
    curl_easy_setopt(pCurl, CURLOPT_URL, req.strUrl.c_str());
    // The object's name exactly: a "." or ".." component must never be resolved into the
    // name of another object.
    curl_easy_setopt(pCurl, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(pCurl, CURLOPT_NOSIGNAL, 1L);
    return 0;
}

void StorageRequest_SetGet(StorageRequest &req, curl_write_callback pfnHeader, curl_write_callback pfnBody,
                           void *pSink, curl_xferinfo_callback pfnProgress, void *pProgress)
{
    CURL *pCurl = req.apCurl.get();
    curl_easy_setopt(pCurl, CURLOPT_HTTPHEADER, req.apHeaders.get());
    curl_easy_setopt(pCurl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(pCurl, CURLOPT_HEADERFUNCTION, pfnHeader);
    curl_easy_setopt(pCurl, CURLOPT_HEADERDATA, pSink);
    curl_easy_setopt(pCurl, CURLOPT_WRITEFUNCTION, pfnBody);
    curl_easy_setopt(pCurl, CURLOPT_WRITEDATA, pSink);
    curl_easy_setopt(pCurl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(pCurl, CURLOPT_XFERINFOFUNCTION, pfnProgress);
    curl_easy_setopt(pCurl, CURLOPT_XFERINFODATA, pProgress);
    curl_easy_setopt(pCurl, CURLOPT_BUFFERSIZE, kCurlBuffer);
}

namespace vaprafsm {

size_t CappedSink(char *ptr, size_t size, size_t nmemb, void *pv) noexcept
{
    std::string *pStr = static_cast<std::string *>(pv);
    size_t iBytes = size * nmemb;
    if (pStr->size() < kAnswerCap)
        pStr->append(ptr, std::min(iBytes, kAnswerCap - pStr->size()));
    return iBytes;
}

void NoteStatus(LiveAPI *pApi, const StorageRequest &req, long lCode)
{
    if (lCode == 401)
        pApi->DropCredentials(req.strToken);
}

}  // namespace vaprafsm

namespace {

// Runs a request that must complete and answer: 0 with its status in *plCode (a 401 noted),
// or -1 after "<pszWhat> URL= ..." and curl's error, or "Get RESPONSE CODE Error".
int PerformForStatus(LiveAPI *pApi, StorageRequest &req, const char *pszWhat, long *plCode)
{
    CURLcode rc = curl_easy_perform(req.apCurl.get());
    if (rc != CURLE_OK) {
        DIAG_LOG("%s URL= %s\n", pszWhat, req.strUrl.c_str());
        DIAG_LOG("curl_easy_perform() failed: %s\n", curl_easy_strerror(rc));
        return -1;
    }
    *plCode = 0;
    if (curl_easy_getinfo(req.apCurl.get(), CURLINFO_RESPONSE_CODE, plCode) != CURLE_OK || *plCode == 0) {
        DIAG_LOG("Get RESPONSE CODE Error\n");
        return -1;
    }
    NoteStatus(pApi, req, *plCode);
    return 0;
}

}  // namespace

/* ---------------------------------------------------------------- construction, temp dir */

VapraApiFSM::VapraApiFSM(LiveAPI *pAPI, const char *pszTimePath) : pVapraApi(pAPI)
{
    str_TimeMapPath = pszTimePath ? pszTimePath : "";
}

VapraApiFSM::~VapraApiFSM() {}

int VapraApiFSM::SetTempDir(char *pszDir)
{
    if (!pszDir || !*pszDir)
        return kErrInvalid;
    // The shared folder above it belongs to the host; made here only where nobody made it.
    std::string strShared, strUser, strLeaf;
    if (Vapra_SplitTempDir(pszDir, strShared, strUser, strLeaf) != 0) {
        DIAG_LOG("Temp folder %s is not <shared>/<user>/<folder>\n", pszDir);
        return kErrTempDir;
    }
    if (access(strShared.c_str(), F_OK) != 0 && Vapra_MakeDirs(strShared.c_str()) != 0) {
        DIAG_LOG("Create temp folder %s error\n", strShared.c_str());
        return -1;
    }
    int iFd = -1;
    int iRet = Vapra_OpenTempDir(pszDir, true, &iFd);
    UniqueFd dir(iFd);
    if (iRet != 0) {
        DIAG_LOG("Temp folder %s refused: %s\n", pszDir, strerror(-iRet));
        return kErrTempDir;
    }
    // Leftovers of earlier runs go; names beginning with "." are left alone.
    std::vector<std::string> listNames;
    if (DIR *pDir = fdopendir(dup(dir.Get()))) {
        while (struct dirent *pEnt = readdir(pDir)) {
            if (pEnt->d_name[0] != '.')
                listNames.emplace_back(pEnt->d_name);
        }
        closedir(pDir);
    }
    for (const std::string &strName : listNames) {
        if (Vapra_RemoveTreeAt(dir.Get(), strName.c_str()) != 0) {
            DIAG_LOG("Remove %s/%s error: %s\n", pszDir, strName.c_str(), strerror(errno));
            iRet = -1;
        }
    }
    if (iRet != 0)
        return iRet;
    if (faccessat(dir.Get(), ".", R_OK | W_OK | X_OK, 0) != 0) {
        int iErr = errno;
        DIAG_LOG("access error %s\n", strerror(iErr));
        return -iErr;
    }
    strTempPath = pszDir;
    while (strTempPath.size() > 1 && strTempPath.back() == '/')
        strTempPath.pop_back();
    return 0;
}

int VapraFsm_CreateTempFile(const std::string &strTempDir, UniqueFd &fd, std::string &strPath)
{
    fd.Reset();
    strPath.clear();
    int iDirFd = -1;
    int iRet = Vapra_OpenTempDir(strTempDir.c_str(), true, &iDirFd);
    UniqueFd dir(iDirFd);
    if (iRet != 0) {
        DIAG_LOG("Temp folder %s refused: %s\n", strTempDir.c_str(), strerror(-iRet));
        return kErrTempDir;
    }
    for (int i = 0; i < 16; ++i) {
        std::string strName = "dl." + Vapra_RandomHex(16);
        int iFd = openat(dir.Get(), strName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (iFd >= 0) {
            fd.Reset(iFd);
            strPath = strTempDir + "/" + strName;
            return 0;
        }
        if (errno != EEXIST)
            return errno ? -errno : -1;
    }
    return -EEXIST;
}

int VapraApiFSM::CleanTempFile(const char *pszFilePath)
{
    if (!pszFilePath || unlink(pszFilePath) != 0)
        return -1;
    return 0;
}

/* ---------------------------------------------------------------- folder objects, delete */

int VapraApiFSM::Mkdir(const char *pszDestPath)
{
    if (!pszDestPath)
        return kErrInvalid;
    StorageRequest req;
    if (StorageRequest_Init(pVapraApi, pszDestPath, false, true, req) != 0)
        return -1;
    CURL *pCurl = req.apCurl.get();
    curl_slist *pHeaders = req.apHeaders.release();
    pHeaders = AppendHeader(pHeaders, "Content-Length: 0");
    pHeaders = AppendHeader(pHeaders, "Content-Type: application/directory");
    req.apHeaders.reset(pHeaders);
    curl_easy_setopt(pCurl, CURLOPT_HTTPHEADER, pHeaders);
    curl_easy_setopt(pCurl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(pCurl, CURLOPT_INFILESIZE_LARGE, (curl_off_t)0);
    curl_easy_setopt(pCurl, CURLOPT_WRITEFUNCTION, CappedSink);
    curl_easy_setopt(pCurl, CURLOPT_WRITEDATA, &req.strAnswer);

    long lCode = 0;
    if (PerformForStatus(pVapraApi, req, "Mkdir", &lCode) != 0)
        return -1;
    // The storage answers 201 also when the folder object already exists; 409 is the other
    // way a store says so.
    if ((lCode >= 200 && lCode < 300) || lCode == 409)
        return 0;
    DIAG_LOG("return %ld\n", lCode);
    DIAG_LOG("Mkdir fail \n");
    return (int)-lCode;
}

int VapraApiFSM::Remove(const char *pszPath)
{
    if (!pszPath)
        return kErrInvalid;
    RemoveRemoteModifyTime(pszPath);
    int iLarge = 0;
    if (LargeObject_Remove(pVapraApi, pszPath, &iLarge))
        return iLarge;  // a manifest, deleted with its segments

    StorageRequest req;
    if (StorageRequest_Init(pVapraApi, pszPath, false, true, req) != 0)
        return -1;
    CURL *pCurl = req.apCurl.get();
    curl_easy_setopt(pCurl, CURLOPT_HTTPHEADER, req.apHeaders.get());
    curl_easy_setopt(pCurl, CURLOPT_CUSTOMREQUEST, "DELETE");
    curl_easy_setopt(pCurl, CURLOPT_HEADERFUNCTION, CappedSink);
    curl_easy_setopt(pCurl, CURLOPT_HEADERDATA, &req.strAnswer);
    curl_easy_setopt(pCurl, CURLOPT_WRITEFUNCTION, CappedSink);
    curl_easy_setopt(pCurl, CURLOPT_WRITEDATA, &req.strAnswer);

    long lCode = 0;
    int iRet = PerformForStatus(pVapraApi, req, "Delete", &lCode);
    if (!req.strAnswer.empty())
        DIAG_LOG("Delete answer:\n%s\n", req.strAnswer.c_str());
    if (iRet != 0)
        return -1;
    if ((lCode >= 200 && lCode < 300) || lCode == 404)
        return 0;  // an object that is already gone counts as removed
    DIAG_LOG("return %ld\n", lCode);
    DIAG_LOG("Delete fail \n");
    return (int)-lCode;
}

/* ---------------------------------------------------------------- lookups */

int VapraApiFSM::Head(const char *pszPath, std::string *pstrEtag)
{
    if (!pszPath || !pstrEtag)
        return kErrInvalid;
    pstrEtag->clear();
    StorageRequest req;
    if (StorageRequest_Init(pVapraApi, pszPath, false, true, req) != 0)
        return -1;
    CURL *pCurl = req.apCurl.get();
    curl_easy_setopt(pCurl, CURLOPT_HTTPHEADER, req.apHeaders.get());
    curl_easy_setopt(pCurl, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(pCurl, CURLOPT_HEADERFUNCTION, CappedSink);
    curl_easy_setopt(pCurl, CURLOPT_HEADERDATA, &req.strAnswer);
    long lCode = 0;
    if (PerformForStatus(pVapraApi, req, "Head", &lCode) != 0)
        return -1;
    if (lCode == 404)
        return kErrNoFile;
    if (lCode < 200 || lCode >= 300) {
        DIAG_LOG("Head %s: status %ld\n", pszPath, lCode);
        return (int)-lCode;
    }
    // The content's digest: for a large object the MD5 in its metadata, not its ETag.
    *pstrEtag = LargeObject_HeadDigest(req.strAnswer);
    return 0;
}

int VapraApiFSM::ResolveDigest(VapraApiFile *pEntry) { return LargeObject_ResolveEntry(pVapraApi, pEntry); }

int VapraApiFSM::SweepStraySegments(time_t tNow) { return LargeObject_SweepStrays(pVapraApi, tNow); }
