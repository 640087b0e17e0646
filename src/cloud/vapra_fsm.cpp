// The cloud side's file-system manager: folder objects, deletion, downloads into the
// temporary folder (space reserved first, up to six resumed attempts, MD5 checked against the
// listing, times set from the time map) and uploads after a quota check.
//
// Every request has its easy handle (borrowed from the transport's pool, so connections are
// reused) and header list to itself; the session (tokens, credentials), the handle pool and
// the bandwidth limiters are the only shared state. A download's temporary file has a flat
// random name, made afresh (never an existing entry, never through a link) in the temporary
// folder, whose private folders are checked through descriptors before every download: it
// lies in a folder that other users share, and no name from the cloud chooses where it goes.
#include "vapra_fsm.h"
#include "vapra_errors.h"
#include "vapra_fsm_int.h"
#include "vapra_owners.h"
#include "large_object.h"

#include "host.h"
#include "ranged_get.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <ctype.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <json-c/json.h>
#include <openssl/evp.h>

static const int kDownloadAttempts = 6;
static const size_t kAnswerCap = 4095;         // answer bodies kept for the log
static const size_t kFileBuffer = 1 << 20;     // stdio buffer of the download file
static const long kCurlBuffer = 128 * 1024;    // receive / send buffer of transfers

/* ---------------------------------------------------------------- FileTransData */

// Chunks waiting to be digested, and the thread that digests them in arrival order. The
// receiving thread only copies a chunk in (bounded: it waits while kPipeCap bytes queue), so
// the digest runs beside the network instead of between its reads.
struct FileTransData::HashPipe {
    static const size_t kPipeCap = 32 << 20;

    std::mutex mtx;
    std::condition_variable cvData;   // a chunk arrived, or the end
    std::condition_variable cvSpace;  // a chunk was taken
    std::deque<std::string> queue;
    std::vector<std::string> spare;  // digested chunks kept for reuse (no allocation per chunk)
    size_t iQueued = 0;
    bool bEnd = false;
    bool bFailed = false;
    std::thread worker;

    void Run(EVP_MD_CTX *pCtx)
    {
        std::unique_lock<std::mutex> lock(mtx);
        for (;;) {
            cvData.wait(lock, [this] { return bEnd || !queue.empty(); });
            if (queue.empty())
                return;  // bEnd and drained
            std::string strChunk = std::move(queue.front());
            queue.pop_front();
            iQueued -= strChunk.size();
            cvSpace.notify_one();
            lock.unlock();
            bool bOk = EVP_DigestUpdate(pCtx, strChunk.data(), strChunk.size()) == 1;
            lock.lock();
            if (!bOk)
                bFailed = true;
            if (spare.size() < 8)
                spare.push_back(std::move(strChunk));
        }
    }
    // Waits until every queued chunk is digested and the thread has ended.
    bool Finish()
    {
        {
            std::lock_guard<std::mutex> lock(mtx);
            bEnd = true;
        }
        cvData.notify_one();
        if (worker.joinable())
            worker.join();
        return !bFailed;
    }
};

FileTransData::FileTransData()
    : pFile(nullptr), st_CTX(EVP_MD_CTX_new()), pProgress(nullptr), pPipe(nullptr), llInline(0)
{
    if (!st_CTX || EVP_DigestInit_ex(st_CTX, EVP_md5(), nullptr) != 1)
        DIAG_LOG("SHA1_Init fail\n");
}

FileTransData::~FileTransData()
{
    if (pPipe) {
        pPipe->Finish();
        delete pPipe;
    }
    EVP_MD_CTX_free(st_CTX);
}

int FileTransData::Sha1_Update(const char *pszBuf, int leng)
{
    if (!st_CTX || leng < 0) {
        DIAG_LOG("Sha1_Update fail\n");
        return -1;
    }
    if (!pPipe && llInline + leng <= kInlineDigest) {
        // Small downloads are digested inline: a thread of their own would cost more than
        // the digest of a few megabytes.
        llInline += leng;
        if (EVP_DigestUpdate(st_CTX, pszBuf, (size_t)leng) != 1) {
            DIAG_LOG("Sha1_Update fail\n");
            return -1;
        }
        return 0;
    }
    if (!pPipe) {
        // A large download: the helper thread takes over; without it, digest inline.
        try {
            std::unique_ptr<HashPipe> apPipe(new HashPipe());
            HashPipe *p = apPipe.get();
            EVP_MD_CTX *pCtx = st_CTX;
            apPipe->worker = std::thread([p, pCtx] { p->Run(pCtx); });
            pPipe = apPipe.release();
        } catch (...) {
            if (EVP_DigestUpdate(st_CTX, pszBuf, (size_t)leng) != 1) {
                DIAG_LOG("Sha1_Update fail\n");
                return -1;
            }
            return 0;
        }
    }
    try {
        std::unique_lock<std::mutex> lock(pPipe->mtx);
        pPipe->cvSpace.wait(lock, [this] { return pPipe->iQueued < HashPipe::kPipeCap; });
        std::string strChunk;
        if (!pPipe->spare.empty()) {
            strChunk = std::move(pPipe->spare.back());
            pPipe->spare.pop_back();
        }
        lock.unlock();
        strChunk.assign(pszBuf, (size_t)leng);
        lock.lock();
        pPipe->iQueued += strChunk.size();
        pPipe->queue.push_back(std::move(strChunk));
        lock.unlock();
        pPipe->cvData.notify_one();
    } catch (...) {
        std::lock_guard<std::mutex> lock(pPipe->mtx);
        pPipe->bFailed = true;  // the digest is incomplete; Get_Sha1 reports it
        DIAG_LOG("Sha1_Update fail\n");
        return -1;
    }
    return 0;
}

