// Parallel ranged GETs into one file (see ranged_get.h). Worker threads take the parts in
// plan order, so the parts in flight are always the earliest ones not yet done, and write
// each answer in place. The calling thread digests: it reads back, in order, whatever the
// contiguous prefix of the file has gained (the bytes are still in the page cache) and
// feeds it to one MD5, so the digest is done a moment after the last byte arrives.
//
// Locks: State::mtx guards the parts' progress, the next part and the outcome; it is a leaf
// lock, never held during a transfer, a write or the digest. The bandwidth limiter's own
// mutex is taken by the write callback without it.
#include "ranged_get.h"
#include "vapra_errors.h"
#include "vapra_owners.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <openssl/evp.h>

#include "vapra_api.h"
#include "vapra_fsm_int.h"
#include "vapra_util.h"

namespace {

const int kPartAttempts = 6;
const size_t kDigestBlock = 1 << 20;

// What the workers share with the digesting thread.
struct State {
    const RangedGet &job;
    std::mutex mtx;
    std::condition_variable cv;         // a part gained bytes, or a worker ended
    std::vector<long long> vecWritten;  // bytes written from each part's start, in order
    size_t iNextPart = 0;
    int iWorkers = 0;  // workers still running
    int iResult = 0;   // first failure, 0 while none
    long lStatus = 0;
    std::atomic<bool> bAbort{false};  // a part failed: running transfers end
    std::atomic<long long> llReceived{0};

    explicit State(const RangedGet &j) : job(j), vecWritten(j.vecParts.size(), 0) {}

    void Fail(int iErr, long lCode)
    {
        std::lock_guard<std::mutex> guard(mtx);
        if (iResult == 0) {
            iResult = iErr;
            lStatus = lCode;
        }
        bAbort = true;
        cv.notify_all();
    }
};

// One attempt at one part: the answer must be 206 for exactly the range asked for.
struct PartTransfer {
    State *pState;
    size_t iPart;
    long long llStart;  // first source byte asked for
    long long llHave;   // bytes of the part written so far
    long lCode = 0;
    bool bContent = false;  // the current answer's body belongs in the file
    bool bRangeOk = false;
    int iWriteErr = 0;
};

size_t PartHeader(char *ptr, size_t size, size_t nmemb, void *pv) noexcept
{
    PartTransfer *pT = static_cast<PartTransfer *>(pv);
    size_t iBytes = size * nmemb;
    if (iBytes > 5 && strncmp(ptr, "HTTP/", 5) == 0) {
        const char *pSpace = static_cast<const char *>(memchr(ptr, ' ', iBytes));
        pT->lCode = pSpace ? strtol(pSpace + 1, nullptr, 10) : 0;
        pT->bRangeOk = false;
    } else if (iBytes > 14 && strncasecmp(ptr, "Content-Range:", 14) == 0) {
        std::string strLine(ptr + 14, iBytes - 14);
        long long llFirst = -1, llLast = -1, llTotal = -1;
        if (sscanf(strLine.c_str(), " bytes %lld-%lld/%lld", &llFirst, &llLast, &llTotal) == 3) {
            const RangedGet &job = pT->pState->job;
            const RangePart &part = job.vecParts[pT->iPart];
            bool bOwnObject = part.strObject.empty() || part.strObject == job.strObject;
            pT->bRangeOk = llFirst == pT->llStart &&
                           (!bOwnObject || job.llSourceSize < 0 || llTotal == job.llSourceSize);
        }
    }
    pT->bContent = pT->lCode == 206 && pT->bRangeOk;
    return iBytes;
}

size_t PartBody(char *ptr, size_t size, size_t nmemb, void *pv) noexcept
{
    PartTransfer *pT = static_cast<PartTransfer *>(pv);
    size_t iBytes = size * nmemb;
    State *pS = pT->pState;
    const RangePart &part = pS->job.vecParts[pT->iPart];
    if (!pT->bContent)
        return iBytes;  // an error body: never into the file
    if (pT->llHave + (long long)iBytes > part.llLength)
        return VAPRA_CURL_ABORT;  // more than asked for
    if (pS->job.pLimiter) {
        size_t iGranted = 0;
        while (iGranted < iBytes) {
            size_t n = pS->job.pLimiter->GetAvailableSize(1, iBytes - iGranted);
            if (n == 0)
                break;
            iGranted += n;
        }
    }
    size_t iDone = 0;
    while (iDone < iBytes) {
        ssize_t n = pwrite(pS->job.fd, ptr + iDone, iBytes - iDone,
                           (off_t)(part.llFileOffset + pT->llHave + (long long)iDone));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            pT->iWriteErr = n < 0 ? errno : EIO;
            return VAPRA_CURL_ABORT;
        }
        iDone += (size_t)n;
    }
    pT->llHave += (long long)iBytes;
    pS->llReceived += (long long)iBytes;
    {
        std::lock_guard<std::mutex> guard(pS->mtx);
        pS->vecWritten[pT->iPart] = pT->llHave;
    }
    pS->cv.notify_all();
    return iBytes;
}

