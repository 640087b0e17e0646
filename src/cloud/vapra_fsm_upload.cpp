// Uploads of the cloud-side manager: the account's free space checked first (a figure kept
// for a short while), one PUT of the file's stream under its condition with the storage
// checking a small file's MD5, a large file handed to the large-object code, and the file's
// identity taken again afterwards. Deletes nothing in the cloud itself.
#include "large_object.h"
#include "vapra_errors.h"
#include "vapra_fsm.h"
#include "vapra_fsm_int.h"
#include "vapra_owners.h"

#include "host.h"

#include <ctype.h>
#include <errno.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <json-c/json.h>

using vaprafsm::CappedSink;
using vaprafsm::kCurlBuffer;
using vaprafsm::NoteStatus;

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

// libcurl's progress interface in the form the shared progress callback takes.
int XferInfo(void *pv, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) noexcept
{
    return DownloadProgressCallback(pv, (double)dltotal, (double)dlnow, (double)ultotal, (double)ulnow);
}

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
            DIAG_LOG("Upload of %s refused: the cloud holds %s, last seen %s\n", pszDestPath, strEtag.c_str(),
                     cond.strHash.c_str());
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
        iRet = PutStream(pf, pszDestPath, pPercent, pszCondition, bHashed ? szMd5 : nullptr, &digest, &out.strEtag,
                         &out.bWritten);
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
            DIAG_LOG("Upload of %s: the cloud stored %s, sent %s\n", pszDestPath, out.strEtag.c_str(), szDigest);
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