int FileTransData::Restart()
{
    bool bOk = true;
    if (pPipe) {
        bOk = pPipe->Finish();
        delete pPipe;
        pPipe = nullptr;
    }
    llInline = 0;
    if (!bOk || !st_CTX || EVP_DigestInit_ex(st_CTX, EVP_md5(), nullptr) != 1) {
        DIAG_LOG("SHA1_Init fail\n");
        return -1;
    }
    return 0;
}

int FileTransData::Get_Sha1(char *pszSha1, size_t iLeng)
{
    if (!pszSha1 || iLeng < 33)
        return kErrInvalid;
    bool bOk = true;
    if (pPipe) {
        bOk = pPipe->Finish();
        delete pPipe;
        pPipe = nullptr;
    }
    unsigned char aDigest[EVP_MAX_MD_SIZE];
    unsigned int iDigestLen = 0;
    if (!bOk || !st_CTX || EVP_DigestFinal_ex(st_CTX, aDigest, &iDigestLen) != 1 || iDigestLen != 16) {
        DIAG_LOG("Sha1_Final fail\n");
        return -1;
    }
    for (unsigned int i = 0; i < iDigestLen; ++i)
        snprintf(pszSha1 + i * 2, 3, "%02X", aDigest[i]);
    return 0;
}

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