int PartProgress(void *pv, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept
{
    return static_cast<State *>(pv)->bAbort ? 1 : 0;
}

// Fetches one part, resuming where an attempt broke off. 0, or the failure (State::Fail).
int FetchPart(State &st, size_t iPart)
{
    const RangedGet &job = st.job;
    const RangePart &part = job.vecParts[iPart];
    const std::string &strObject = part.strObject.empty() ? job.strObject : part.strObject;
    PartTransfer t{&st, iPart, 0, 0};
    for (int iAttempt = 0; iAttempt < kPartAttempts && !st.bAbort; ++iAttempt) {
        if (t.llHave == part.llLength)
            return 0;
        StorageRequest req;
        if (StorageRequest_Init(job.pApi, strObject.c_str(), false, true, req) != 0) {
            st.Fail(-1, 0);
            return -1;
        }
        t.llStart = part.llSourceOffset + t.llHave;
        t.lCode = 0;
        t.bContent = t.bRangeOk = false;
        curl_slist *pHeaders = req.apHeaders.release();
        pHeaders = AppendHeader(pHeaders, "Range: bytes=%lld-%lld", t.llStart,
                                part.llSourceOffset + part.llLength - 1);
        for (const std::string &strHeader : job.vecHeaders)
            pHeaders = AppendHeader(pHeaders, "%s", strHeader.c_str());
        req.apHeaders.reset(pHeaders);
        StorageRequest_SetGet(req, PartHeader, PartBody, &t, PartProgress, &st);

        CURLcode rc = curl_easy_perform(req.apCurl.get());
        if (t.lCode == 401)
            job.pApi->DropCredentials(req.strToken);
        if (t.iWriteErr) {
            DIAG_LOG("Write %s at %lld error: %s\n", strObject.c_str(), part.llFileOffset + t.llHave,
                     strerror(t.iWriteErr));
            st.Fail(-t.iWriteErr, t.lCode);
            return -1;
        }
        if (rc == CURLE_OK && t.llHave == part.llLength)
            return 0;
        if (st.bAbort)
            break;
        if (!t.bContent) {
            // Not the range asked for: an error answer, or an object that changed its size.
            DIAG_LOG("Range %lld-%lld of %s: answer %ld\n", t.llStart, part.llSourceOffset + part.llLength - 1,
                     strObject.c_str(), t.lCode);
            st.Fail(t.lCode >= 300 ? (int)-t.lCode : -1, t.lCode);
            return -1;
        }
        DIAG_LOG("Range of %s broke at %lld (%s), resuming\n", strObject.c_str(), t.llStart,
                 rc == CURLE_OK ? "short answer" : curl_easy_strerror(rc));
    }
    if (t.llHave == part.llLength)
        return 0;
    st.Fail(-1, t.lCode);
    return -1;
}

void Worker(State *pS)
{
    for (;;) {
        size_t iPart;
        {
            std::lock_guard<std::mutex> guard(pS->mtx);
            if (pS->iResult != 0 || pS->iNextPart >= pS->job.vecParts.size())
                break;
            iPart = pS->iNextPart++;
        }
        if (FetchPart(*pS, iPart) != 0)
            break;
    }
    std::lock_guard<std::mutex> guard(pS->mtx);
    --pS->iWorkers;
    pS->cv.notify_all();
}

// End of the contiguous written prefix (caller holds mtx); *piFirst is the first part not yet
// complete, moved on as parts complete.
long long PrefixEnd(const State &st, size_t *piFirst)
{
    const std::vector<RangePart> &vecParts = st.job.vecParts;
    while (*piFirst < vecParts.size() && st.vecWritten[*piFirst] == vecParts[*piFirst].llLength)
        ++*piFirst;
    if (*piFirst == vecParts.size())
        return vecParts.empty() ? 0 : vecParts.back().llFileOffset + vecParts.back().llLength;
    return vecParts[*piFirst].llFileOffset + st.vecWritten[*piFirst];
}

}  // namespace

std::vector<RangePart> RangedGet_Plan(long long llSize, long long llPart)
{
    std::vector<RangePart> vecParts;
    if (llPart <= 0)
        llPart = llSize > 0 ? llSize : 1;
    for (long long llAt = 0; llAt < llSize; llAt += llPart) {
        RangePart part;
        part.llFileOffset = part.llSourceOffset = llAt;
        part.llLength = std::min(llPart, llSize - llAt);
        vecParts.push_back(part);
    }
    return vecParts;
}

