// The digest of one transfer (FileTransData): the MD5 of every byte a download wrote or an
// upload sent, in order, inline for the first few megabytes and then on a helper thread of
// its own beside the network. Makes no request and touches no file.
#include "vapra_errors.h"
#include "vapra_fsm.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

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