namespace {

// Keeps the first kAnswerCap bytes of an answer (headers or body) for the log.
size_t CappedSink(char *ptr, size_t size, size_t nmemb, void *pv) noexcept
{
    std::string *pStr = static_cast<std::string *>(pv);
    size_t iBytes = size * nmemb;
    if (pStr->size() < kAnswerCap)
        pStr->append(ptr, std::min(iBytes, kAnswerCap - pStr->size()));
    return iBytes;
}

// libcurl's progress interface in the form the shared progress callback takes.
int XferInfo(void *pv, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) noexcept
{
    return DownloadProgressCallback(pv, (double)dltotal, (double)dlnow, (double)ultotal, (double)ulnow);
}

// Progress of a download. The write callback counts the bytes and Get sets the total from
// the listing, because libcurl reports late while the limiter holds its read loop; curl's
// figures only ever raise them. More than 64 calls without a new byte abort the transfer.
int DownloadXferInfo(void *pv, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) noexcept
{
    ProgressStatus *pPS = static_cast<ProgressStatus *>(pv);
    if (!pPS)
        return 0;
    if (dltotal > pPS->iTotal)
        pPS->iTotal = (int64_t)dltotal;
    int iRet = 0;
    if (dlnow > pPS->iCurrent) {
        pPS->iCurrent = (int64_t)dlnow;
        pPS->iNoProgressCount = 0;
    } else if (++pPS->iNoProgressCount > 64) {  // the write callback resets it per chunk
        DIAG_LOG("No Progress Timeout\n");
        iRet = 1;
    }
    pPS->UpdateBandwidth();
    return iRet;
}

// A 401 means the cached storage token is no longer accepted: forget it so the next
// request fetches fresh credentials.
void NoteStatus(LiveAPI *pApi, const StorageRequest &req, long lCode)
{
    if (lCode == 401)
        pApi->DropCredentials(req.strToken);
}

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

/* ---------------------------------------------------------------- download */

long VapraFsm_StatusOfHeader(const char *pszLine, size_t iBytes)
{
    if (iBytes <= 5 || strncmp(pszLine, "HTTP/", 5) != 0)
        return -1;
    // The line is not terminated: the code is read within it, three digits or none.
    const char *pEnd = pszLine + iBytes;
    const char *p = static_cast<const char *>(memchr(pszLine, ' ', iBytes));
    if (!p)
        return 0;
    long lCode = 0;
    int iDigits = 0;
    for (++p; p < pEnd && *p >= '0' && *p <= '9'; ++p)
        if (++iDigits <= 3)
            lCode = lCode * 10 + (*p - '0');
    return iDigits == 3 ? lCode : 0;
}

namespace {

// What DownloadViaHttp needs besides the sink: whether the current answer's body is the
// object's content. Error bodies (404, 416, 503 ...) must never reach the file or digest.
struct DownloadSink {
    FileTransData *pData;
    bool bContent;
};

size_t DownloadHeader(char *ptr, size_t size, size_t nmemb, void *pv) noexcept
{
    DownloadSink *pSink = static_cast<DownloadSink *>(pv);
    size_t iBytes = size * nmemb;
    // A status line starts every answer (also each one of a redirect chain).
    long lCode = VapraFsm_StatusOfHeader(ptr, iBytes);
    if (lCode >= 0)
        pSink->bContent = (lCode == 200 || lCode == 206);
    return iBytes;
}

size_t DownloadBody(char *data, size_t size, size_t nmemb, void *pv) noexcept
{
    DownloadSink *pSink = static_cast<DownloadSink *>(pv);
    if (!pSink->bContent)
        return size * nmemb;
    return VapraApiFSM::Download_Callback(data, size, nmemb, pSink->pData);
}

}  // namespace

size_t VapraApiFSM::Download_Callback(void *data, size_t size, size_t nmemb, void *stream)
{
    FileTransData *pData = static_cast<FileTransData *>(stream);
    size_t iRet = LiveAPI::Download_write_callback(data, size, nmemb, pData->pFile);
    // Only what reached the file is digested, so a resumed attempt continues a digest that
    // matches the file's content exactly.
    if (iRet != VAPRA_CURL_ABORT && iRet > 0) {
        pData->Sha1_Update(static_cast<const char *>(data), (int)iRet);
        // libcurl calls the progress function only between its read loops (up to 100 buffers
        // each), which the download limiter stretches to minutes: count the bytes here so the
        // status row moves and the stall counter sees them.
        if (pData->pProgress) {
            pData->pProgress->iCurrent += (int64_t)iRet;
            pData->pProgress->iNoProgressCount = 0;
        }
    }
    return iRet;
}

int VapraApiFSM::DownloadViaHttp(FileTransData *pFileData, long *piHttpResCode, const char *pszURL)
{
    return DownloadViaHttp(pFileData, piHttpResCode, pszURL, nullptr);
}

int VapraApiFSM::DownloadViaHttp(FileTransData *pFileData, long *piHttpResCode, const char *pszURL,
                                 const char *pszHeader)
{
    *piHttpResCode = 0;
    off_t llPos = ftello(pFileData->pFile);
    if (llPos < 0)
        llPos = 0;
    DIAG_LOG("Download url: %s\n", pszURL);
    DIAG_LOG("Set Resume From %lldbyte\n", (long long)llPos);
    pFileData->pProgress->iResumeFrom = llPos;
    pFileData->pProgress->iCurrent = 0;  // bytes of this attempt (the write callback counts)
    pFileData->pProgress->iNoProgressCount = 0;

    StorageRequest req;
    if (StorageRequest_Init(pVapraApi, pszURL, false, false, req) != 0)
        return -1;
    if (pszHeader)
        req.apHeaders.reset(AppendHeader(req.apHeaders.release(), "%s", pszHeader));
    DownloadSink sink = {pFileData, false};
    CURL *pCurl = req.apCurl.get();
    StorageRequest_SetGet(req, DownloadHeader, DownloadBody, &sink, DownloadXferInfo, pFileData->pProgress);
    curl_easy_setopt(pCurl, CURLOPT_RESUME_FROM_LARGE, (curl_off_t)llPos);

    CURLcode rc = curl_easy_perform(pCurl);
    long lCode = 0;
    if (curl_easy_getinfo(pCurl, CURLINFO_RESPONSE_CODE, &lCode) != CURLE_OK) {
        DIAG_LOG("Get RESPONSE CODE Error\n");
        return -1;
    }
    *piHttpResCode = lCode;
    NoteStatus(pVapraApi, req, lCode);
    if (rc == CURLE_OK) {
        curl_off_t llSpeed = 0;
        curl_easy_getinfo(pCurl, CURLINFO_SPEED_DOWNLOAD_T, &llSpeed);
        DIAG_LOG("Download speed %.3lf bytes/second\n", (double)llSpeed);
        return 0;
    }
    DIAG_LOG("curl_easy_perform failed: %s\n", curl_easy_strerror(rc));
    DIAG_LOG("Download Fail at %lld\n", (long long)ftello(pFileData->pFile));
    return -1;
}

// Reserves iSize bytes for the file so that a full disk shows before any byte is fetched.
// fallocate allocates without writing; file systems without it get zeros written instead.
static int ReserveSpace(int fd, long long iSize)
{
    if (iSize <= 0)
        return 0;
    if (fallocate(fd, 0, 0, (off_t)iSize) == 0)
        return 0;
    if (errno != EOPNOTSUPP && errno != ENOSYS)
        return errno ? -errno : -1;
    static const char aZeros[4096] = {0};
    long long iLeft = iSize;
    while (iLeft > 0) {
        size_t iChunk = iLeft < (long long)sizeof(aZeros) ? (size_t)iLeft : sizeof(aZeros);
        ssize_t iWritten = write(fd, aZeros, iChunk);
        if (iWritten < 0) {
            if (errno == EINTR)
                continue;
            return errno ? -errno : -1;
        }
        iLeft -= iWritten;
    }
    return lseek(fd, 0, SEEK_SET) == 0 ? 0 : -errno;
}

// A large object comes in parallel ranges: "download_streams" parts at once (deployment
// setting, default 4), parts of "download_part_mib" MiB (default 16), for objects of at least
// two parts. False (nothing done) for other objects; else true with the outcome in *piRet,
// the last status in *plCode and the content's MD5 in szDigest.
static bool DownloadInRanges(LiveAPI *pApi, VapraApiFile *pFileInfo, int fd, ProgressStatus *pProgress,
                             const char *pszHeader, char szDigest[41], int *piRet, long *plCode)
{
    const long long llPart = Deploy_GetInt("download_part_mib", 16) << 20;
    const int iStreams = (int)Deploy_GetInt("download_streams", 4);
    const long long llSize = pFileInfo->getSize();
    if (iStreams < 2 || llPart <= 0 || llSize < 2 * llPart)
        return false;
    RangedGet job;
    job.pApi = pApi;
    job.strObject = pFileInfo->szPath;
    job.llSourceSize = llSize;
    job.vecParts = RangedGet_Plan(llSize, llPart);
    job.iStreams = iStreams;
    job.fd = fd;
    job.pProgress = pProgress;
    job.pLimiter = &LiveAPI::downloadBL;
    if (pszHeader)
        job.vecHeaders.push_back(pszHeader);
    DIAG_LOG("Download %s in %zu ranges, %d at once\n", pFileInfo->szPath, job.vecParts.size(), iStreams);
    *piRet = RangedGet_Run(job, szDigest, plCode);
    return true;
}

int VapraApiFSM::Get(const char *pszFileID, ProgressStatus *pPercent, char **ppszPath)
{
    return Get(pszFileID, pPercent, ppszPath, nullptr);
}

int VapraApiFSM::Get(const char *pszFileID, ProgressStatus *pPercent, char **ppszPath, VapraApiFile *pFileInfo)
{
    if (!ppszPath)
        return kErrInvalid;
    *ppszPath = nullptr;
    if (!pszFileID)
        return kErrInvalid;

    std::unique_ptr<VapraApiFile> apLooked;
    if (!pFileInfo) {
        int iRet = GetFileInfo(pszFileID, apLooked);
        if (iRet != 0) {
            DIAG_LOG("GetFileInfo error\n");
            return iRet;
        }
        pFileInfo = apLooked.get();
    }
    return GetEntry(pFileInfo, pPercent, ppszPath, false);
}

int VapraApiFSM::GetIfSame(VapraApiFile *pListed, ProgressStatus *pPercent, char **ppszPath)
{
    if (!ppszPath)
        return kErrInvalid;
    *ppszPath = nullptr;
    if (!pListed || !pListed->getSha1() || !*pListed->getSha1())
        return kErrInvalid;
    return GetEntry(pListed, pPercent, ppszPath, true);
}

int VapraApiFSM::GetEntry(VapraApiFile *pFileInfo, ProgressStatus *pPercent, char **ppszPath, bool bIfSame)
{
    FileTransData data;
    if (strTempPath.empty()) {
        DIAG_LOG("No temporary folder for %s\n", pFileInfo->szPath);
        return -1;
    }
    if (!VapraFsm_IsSafeRemotePath(pFileInfo->szPath) || pFileInfo->szID[0] == '\0') {
        DIAG_LOG("Refusing remote name %s\n", pFileInfo->szPath);
        return kErrInvalid;
    }

    std::string strTemp;
    UniqueFd tempFd;
    int iMade = VapraFsm_CreateTempFile(strTempPath, tempFd, strTemp);
    if (iMade != 0) {
        DIAG_LOG("Open file in %s error: %s\n", strTempPath.c_str(), strerror(-iMade));
        return iMade;
    }
    FILE *pf = fdopen(tempFd.Get(), "wb");  // the descriptor reads too: the ranged digest
    if (!pf) {
        int iErr = errno;
        DIAG_LOG("Open file %s error: %s\n", strTemp.c_str(), strerror(iErr));
        unlink(strTemp.c_str());
        return -iErr;
    }
    tempFd.Release();  // the stream owns it now
    setvbuf(pf, nullptr, _IOFBF, kFileBuffer);
    long long iSize = pFileInfo->getSize();
    int iRet = ReserveSpace(fileno(pf), iSize);
    if (iRet != 0) {
        // Nothing is kept: a partly reserved file would only take more of a full disk.
        DIAG_LOG("Locat File error\n");
        fclose(pf);
        unlink(strTemp.c_str());
        return iRet;
    }

    ProgressStatus localProgress;
    data.pFile = pf;
    data.pProgress = pPercent ? pPercent : &localProgress;
    data.pProgress->Reset();
    DIAG_LOG("Download Start\n");

    long lCode = 0;
    iRet = -1;
    char szDigest[41] = {0};
    // Every request (each range, each resumed attempt) carries the listed hash: the storage
    // answers 412 instead of bytes of any other version.
    std::string strIfMatch;
    if (bIfSame) {
        // The storage compares ETags as it sends them: lower-case hex.
        strIfMatch = "If-Match: ";
        for (const char *p = pFileInfo->getSha1(); *p; ++p)
            strIfMatch.push_back((char)tolower((unsigned char)*p));
    }
    const char *pszIfMatch = bIfSame ? strIfMatch.c_str() : nullptr;
    const bool bRanged =
        DownloadInRanges(pVapraApi, pFileInfo, fileno(pf), data.pProgress, pszIfMatch, szDigest, &iRet, &lCode);
    for (int iAttempt = 0; !bRanged && iAttempt < kDownloadAttempts; ++iAttempt) {
        DIAG_LOG("Download %s\n", pFileInfo->szPath);
        off_t llAt = ftello(pf);
        data.pProgress->iTotal = iSize - (llAt > 0 ? (long long)llAt : 0);  // bytes this attempt wants
        iRet = DownloadViaHttp(&data, &lCode, pFileInfo->szPath, pszIfMatch);
        if (ferror(pf)) {
            DIAG_LOG("Download fp Error %s\n", strerror(errno));
            iRet = errno ? -errno : -1;
            break;
        }
        // A resume that starts at the end (the last attempt had every byte) is answered
        // with 416: the content is complete, the digest decides.
        if (lCode == 416 && ftello(pf) == (off_t)iSize) {
            iRet = 0;
            lCode = 206;
            break;
        }
        if (iRet == 0)
            break;
        if (lCode != 200 && lCode != 206)
            break;
    }
    off_t llEnd = bRanged ? (off_t)iSize : ftello(pf);
    if (fclose(pf) != 0 && iRet == 0) {
        DIAG_LOG("Close %s error: %s\n", strTemp.c_str(), strerror(errno));
        iRet = errno ? -errno : -1;
    }
    if (iRet == 0 && (lCode == 200 || lCode == 206) && llEnd != (off_t)iSize) {
        DIAG_LOG("Downloaded %lld bytes of %lld\n", (long long)llEnd, iSize);
        iRet = -1;
    }
    if (bIfSame && lCode == 412) {
        unlink(strTemp.c_str());
        DIAG_LOG("%s changed in the cloud since it was listed\n", pFileInfo->szPath);
        return kErrPrecondition;
    }
    if (iRet != 0 || (lCode != 200 && lCode != 206)) {
        unlink(strTemp.c_str());
        DIAG_LOG("Download Error.\n");
        DIAG_LOG("Http Response Code %ld.\n", lCode);
        DIAG_LOG("Error Code %d.\n", iRet);
        return iRet != 0 ? iRet : -1;
    }

    DIAG_LOG("Download finish\n");
    const char *pszListed = pFileInfo->getSha1() ? pFileInfo->getSha1() : "";
    if ((!bRanged && data.Get_Sha1(szDigest, sizeof(szDigest)) != 0) ||
        strncmp(pszListed, szDigest, strlen(pszListed)) != 0) {
        DIAG_LOG("Sha1 %s %s not match\n", pszListed, szDigest);
        unlink(strTemp.c_str());
        return -1;
    }

    struct timeval atv[2];
    atv[0].tv_sec = (time_t)pFileInfo->tCTime;
    atv[0].tv_usec = 0;
    atv[1].tv_sec = (time_t)pFileInfo->getTime();
    atv[1].tv_usec = 0;
    if (utimes(strTemp.c_str(), atv) != 0) {
        int iErr = errno;
        DIAG_LOG("Set utime error. %s\n", strerror(iErr));
        DIAG_LOG("Path %s\n", strTemp.c_str());
        return iErr ? -iErr : -1;
    }
    *ppszPath = strdup(strTemp.c_str());
    if (!*ppszPath) {
        unlink(strTemp.c_str());
        return kErrNoMemory;
    }
    return 0;
}

/* ---------------------------------------------------------------- upload */

int VapraApiFSM::GetRemainingSpace(long &iValue)
{
    json_object *pDoc = nullptr;
    int iRet = pVapraApi->GetAvailableSize(&pDoc);
    JsonPtr apDoc(pDoc);
    if (iRet < 0) {
        DIAG_LOG("GetAvailableSize fail\n");
        return iRet;
    }
    if (!pDoc) {
        DIAG_LOG("GetAvailableSize fail\n");
        return -1;
    }
    json_object *jQuota = nullptr;
    json_object *jUsed = nullptr;
    if (!json_object_object_get_ex(pDoc, "quota", &jQuota) || !json_object_is_type(jQuota, json_type_int)) {
        DIAG_LOG("quota not found\n");
        DIAG_LOG("%s\n", json_object_to_json_string(pDoc));
        return -1;
    }
    if (!json_object_object_get_ex(pDoc, "used", &jUsed) || !json_object_is_type(jUsed, json_type_int)) {
        DIAG_LOG("used not found\n");
        DIAG_LOG("%s\n", json_object_to_json_string(pDoc));
        return -1;
    }
    iValue = (long)(json_object_get_int64(jQuota) - json_object_get_int64(jUsed));
    return 0;
}

int VapraApiFSM::ResolveDigest(VapraApiFile *pEntry)
{
    return LargeObject_ResolveEntry(pVapraApi, pEntry);
}

int VapraApiFSM::SweepStraySegments(time_t tNow)
{
    return LargeObject_SweepStrays(pVapraApi, tNow);
}

int VapraApiFSM::Put(const char *pszSource, const char *pszDestPath, ProgressStatus *pPercent)
{
    return PutChecked(pszSource, pszDestPath, pPercent, UploadCondition(), nullptr);
}

int VapraApiFSM::ReserveUploadSpace(long long llSize)
{
    {
        std::lock_guard<std::mutex> guard(mutexSpace);
        auto tNow = std::chrono::steady_clock::now();
        if (bSpaceKnown && tNow - tSpaceAt < std::chrono::milliseconds(Vapra_ScaledMs(kSpaceCacheMs)) &&
            llSpaceLeft >= llSize) {
            llSpaceLeft -= llSize;
            return 0;
        }
    }
    // One request per upload would double the requests of small files; a fresh figure is
    // fetched when the last one is old or does not cover this upload, so -28 always rests
    // on what the account says now.
    long lRemaining = 0;
    int iRet = GetRemainingSpace(lRemaining);
    if (iRet < 0) {
        DIAG_LOG("GetRemainingSpace error \n");
        return iRet;
    }
    std::lock_guard<std::mutex> guard(mutexSpace);
    bSpaceKnown = true;
    tSpaceAt = std::chrono::steady_clock::now();
    llSpaceLeft = lRemaining;
    if (llSpaceLeft < llSize) {
        DIAG_LOG("RemainingSpace is Too small %ld %lld\n", lRemaining, llSize);
        return kErrNoSpace;
    }
    llSpaceLeft -= llSize;
    return 0;
}

namespace {

// The source of one upload: the file, limited by the upload limiter, and the digest of every
// byte handed to libcurl, in order.
struct UploadSource {
    FILE *pf;
    FileTransData *pDigest;
    bool bDigestOk;
};

size_t UploadRead(char *data, size_t size, size_t nmemb, void *pv) noexcept
{
    UploadSource *pSrc = static_cast<UploadSource *>(pv);
    size_t iRet = LiveAPI::Upload_read_callback(data, size, nmemb, pSrc->pf);
    if (iRet != CURL_READFUNC_ABORT && iRet > 0 && pSrc->pDigest &&
        pSrc->pDigest->Sha1_Update(data, (int)iRet) != 0)
        pSrc->bDigestOk = false;
    return iRet;
}

// Rewinds an upload's source when libcurl sends the body again (a kept connection that the
// server had closed is replaced by a new one). The digest taken while reading starts over
// with it, so it can only go back to the start.
int UploadSeek(void *pv, curl_off_t llOffset, int iOrigin) noexcept
{
    UploadSource *pSrc = static_cast<UploadSource *>(pv);
    if (pSrc->pDigest && (llOffset != 0 || iOrigin != SEEK_SET))
        return CURL_SEEKFUNC_CANTSEEK;
    if (fseeko(pSrc->pf, (off_t)llOffset, iOrigin) != 0)
        return CURL_SEEKFUNC_CANTSEEK;
    if (pSrc->pDigest && pSrc->pDigest->Restart() != 0)
        pSrc->bDigestOk = false;
    return CURL_SEEKFUNC_OK;
}

// The ETag of an answer, as upper-case hex without quotes; other headers pass.
size_t EtagHeader(char *ptr, size_t size, size_t nmemb, void *pv) noexcept
{
    std::string *pEtag = static_cast<std::string *>(pv);
    size_t iBytes = size * nmemb;
    if (iBytes > 5 && strncasecmp(ptr, "etag:", 5) == 0) {
        pEtag->clear();
        for (size_t i = 5; i < iBytes && pEtag->size() < 64; ++i) {
            char c = ptr[i];
            if (c == '"' || c == ' ' || c == '\t' || c == '\r' || c == '\n')
                continue;
            pEtag->push_back((char)toupper((unsigned char)c));
        }
    }
    return iBytes;
}

}  // namespace

int VapraApiFSM::UploadFile(FILE *pf, const char *pszPath, json_object **ppJsonResponse, ProgressStatus *pPercent)
{
    if (ppJsonResponse)
        *ppJsonResponse = nullptr;
    return PutStream(pf, pszPath, pPercent, nullptr, nullptr, nullptr, nullptr, nullptr);
}

int VapraApiFSM::PutStream(FILE *pf, const char *pszPath, ProgressStatus *pPercent, const char *pszCondition,
                           const char *pszMd5, FileTransData *pDigest, std::string *pstrEtag, bool *pbWritten)
{
    if (pbWritten)
        *pbWritten = false;
    if (!pf || !pszPath)
        return kErrInvalid;
    struct stat st;
    if (fstat(fileno(pf), &st) != 0) {
        int iErr = errno;
        DIAG_LOG("fstat error %s\n", strerror(iErr));
        return -iErr;
    }

    StorageRequest req;
    if (StorageRequest_Init(pVapraApi, pszPath, true, false, req) != 0)
        return -1;
    CURL *pCurl = req.apCurl.get();
    if (pszCondition) {
        curl_slist *pHeaders = AppendHeader(req.apHeaders.release(), "%s", pszCondition);
        req.apHeaders.reset(pHeaders);
    }
    if (pszMd5) {
        // The storage refuses (422) a body whose MD5 is not this one: nothing is stored.
        curl_slist *pHeaders = AppendHeader(req.apHeaders.release(), "ETag: %s", pszMd5);
        req.apHeaders.reset(pHeaders);
    }
    UploadSource src = {pf, pDigest, true};
    std::string strEtag;
    curl_easy_setopt(pCurl, CURLOPT_HTTPHEADER, req.apHeaders.get());
    curl_easy_setopt(pCurl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(pCurl, CURLOPT_INFILESIZE_LARGE, (curl_off_t)st.st_size);
    curl_easy_setopt(pCurl, CURLOPT_READFUNCTION, UploadRead);
    curl_easy_setopt(pCurl, CURLOPT_READDATA, &src);
    curl_easy_setopt(pCurl, CURLOPT_SEEKFUNCTION, UploadSeek);
    curl_easy_setopt(pCurl, CURLOPT_SEEKDATA, &src);
    curl_easy_setopt(pCurl, CURLOPT_HEADERFUNCTION, EtagHeader);
    curl_easy_setopt(pCurl, CURLOPT_HEADERDATA, &strEtag);
    curl_easy_setopt(pCurl, CURLOPT_WRITEFUNCTION, CappedSink);
    curl_easy_setopt(pCurl, CURLOPT_WRITEDATA, &req.strAnswer);
    curl_easy_setopt(pCurl, CURLOPT_UPLOAD_BUFFERSIZE, kCurlBuffer);
    if (pPercent) {
        curl_easy_setopt(pCurl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(pCurl, CURLOPT_XFERINFOFUNCTION, XferInfo);
        curl_easy_setopt(pCurl, CURLOPT_XFERINFODATA, pPercent);
    }

    CURLcode rc = curl_easy_perform(pCurl);
    long lCode = 0;
    curl_easy_getinfo(pCurl, CURLINFO_RESPONSE_CODE, &lCode);
    if (rc != CURLE_OK) {
        // The storage may refuse a body before it is sent (413 over quota, 412 for an object
        // that exists): report it.
        if (lCode >= 400) {
            NoteStatus(pVapraApi, req, lCode);
            DIAG_LOG("return %ld\n", lCode);
            DIAG_LOG("Upload fail \n");
            return lCode == 507 ? kErrNoSpace : (int)-lCode;
        }
        DIAG_LOG("Uplod URL= %s\n", req.strUrl.c_str());
        DIAG_LOG("curl_easy_perform() failed: %s\n", curl_easy_strerror(rc));
        return -1;
    }
    if (lCode == 0) {
        DIAG_LOG("Get RESPONSE CODE Error\n");
        return -1;
    }
    NoteStatus(pVapraApi, req, lCode);
    if (lCode == 200 || lCode == 201 || lCode == 204) {
        if (pbWritten)
            *pbWritten = true;
        if (pstrEtag)
            *pstrEtag = strEtag;
        if (!src.bDigestOk) {
            DIAG_LOG("Upload digest of %s failed\n", pszPath);
            return -1;
        }
        DIAG_LOG("Upload success \n");
        return 0;
    }
    if (lCode == 507)
        return kErrNoSpace;
    DIAG_LOG("return %ld\n", lCode);
    DIAG_LOG("Upload fail \n");
    DIAG_LOG("%s\n", req.strAnswer.c_str());
    return (int)-lCode;
}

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

int VapraApiFSM::PutChecked(const char *pszSource, const char *pszDestPath, ProgressStatus *pPercent,
                            const UploadCondition &cond, UploadOutcome *pOut)
{
    UploadOutcome outcome;
    UploadOutcome &out = pOut ? *pOut : outcome;
    out = UploadOutcome();
    if (!pszSource || !pszDestPath)
        return kErrInvalid;
    FILE *pf = fopen(pszSource, "rb");
    if (!pf) {
        int iErr = errno;
        DIAG_LOG("Open %s error: %s\n", pszSource, strerror(iErr));
        return -iErr;
    }
    std::unique_ptr<FILE, int (*)(FILE *)> apFile(pf, fclose);
    struct stat st;
    if (fstat(fileno(pf), &st) != 0) {
        int iErr = errno;
        DIAG_LOG("fstat error %s\n", strerror(iErr));
        return -iErr;
    }
    if (!S_ISREG(st.st_mode)) {
        DIAG_LOG("Not a regular file %s\n", pszSource);
        return kErrInvalid;
    }
    out.idBefore = FileIdentity_FromStat(st);
    out.llSize = (long long)st.st_size;
    long long llSegment = 0;
    const int iForm = LargeObject_Choose(pVapraApi, (long long)st.st_size, &llSegment);
    if (iForm < 0) {
        DIAG_LOG("%s is too large for this cloud (%lld bytes)\n", pszSource, (long long)st.st_size);
        return iForm;
    }
    int iRet = ReserveUploadSpace((long long)st.st_size);
    if (iRet < 0)
        return iRet;

    const char *pszCondition = nullptr;
    if (cond.eKind == UploadCondition::NoObject)
        pszCondition = "If-None-Match: *";
    if (cond.eKind == UploadCondition::SameObject) {
        std::string strEtag;
        iRet = Head(pszDestPath, &strEtag);
        if (iRet == kErrNoFile) {
            // Gone meanwhile: the upload may bring it back, but must not replace an object
            // created since.
            pszCondition = "If-None-Match: *";
        } else if (iRet != 0) {
            return iRet;
        } else if (strcasecmp(strEtag.c_str(), cond.strHash.c_str()) != 0) {
            DIAG_LOG("Upload of %s refused: the cloud holds %s, last seen %s\n", pszDestPath,
                     strEtag.c_str(), cond.strHash.c_str());
            return kErrPrecondition;
        }
        // What remains: a write between this HEAD and the PUT below is replaced. The storage
        // ignores If-Match on a PUT, so one round trip is the smallest window it allows.
    }

    if (pPercent)
        pPercent->Reset();
    // The digest sees the bytes as they are sent; it cannot tell that the file changed while
    // it streamed (the object then holds a mix), which the identity taken afterwards does.
    FileTransData digest;
    std::vector<std::string> vecOld;
    if (iForm == 1) {
        // A large object: each segment's ETag is checked against the bytes sent, and the
        // digest reported is the file's MD5, read beside them.
        // The HEAD above is minutes or hours old when the manifest goes: it is checked again.
        iRet = LargeObject_Put(pVapraApi, fileno(pf), st, pszDestPath, llSegment, pPercent, pszCondition,
                               cond.eKind == UploadCondition::SameObject ? cond.strHash.c_str() : nullptr,
                               &out.strEtag, &out.bWritten);
    } else {
        vecOld = LargeObject_SegmentsAt(pVapraApi, pszDestPath);
        // A small file is hashed before it is sent, so the storage itself checks the body
        // against it; a larger one is only digested while it streams (one read, not two).
        char szMd5[41] = {0};
        bool bHashed = st.st_size <= kHashFirstMax && Get_Fd_Sha1(fileno(pf), szMd5, sizeof(szMd5)) == 0;
        for (char *p = szMd5; *p; ++p)
            *p = (char)tolower((unsigned char)*p);  // the storage compares the lower-case form
        iRet = PutStream(pf, pszDestPath, pPercent, pszCondition, bHashed ? szMd5 : nullptr, &digest,
                         &out.strEtag, &out.bWritten);
        if (iRet == kErrBodyChanged)
            DIAG_LOG("Upload of %s refused: the bytes sent were not the file as hashed\n", pszDestPath);
    }
    if (iRet == kErrPrecondition)
        DIAG_LOG("Upload of %s refused: an object exists in the cloud\n", pszDestPath);
    if (iRet != 0 && iRet != kErrPrecondition) {
        // The storage may know better (a 413 over quota): ask afresh next time.
        std::lock_guard<std::mutex> guard(mutexSpace);
        bSpaceKnown = false;
    }
    if (out.bWritten && iForm == 0)
        LargeObject_AfterPlainPut(pVapraApi, pszDestPath, vecOld);  // a large object it replaced
    if (out.bWritten) {
        char szDigest[41] = {0};
        if (iForm == 0 && (digest.Get_Sha1(szDigest, sizeof(szDigest)) != 0 || out.strEtag != szDigest)) {
            DIAG_LOG("Upload of %s: the cloud stored %s, sent %s\n", pszDestPath,
                     out.strEtag.c_str(), szDigest);
            iRet = -1;
        }
        FileIdentity idOpen, idPath;
        bool bOpen = FileIdentity_OfFd(fileno(pf), &idOpen) == 0;
        bool bPath = FileIdentity_OfPath(pszSource, &idPath) == 0;
        out.idAfter = bPath ? idPath : FileIdentity();
        out.bStable = bOpen && bPath && FileIdentity_Same(out.idBefore, idOpen) &&
                      FileIdentity_Same(out.idBefore, idPath);
        if (!out.bStable)
            DIAG_LOG("%s changed while it was uploaded\n", pszSource);
    }
    return iRet;
}
