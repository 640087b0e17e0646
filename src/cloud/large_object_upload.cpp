// Segmented uploads of static large objects: segments sent up to four at once under the
// upload limit (each one's ETag checked against the bytes sent), those an earlier attempt
// stored kept when their ETags match the file, the file's MD5 read beside them, and the
// manifest PUT last under its condition. The segments of the versions it replaced go after
// the manifest went in; this file deletes nothing itself.
#include "large_object.h"

#include <errno.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <json-c/json.h>

#include "large_object_int.h"
#include "vapra_api.h"
#include "vapra_errors.h"
#include "vapra_owners.h"
#include "vapra_util.h"

using largeobject::DeleteReplaced;
using largeobject::EncodeName;
using largeobject::HeaderValue;
using largeobject::Is2xx;
using largeobject::KeepCapped;
using largeobject::kMetaMd5;
using largeobject::kMetaSegments;
using largeobject::Known;
using largeobject::ListSegments;
using largeobject::Lo_Perform;
using largeobject::LoRequest;
using largeobject::Md5;
using largeobject::s_iPass;
using largeobject::s_mapKnown;
using largeobject::s_mtxKnown;
using largeobject::s_setActive;
using largeobject::SegmentsOfManifestAt;
using largeobject::Upper;

static const int kStreams = 4;          // segments in flight
static const int kSegmentAttempts = 3;  // per segment, per upload
static const size_t kReadBlock = 4 << 20;
static const int kErrFileChanged = -EIO;  // the file could not be read as announced

/* ---------------------------------------------------------------- segmented upload */

