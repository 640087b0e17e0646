// Downloads of the cloud-side manager into the temporary folder: space reserved first, a
// large object in parallel ranges, others in up to six resumed attempts, error bodies kept
// from the file, the content's MD5 checked against the listing, times set from the time map.
// Writes nothing but the temporary file it made; a failed download leaves no file behind.
#include "vapra_errors.h"
#include "vapra_fsm.h"
#include "vapra_fsm_int.h"
#include "vapra_owners.h"

#include "host.h"
#include "ranged_get.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>
#include <string>

using vaprafsm::NoteStatus;

static const int kDownloadAttempts = 6;
static const size_t kFileBuffer = 1 << 20;  // stdio buffer of the download file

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
    const bool bRanged = DownloadInRanges(pVapraApi, pFileInfo, fileno(pf), data.pProgress, pszIfMatch, szDigest,
                                          &iRet, &lCode);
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