int RangedGet_Run(const RangedGet &job, char szMd5[33], long *plStatus)
{
    long lDummy = 0;
    if (!plStatus)
        plStatus = &lDummy;
    *plStatus = 0;
    if (!job.pApi || job.fd < 0 || !szMd5)
        return kErrInvalid;
    for (size_t i = 0; i < job.vecParts.size(); ++i) {
        const RangePart &p = job.vecParts[i];
        long long llExpected = i == 0 ? 0 : job.vecParts[i - 1].llFileOffset + job.vecParts[i - 1].llLength;
        if (p.llLength <= 0 || p.llFileOffset != llExpected || p.llSourceOffset < 0) {
            DIAG_LOG("Range plan error at part %zu\n", i);
            return kErrInvalid;
        }
    }
    DigestCtxPtr apCtx(EVP_MD_CTX_new());
    if (!apCtx || EVP_DigestInit_ex(apCtx.get(), EVP_md5(), nullptr) != 1) {
        DIAG_LOG("MD5 init fail\n");
        return -1;
    }

    State st(job);
    std::vector<std::thread> vecThreads;
    int iWanted = std::max(1, std::min(job.iStreams, (int)job.vecParts.size()));
    for (int i = 0; i < iWanted; ++i) {
        try {
            {
                std::lock_guard<std::mutex> guard(st.mtx);
                ++st.iWorkers;
            }
            vecThreads.emplace_back(Worker, &st);
        } catch (...) {
            std::lock_guard<std::mutex> guard(st.mtx);
            --st.iWorkers;
            break;
        }
    }
    if (vecThreads.empty()) {
        DIAG_LOG("No download thread could start\n");
        return -1;
    }

    // Digest the growing prefix; report progress on the way.
    const long long llTotal = job.vecParts.empty()
                                  ? 0
                                  : job.vecParts.back().llFileOffset + job.vecParts.back().llLength;
    if (job.pProgress) {
        job.pProgress->iTotal = llTotal;
        job.pProgress->iCurrent = 0;
        job.pProgress->iNoProgressCount = 0;
    }
    std::vector<char> vecBuf(kDigestBlock);
    long long llDigested = 0;
    size_t iFirst = 0;
    int iResult = 0;
    for (;;) {
        long long llPrefix;
        {
            std::unique_lock<std::mutex> lock(st.mtx);
            st.cv.wait_for(lock, std::chrono::seconds(1), [&] {
                return st.iResult != 0 || st.iWorkers == 0 || PrefixEnd(st, &iFirst) > llDigested;
            });
            llPrefix = PrefixEnd(st, &iFirst);
            if (st.iResult != 0 || (st.iWorkers == 0 && llPrefix == llDigested))
                break;
        }
        while (llDigested < llPrefix) {
            size_t iWant = (size_t)std::min<long long>((long long)vecBuf.size(), llPrefix - llDigested);
            ssize_t n = pread(job.fd, vecBuf.data(), iWant, (off_t)llDigested);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                int iErr = n < 0 ? errno : EIO;
                DIAG_LOG("Read back %s at %lld error: %s\n", job.strObject.c_str(), llDigested, strerror(iErr));
                st.Fail(-iErr, 0);
                break;
            }
            if (EVP_DigestUpdate(apCtx.get(), vecBuf.data(), (size_t)n) != 1) {
                st.Fail(-1, 0);
                break;
            }
            llDigested += n;
        }
        if (job.pProgress) {
            job.pProgress->iCurrent = st.llReceived.load();
            job.pProgress->UpdateBandwidth();
        }
    }
    for (std::thread &th : vecThreads)
        th.join();
    {
        std::lock_guard<std::mutex> guard(st.mtx);
        iResult = st.iResult;
        *plStatus = st.lStatus ? st.lStatus : (iResult == 0 ? 206 : 0);
        if (iResult == 0 && (llDigested != llTotal || PrefixEnd(st, &iFirst) != llTotal))
            iResult = -1;
    }
    if (iResult != 0)
        return iResult;
    unsigned char aDigest[EVP_MAX_MD_SIZE];
    unsigned int iLen = 0;
    if (EVP_DigestFinal_ex(apCtx.get(), aDigest, &iLen) != 1 || iLen != 16)
        return -1;
    for (unsigned int i = 0; i < iLen; ++i)
        snprintf(szMd5 + i * 2, 3, "%02X", aDigest[i]);
    return 0;
}