namespace {

// Registers an upload's group as in use for its lifetime.
class ActiveGroup
{
public:
    explicit ActiveGroup(const std::string &str) : strGroup(str)
    {
        std::lock_guard<std::mutex> guard(s_mtxKnown);
        s_setActive.insert(strGroup);
    }
    ~ActiveGroup()
    {
        std::lock_guard<std::mutex> guard(s_mtxKnown);
        auto it = s_setActive.find(strGroup);
        if (it != s_setActive.end())
            s_setActive.erase(it);
    }
    ActiveGroup(const ActiveGroup &) = delete;
    ActiveGroup &operator=(const ActiveGroup &) = delete;

private:
    std::string strGroup;
};

// The bytes of one segment, read with pread under the upload limit and digested in order.
struct SegmentSource {
    int fd;
    off_t llStart;
    long long llLength;
    long long llDone = 0;
    Md5 md5;
    bool bReadError = false;
    std::atomic<long long> *pSent;
};

size_t SegmentRead(char *data, size_t size, size_t nmemb, void *pv) noexcept
{
    SegmentSource *pSrc = static_cast<SegmentSource *>(pv);
    long long llLeft = pSrc->llLength - pSrc->llDone;
    if (llLeft <= 0)
        return 0;
    size_t iWant = (size_t)std::min<long long>(llLeft, (long long)(size * nmemb));
    size_t iGranted = LiveAPI::uploadBL.GetAvailableSize(1, iWant);
    ssize_t iRead;
    do {
        iRead = pread(pSrc->fd, data, iGranted, pSrc->llStart + pSrc->llDone);
    } while (iRead < 0 && errno == EINTR);
    if (iRead <= 0) {
        // A read error, or the file shrank: the segment cannot be what was announced.
        LiveAPI::uploadBL.PushBack(iGranted);
        pSrc->bReadError = true;
        return CURL_READFUNC_ABORT;
    }
    if ((size_t)iRead < iGranted)
        LiveAPI::uploadBL.PushBack(iGranted - (size_t)iRead);
    pSrc->md5.Update(data, (size_t)iRead);
    pSrc->llDone += iRead;
    *pSrc->pSent += iRead;
    return (size_t)iRead;
}

// libcurl sends the body again from its start (a kept connection closed by the server).
int SegmentRewind(void *pv, curl_off_t llOffset, int iOrigin) noexcept
{
    SegmentSource *pSrc = static_cast<SegmentSource *>(pv);
    if (llOffset != 0 || iOrigin != SEEK_SET)
        return CURL_SEEKFUNC_CANTSEEK;
    *pSrc->pSent -= pSrc->llDone;
    pSrc->llDone = 0;
    pSrc->md5.Restart();
    return CURL_SEEKFUNC_OK;
}

struct UploadJob {
    LiveAPI *pApi;
    int fd;
    std::string strGroup;
    long long llSize, llSegment;
    size_t iCount;
    std::map<std::string, SegmentEntry> mapStored;  // segments of this group already stored
    std::vector<std::string> vecEtag;               // per segment, lower-case hex
    std::atomic<size_t> iNext{0};
    std::atomic<long long> llSent{0};
    std::atomic<int> iFailure{0};
    std::atomic<int> iPuts{0};
    std::atomic<int> iReused{0};
    std::mutex mtxDone;  // guards iDone
    std::condition_variable cvDone;
    size_t iDone = 0;  // workers that have returned
};

std::string SegmentName(const UploadJob &job, size_t i)
{
    char sz[16];
    snprintf(sz, sizeof(sz), "%08zu", i);
    return job.strGroup + "/" + sz;
}

// MD5 of llLength bytes of fd from llStart, read with pread in pieces of kReadBlock: "" on a
// read error, when the file ends early, or when fnGoOn (asked before each piece) says stop.
template <class GoOn>
std::string DigestRange(int fd, off_t llStart, long long llLength, GoOn fnGoOn)
{
    std::unique_ptr<char[]> apBuf(new (std::nothrow) char[kReadBlock]);
    if (!apBuf)
        return std::string();
    Md5 md5;
    long long llDone = 0;
    while (llDone < llLength) {
        if (!fnGoOn())
            return std::string();
        size_t iWant = (size_t)std::min<long long>(llLength - llDone, (long long)kReadBlock);
        ssize_t iRead = pread(fd, apBuf.get(), iWant, llStart + llDone);
        if (iRead < 0 && errno == EINTR)
            continue;
        if (iRead <= 0)
            return std::string();
        md5.Update(apBuf.get(), (size_t)iRead);
        llDone += iRead;
    }
    return md5.Hex();
}

// One PUT of segment i. 0 with its ETag in job.vecEtag[i]; the negated status; -28; -1.
int PutSegment(UploadJob &job, size_t i)
{
    long long llStart = (long long)i * job.llSegment;
    long long llLength = std::min(job.llSegment, job.llSize - llStart);
    std::string strToken, strEndpoint;
    job.pApi->GetCredentials(strToken, strEndpoint);
    std::string strUrl = strEndpoint + "/" VAPRA_SEGMENT_CONTAINER "/" + EncodeName(SegmentName(job, i));
    PooledCurlPtr apCurl(Vapra_PooledCurl());
    if (!apCurl)
        return -1;
    CURL *pCurl = apCurl.get();
    CurlSlistPtr apHeaders(AppendHeader(nullptr, "X-Auth-Token: %s", strToken.c_str()));
    SegmentSource src{job.fd, (off_t)llStart, llLength};
    src.pSent = &job.llSent;
    std::string strAnswer;
    bool bCut = false;
    std::pair<std::string *, bool *> headSink(&strAnswer, &bCut);
    std::string strBody;
    std::pair<std::string *, bool *> bodySink(&strBody, &bCut);
    Vapra_CurlCommonOptions(pCurl, false);
    // A stalled segment ends after the usual no-progress minute; the others go on.
    curl_easy_setopt(pCurl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(pCurl, CURLOPT_LOW_SPEED_TIME, std::max(1L, Vapra_ScaledMs(65000) / 1000));
    curl_easy_setopt(pCurl, CURLOPT_URL, strUrl.c_str());
    curl_easy_setopt(pCurl, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(pCurl, CURLOPT_HTTPHEADER, apHeaders.get());
    curl_easy_setopt(pCurl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(pCurl, CURLOPT_INFILESIZE_LARGE, (curl_off_t)llLength);
    curl_easy_setopt(pCurl, CURLOPT_READFUNCTION, SegmentRead);
    curl_easy_setopt(pCurl, CURLOPT_READDATA, &src);
    curl_easy_setopt(pCurl, CURLOPT_SEEKFUNCTION, SegmentRewind);
    curl_easy_setopt(pCurl, CURLOPT_SEEKDATA, &src);
    curl_easy_setopt(pCurl, CURLOPT_HEADERFUNCTION, KeepCapped);
    curl_easy_setopt(pCurl, CURLOPT_HEADERDATA, &headSink);
    curl_easy_setopt(pCurl, CURLOPT_WRITEFUNCTION, KeepCapped);
    curl_easy_setopt(pCurl, CURLOPT_WRITEDATA, &bodySink);
    curl_easy_setopt(pCurl, CURLOPT_UPLOAD_BUFFERSIZE, 128L * 1024);
    ++job.iPuts;
    CURLcode rc = curl_easy_perform(pCurl);
    long lCode = 0;
    curl_easy_getinfo(pCurl, CURLINFO_RESPONSE_CODE, &lCode);
    if (lCode == 401)
        job.pApi->DropCredentials(strToken);
    if (src.bReadError) {
        job.llSent -= src.llDone;
        DIAG_LOG("Segment %zu of %s: the file could not be read to its end\n", i, job.strGroup.c_str());
        return kErrFileChanged;
    }
    if (rc != CURLE_OK || !Is2xx(lCode)) {
        job.llSent -= src.llDone;
        DIAG_LOG("Segment %zu of %s: %s, status %ld\n", i, job.strGroup.c_str(), curl_easy_strerror(rc), lCode);
        if (lCode == 507 || lCode == 413)
            return kErrNoSpace;
        return lCode >= 400 ? (int)-lCode : -1;
    }
    std::string strSent = src.md5.Hex();
    std::string strEtag = HeaderValue(strAnswer, "Etag");
    if (strSent.empty() || strcasecmp(strSent.c_str(), strEtag.c_str()) != 0 || src.llDone != llLength) {
        DIAG_LOG("Segment %zu of %s: stored %s, sent %s\n", i, job.strGroup.c_str(), strEtag.c_str(),
                 strSent.c_str());
        return -1;
    }
    job.vecEtag[i] = strSent;
    return 0;
}

// Worker: takes segments until none is left or one failed for good.
void SegmentWorker(UploadJob &job)
{
    for (;;) {
        if (job.iFailure.load() != 0)
            return;
        size_t i = job.iNext++;
        if (i >= job.iCount)
            return;
        long long llStart = (long long)i * job.llSegment;
        long long llLength = std::min(job.llSegment, job.llSize - llStart);
        auto it = job.mapStored.find(SegmentName(job, i));
        if (it != job.mapStored.end() && it->second.llBytes == llLength) {
            // Stored by an earlier attempt: kept when its ETag is the MD5 of these bytes.
            std::string strLocal = DigestRange(job.fd, (off_t)llStart, llLength, [] { return true; });
            if (!strLocal.empty() && strcasecmp(strLocal.c_str(), it->second.strHash.c_str()) == 0) {
                job.vecEtag[i] = strLocal;
                job.llSent += llLength;
                ++job.iReused;
                continue;
            }
        }
        int iRet = -1;
        for (int iAttempt = 0; iAttempt < kSegmentAttempts && iRet != 0; ++iAttempt) {
            iRet = PutSegment(job, i);
            if (iRet == kErrNoSpace || iRet == kErrFileChanged || iRet == -401 || iRet == -403)
                break;
            if (job.iFailure.load() != 0)
                break;
        }
        if (iRet != 0) {
            int iZero = 0;
            job.iFailure.compare_exchange_strong(iZero, iRet);
            return;
        }
    }
}

std::string ManifestBody(const UploadJob &job)
{
    JsonPtr apList(json_object_new_array());
    for (size_t i = 0; i < job.iCount; ++i) {
        long long llStart = (long long)i * job.llSegment;
        json_object *jSeg = json_object_new_object();
        std::string strPath = "/" VAPRA_SEGMENT_CONTAINER "/" + SegmentName(job, i);
        json_object_object_add(jSeg, "path", json_object_new_string(strPath.c_str()));
        json_object_object_add(jSeg, "etag", json_object_new_string(job.vecEtag[i].c_str()));
        json_object_object_add(jSeg, "size_bytes",
                               json_object_new_int64(std::min(job.llSegment, job.llSize - llStart)));
        json_object_array_add(apList.get(), jSeg);
    }
    return json_object_to_json_string_ext(apList.get(), JSON_C_TO_STRING_PLAIN);
}

int EnsureSegmentContainer(LiveAPI *pApi)
{
    LoRequest req;
    req.strMethod = "PUT";
    req.strContainer = VAPRA_SEGMENT_CONTAINER;
    static const std::string kEmpty;
    req.pBody = &kEmpty;
    if (Lo_Perform(pApi, req) != 0)
        return -1;
    if (Is2xx(req.lCode))
        return 0;
    DIAG_LOG("Create container %s: status %ld\n", VAPRA_SEGMENT_CONTAINER, req.lCode);
    return (int)-req.lCode;
}

// Right before a manifest goes in where the object held the version of digest strExpected (as
// LargeObject_HeadDigest tells it, the remote index's hash): 0 when it still does (no
// condition) or when there is none (*pstrCondition = "If-None-Match: *": the manifest may
// bring it back, but must not replace an object created since); kErrPrecondition when another
// version is there; the negated status, or -1 when the storage could not be asked.
int RecheckBeforeManifest(LiveAPI *pApi, const char *pszPath, const std::string &strExpected,
                          std::string *pstrCondition)
{
    pstrCondition->clear();
    LoRequest head;
    head.strName = pszPath[0] == '/' ? pszPath + 1 : pszPath;
    head.strMethod = "HEAD";
    head.bHeadOnly = true;
    if (Lo_Perform(pApi, head) != 0)
        return -1;
    if (head.lCode == 404) {
        *pstrCondition = "If-None-Match: *";
        return 0;
    }
    if (!Is2xx(head.lCode)) {
        DIAG_LOG("Head %s: status %ld\n", pszPath, head.lCode);
        return (int)-head.lCode;
    }
    std::string strDigest = LargeObject_HeadDigest(head.strHeaders);
    if (strcasecmp(strDigest.c_str(), strExpected.c_str()) != 0) {
        DIAG_LOG("Manifest of %s refused: the cloud holds %s since the upload began, last seen %s\n", pszPath,
                 strDigest.c_str(), strExpected.c_str());
        return kErrPrecondition;
    }
    return 0;
}

}  // namespace

int LargeObject_Put(LiveAPI *pApi, int fd, const struct stat &st, const char *pszPath, long long llSegment,
                    ProgressStatus *pPercent, const char *pszCondition, const char *pszSameDigest,
                    std::string *pstrMd5, bool *pbWritten)
{
    if (pbWritten)
        *pbWritten = false;
    if (!pApi || fd < 0 || !pszPath || llSegment <= 0)
        return kErrInvalid;
    UploadJob job;
    job.pApi = pApi;
    job.fd = fd;
    job.llSize = (long long)st.st_size;
    job.llSegment = llSegment;
    job.iCount = (size_t)std::max(1LL, (job.llSize + llSegment - 1) / llSegment);
    job.strGroup = LargeObject_Group(pszPath, st, llSegment);
    job.vecEtag.resize(job.iCount);
    ActiveGroup active(job.strGroup);

    int iRet = EnsureSegmentContainer(pApi);
    if (iRet != 0)
        return iRet;
    std::vector<SegmentEntry> vecStored;
    if (ListSegments(pApi, job.strGroup + "/", vecStored) != 0)
        return -1;
    for (SegmentEntry &e : vecStored)
        job.mapStored[e.strName] = e;
    DIAG_LOG("Upload %s in %zu segments of %lld (%zu stored before)\n", pszPath, job.iCount, llSegment,
             vecStored.size());

    if (pPercent) {
        pPercent->Reset();
        pPercent->iTotal = job.llSize;
    }
    std::vector<std::thread> vecWorkers;
    try {
        for (int i = 0; i < kStreams && (size_t)i < job.iCount; ++i)
            vecWorkers.emplace_back([&job] {
                SegmentWorker(job);
                std::lock_guard<std::mutex> guard(job.mtxDone);
                ++job.iDone;
                job.cvDone.notify_one();
            });
    } catch (...) {
        job.iFailure = kErrNoMemory;
    }
    if (vecWorkers.empty())
        job.iFailure = kErrNoMemory;

    // The file's own MD5, read once beside the segments' transfers (none once a segment
    // failed for good).
    std::string strMd5 = DigestRange(fd, 0, job.llSize, [&job, pPercent] {
        if (pPercent) {
            pPercent->iCurrent = job.llSent.load();
            pPercent->UpdateBandwidth();
        }
        return job.iFailure.load() == 0;
    });
    {
        // Progress while the last segments go: the workers count their bytes.
        std::unique_lock<std::mutex> lock(job.mtxDone);
        while (job.iDone < vecWorkers.size()) {
            job.cvDone.wait_for(lock, std::chrono::milliseconds(500));
            if (pPercent) {
                pPercent->iCurrent = job.llSent.load();
                pPercent->UpdateBandwidth();
            }
        }
    }
    for (std::thread &t : vecWorkers)
        t.join();
    if (pPercent)
        pPercent->iCurrent = job.llSent.load();
    DIAG_LOG("Segments of %s: %d sent, %d reused\n", pszPath, job.iPuts.load(), job.iReused.load());
    if (job.iFailure.load() != 0)
        return job.iFailure.load();
    if (strMd5.empty()) {
        DIAG_LOG("Digest of %s failed\n", pszPath);
        return kErrFileChanged;
    }

    LoRequest req;
    req.strMethod = "PUT";
    req.strName = pszPath[0] == '/' ? pszPath + 1 : pszPath;
    req.strQuery = "?multipart-manifest=put";
    std::string strBody = ManifestBody(job);
    req.pBody = &strBody;
    // Never the content MD5 as ETag: for a manifest the store takes it for the MD5 of the
    // segments' ETags and refuses the manifest.
    req.vecHeaders.push_back(std::string(kMetaMd5) + ": " + strMd5);
    req.vecHeaders.push_back(std::string(kMetaSegments) + ": " + job.strGroup);
    std::vector<std::string> vecOld = SegmentsOfManifestAt(pApi, pszPath);
    if (pszCondition) {
        req.vecHeaders.push_back(pszCondition);
    } else if (pszSameDigest) {
        // The version the upload was decided on may have been replaced while the segments
        // went up (minutes, hours): checked again as the last request before the manifest.
        std::string strCondition;
        iRet = RecheckBeforeManifest(pApi, pszPath, pszSameDigest, &strCondition);
        if (iRet != 0)
            return iRet;
        if (!strCondition.empty())
            req.vecHeaders.push_back(strCondition);
        // What remains: a write between that HEAD and this PUT is replaced. The storage
        // ignores If-Match on a PUT, so one round trip is the smallest window it allows.
    }
    if (Lo_Perform(pApi, req) != 0)
        return -1;
    if (!Is2xx(req.lCode)) {
        DIAG_LOG("Manifest of %s: status %ld %s\n", pszPath, req.lCode, req.strBody.substr(0, 400).c_str());
        if (req.lCode == 507 || req.lCode == 413)
            return kErrNoSpace;
        return (int)-req.lCode;
    }
    if (pbWritten)
        *pbWritten = true;
    if (pstrMd5)
        *pstrMd5 = Upper(strMd5);
    DIAG_LOG("Manifest of %s stored, MD5 %s\n", pszPath, strMd5.c_str());
    {
        // Known at once, so that no sweep takes its segments (some may be a day old, kept
        // from an earlier attempt) before a listing has shown the manifest.
        std::lock_guard<std::mutex> guard(s_mtxKnown);
        Known &k = s_mapKnown[pszPath];
        k = Known();
        k.strMd5 = Upper(strMd5);
        k.strSegments = job.strGroup + "\n";
        k.bResolved = true;
        k.iPass = s_iPass;
    }
    DeleteReplaced(pApi, pszPath, vecOld, job.strGroup);
    return 0;
}
