// Static large objects: what the files of the large-object code share (the requests they
// send outside the plain object forms and the reading of answer headers), the store's limits
// and the choice of form, and what the process knows of manifests: learnt from listings and
// HEADs (LargeObject_ResolveEntry), from its own uploads and from an earlier run.
//
// Segments of the path P lie in "default_segments" under "<md5 of P>/<version>/<index>", where
// the version is the file's size, modification time and segment size: a fixed-length prefix
// per path (no name of ours is a prefix of another path's), and one group per version of
// the file. Only groups under that naming are ever deleted, and never one a known manifest
// references or a running upload writes. The other parts: the pure answer readers in
// large_object_answers.cpp, the segmented upload in large_object_upload.cpp, the segments'
// listing and deletion and the stray sweep in large_object_segments.cpp.
#include "large_object.h"

#include <string.h>
#include <strings.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "host.h"
#include "large_object_int.h"
#include "vapra_api.h"
#include "vapra_errors.h"
#include "vapra_fsm.h"
#include "vapra_owners.h"
#include "vapra_util.h"

using largeobject::HeaderValue;
using largeobject::Is2xx;
using largeobject::IsMd5Hex;
using largeobject::KeepCapped;
using largeobject::kMetaMd5;
using largeobject::kMetaSegments;
using largeobject::Known;
using largeobject::Lo_Perform;
using largeobject::LoRequest;
using largeobject::ReadManifest;
using largeobject::s_iPass;
using largeobject::s_mapKnown;
using largeobject::s_mtxKnown;
using largeobject::Upper;

static const size_t kBodyCap = 16 << 20;  // a manifest (8 MiB at most) or a listing page
// One stream is held to what one storage proxy process moves (about 330 MiB/s on loopback);
// four segments in flight take a 1 GiB file up in 0.6 of its time. Above 256 MiB that gain
// outweighs a manifest and the second read for the file's own MD5.
static const long long kDefaultSegment = 128LL << 20;
static const long long kDefaultThreshold = 256LL << 20;

/* ---------------------------------------------------------------- small helpers */

namespace {

struct BodySource {
    const std::string *pBody;
    size_t iAt;
};

size_t SendBody(char *data, size_t size, size_t nmemb, void *pv) noexcept
{
    BodySource *pSrc = static_cast<BodySource *>(pv);
    size_t iLeft = pSrc->pBody->size() - pSrc->iAt;
    size_t iNow = std::min(iLeft, size * nmemb);
    memcpy(data, pSrc->pBody->data() + pSrc->iAt, iNow);
    pSrc->iAt += iNow;
    return iNow;
}

}  // namespace

namespace largeobject {

std::string Upper(std::string str)
{
    for (char &c : str)
        c = (char)toupper((unsigned char)c);
    return str;
}

bool IsMd5Hex(const std::string &str)
{
    if (str.size() != 32)
        return false;
    return std::all_of(str.begin(), str.end(), [](char c) { return isxdigit((unsigned char)c) != 0; });
}

size_t KeepCapped(char *ptr, size_t size, size_t nmemb, void *pv) noexcept
{
    std::pair<std::string *, bool *> *pSink = static_cast<std::pair<std::string *, bool *> *>(pv);
    size_t iBytes = size * nmemb;
    if (pSink->first->size() + iBytes > kBodyCap) {
        *pSink->second = true;
        return 0;  // ends the transfer
    }
    pSink->first->append(ptr, iBytes);
    return iBytes;
}

std::string EncodeName(const std::string &strName)
{
    char szEncoded[4096 * 3];
    Url_EscapePath(szEncoded, strName.c_str(), sizeof(szEncoded));
    return szEncoded;
}

int Lo_Perform(LiveAPI *pApi, LoRequest &req)
{
    std::string strToken, strEndpoint;
    pApi->GetCredentials(strToken, strEndpoint);
    std::string strUrl = strEndpoint + "/" + req.strContainer;
    if (!req.strName.empty())
        strUrl += "/" + EncodeName(req.strName);
    strUrl += req.strQuery;

    PooledCurlPtr apCurl(Vapra_PooledCurl());
    if (!apCurl)
        return -1;
    CURL *pCurl = apCurl.get();
    CurlSlistPtr apHeaders(AppendHeader(nullptr, "X-Auth-Token: %s", strToken.c_str()));
    for (const std::string &str : req.vecHeaders)
        apHeaders.reset(AppendHeader(apHeaders.release(), "%s", str.c_str()));
    Vapra_CurlCommonOptions(pCurl, true);
    curl_easy_setopt(pCurl, CURLOPT_URL, strUrl.c_str());
    curl_easy_setopt(pCurl, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(pCurl, CURLOPT_HTTPHEADER, apHeaders.get());
    std::pair<std::string *, bool *> headSink(&req.strHeaders, &req.bCut);
    std::pair<std::string *, bool *> bodySink(&req.strBody, &req.bCut);
    curl_easy_setopt(pCurl, CURLOPT_HEADERFUNCTION, KeepCapped);
    curl_easy_setopt(pCurl, CURLOPT_HEADERDATA, &headSink);
    curl_easy_setopt(pCurl, CURLOPT_WRITEFUNCTION, KeepCapped);
    curl_easy_setopt(pCurl, CURLOPT_WRITEDATA, &bodySink);
    BodySource src = {req.pBody, 0};
    if (req.bHeadOnly) {
        curl_easy_setopt(pCurl, CURLOPT_NOBODY, 1L);
    } else if (req.pBody) {
        curl_easy_setopt(pCurl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(pCurl, CURLOPT_INFILESIZE_LARGE, (curl_off_t)req.pBody->size());
        curl_easy_setopt(pCurl, CURLOPT_READFUNCTION, SendBody);
        curl_easy_setopt(pCurl, CURLOPT_READDATA, &src);
    }
    if (req.strMethod != "GET" && req.strMethod != "PUT" && !req.bHeadOnly)
        curl_easy_setopt(pCurl, CURLOPT_CUSTOMREQUEST, req.strMethod.c_str());
    CURLcode rc = curl_easy_perform(pCurl);
    req.lCode = 0;
    curl_easy_getinfo(pCurl, CURLINFO_RESPONSE_CODE, &req.lCode);
    if (req.lCode == 401)
        pApi->DropCredentials(strToken);
    if (rc != CURLE_OK && !(req.bCut && req.lCode != 0)) {
        DIAG_LOG("%s %s/%s failed: %s\n", req.strMethod.c_str(), req.strContainer.c_str(), req.strName.c_str(),
                 curl_easy_strerror(rc));
        return -1;
    }
    return req.lCode != 0 ? 0 : -1;
}

std::string HeaderValue(const std::string &strHeaders, const char *pszName)
{
    size_t iNameLen = strlen(pszName);
    size_t iAt = 0;
    std::string strValue;
    while (iAt < strHeaders.size()) {
        size_t iEnd = strHeaders.find('\n', iAt);
        if (iEnd == std::string::npos)
            iEnd = strHeaders.size();
        if (iEnd - iAt > iNameLen && strncasecmp(strHeaders.c_str() + iAt, pszName, iNameLen) == 0 &&
            strHeaders[iAt + iNameLen] == ':') {
            strValue.clear();
            for (size_t i = iAt + iNameLen + 1; i < iEnd; ++i) {
                char c = strHeaders[i];
                if (c != ' ' && c != '\t' && c != '\r' && c != '"')
                    strValue.push_back(c);
            }
        }
        iAt = iEnd + 1;
    }
    return strValue;
}

bool Is2xx(long lCode) { return lCode >= 200 && lCode < 300; }

}  // namespace largeobject

/* ---------------------------------------------------------------- limits */

namespace {

std::mutex s_mtxLimits;  // a leaf: guards the four values below
StoreLimits s_limits;
bool s_bLimitsKnown = false;
time_t s_tLimitsAt = 0;
bool s_bLimitsForced = false;

// "/info" of the store that serves the endpoint "<scheme>://<host>/<version>/<account>".
std::string InfoUrl(const std::string &strEndpoint)
{
    size_t iHost = strEndpoint.find("://");
    size_t iPath = strEndpoint.find('/', iHost == std::string::npos ? 0 : iHost + 3);
    if (iPath == std::string::npos)
        return strEndpoint + "/info";
    // Swift's API lives under "/v1/AUTH_x" (possibly below a prefix): /info sits beside "v1".
    std::string strPath = strEndpoint.substr(iPath);
    size_t iVersion = strPath.rfind("/v1/");
    std::string strBase = iVersion == std::string::npos ? std::string() : strPath.substr(0, iVersion);
    return strEndpoint.substr(0, iPath) + strBase + "/info";
}

}  // namespace

void LargeObject_SetLimitsForTests(const StoreLimits *pLimits)
{
    std::lock_guard<std::mutex> guard(s_mtxLimits);
    s_bLimitsForced = pLimits != nullptr;
    s_bLimitsKnown = pLimits != nullptr;
    s_limits = pLimits ? *pLimits : StoreLimits();
    s_tLimitsAt = 0;
}

StoreLimits LargeObject_Limits(LiveAPI *pApi)
{
    time_t tNow = time(nullptr);
    {
        std::lock_guard<std::mutex> guard(s_mtxLimits);
        if (s_bLimitsForced || (s_bLimitsKnown && tNow - s_tLimitsAt < 3600) ||
            (!s_bLimitsKnown && s_tLimitsAt != 0 && tNow - s_tLimitsAt < 600))
            return s_limits;
    }
    std::string strToken, strEndpoint;
    pApi->GetCredentials(strToken, strEndpoint);
    StoreLimits limits;
    bool bKnown = false;
    std::string strAnswer;
    bool bCut = false;
    PooledCurlPtr apCurl(Vapra_PooledCurl());
    if (apCurl && !strEndpoint.empty()) {
        std::string strUrl = InfoUrl(strEndpoint);
        std::pair<std::string *, bool *> sink(&strAnswer, &bCut);
        Vapra_CurlCommonOptions(apCurl.get(), true);
        curl_easy_setopt(apCurl.get(), CURLOPT_URL, strUrl.c_str());
        curl_easy_setopt(apCurl.get(), CURLOPT_TIMEOUT, 20L);
        curl_easy_setopt(apCurl.get(), CURLOPT_WRITEFUNCTION, KeepCapped);
        curl_easy_setopt(apCurl.get(), CURLOPT_WRITEDATA, &sink);
        long lCode = 0;
        if (curl_easy_perform(apCurl.get()) == CURLE_OK &&
            curl_easy_getinfo(apCurl.get(), CURLINFO_RESPONSE_CODE, &lCode) == CURLE_OK && Is2xx(lCode))
            bKnown = LargeObject_ParseInfo(strAnswer.c_str(), &limits) == 0;
        if (!bKnown)
            DIAG_LOG("Store limits from %s unknown (status %ld): 5 GiB, static large objects tried\n",
                     strUrl.c_str(), lCode);
        else
            DIAG_LOG("Store limits: largest object %lld, static large objects %s\n", limits.llMaxFile,
                     limits.bSlo ? "offered" : "not offered");
    }
    std::lock_guard<std::mutex> guard(s_mtxLimits);
    if (!s_bLimitsForced) {
        s_limits = limits;
        s_bLimitsKnown = bKnown;
        s_tLimitsAt = tNow;
    }
    return s_limits;
}

int LargeObject_ChooseFor(const StoreLimits &limits, long long llSize, long long llSegmentSetting,
                          long long llThreshold, long long *pllSegment)
{
    *pllSegment = 0;
    bool bOverLimit = llSize > limits.llMaxFile;
    if (!limits.bSlo)
        return bOverLimit ? kErrTooLarge : 0;
    if (llSize <= llThreshold && !bOverLimit)
        return 0;
    long long llSegment = std::max(1LL, std::min(llSegmentSetting, limits.llMaxFile));
    long long llMaxSegments = std::max(1, limits.iMaxSegments);
    if ((llSize + llSegment - 1) / llSegment > llMaxSegments)
        llSegment = (llSize + llMaxSegments - 1) / llMaxSegments;
    if (llSegment > limits.llMaxFile)
        return kErrTooLarge;
    *pllSegment = llSegment;
    return 1;
}

int LargeObject_Choose(LiveAPI *pApi, long long llSize, long long *pllSegment)
{
    long long llThreshold = Deploy_GetInt("segment_threshold", kDefaultThreshold);
    long long llSegment = Deploy_GetInt("segment_size", kDefaultSegment);
    if (llThreshold < 0)
        llThreshold = kDefaultThreshold;
    if (llSegment <= 0)
        llSegment = kDefaultSegment;
    *pllSegment = 0;
    // Small files never pay for asking /info (stores allow 5 GiB or more); once the limits
    // are known, they count for every file.
    bool bKnown;
    {
        std::lock_guard<std::mutex> guard(s_mtxLimits);
        bKnown = s_bLimitsKnown;
    }
    if (!bKnown && llSize <= llThreshold && llSize <= (5LL << 30))
        return 0;
    return LargeObject_ChooseFor(LargeObject_Limits(pApi), llSize, llSegment, llThreshold, pllSegment);
}

/* ---------------------------------------------------------------- what the process knows */

namespace largeobject {

std::mutex s_mtxKnown;  // a leaf: guards the values below
std::map<std::string, Known> s_mapKnown;
std::multiset<std::string> s_setActive;  // groups being uploaded now
unsigned s_iPass = 1;

}  // namespace largeobject

namespace {

bool s_bPassComplete = false;

}  // namespace

std::vector<ManifestInfo> LargeObject_Known()
{
    std::vector<ManifestInfo> vec;
    std::lock_guard<std::mutex> guard(s_mtxKnown);
    for (const auto &kv : s_mapKnown) {
        if (kv.second.bResolved)
            vec.push_back(ManifestInfo{kv.first, kv.second.strListHash, kv.second.strMd5, kv.second.strSegments});
    }
    return vec;
}

void LargeObject_Preload(const std::vector<ManifestInfo> &vec)
{
    std::lock_guard<std::mutex> guard(s_mtxKnown);
    for (const ManifestInfo &info : vec) {
        if (s_mapKnown.count(info.strPath))
            continue;
        Known &k = s_mapKnown[info.strPath];
        k.strListHash = info.strListHash;
        k.strMd5 = info.strMd5;
        k.strSegments = info.strSegments;
        k.bResolved = true;
        k.iPass = 0;
    }
}

void LargeObject_PassBegin()
{
    std::lock_guard<std::mutex> guard(s_mtxKnown);
    ++s_iPass;
    s_bPassComplete = false;
}

void LargeObject_PassEnd()
{
    std::lock_guard<std::mutex> guard(s_mtxKnown);
    for (auto it = s_mapKnown.begin(); it != s_mapKnown.end();) {
        if (it->second.iPass != s_iPass)
            it = s_mapKnown.erase(it);
        else
            ++it;
    }
    s_bPassComplete = true;
}

bool LargeObject_IsKnownManifest(const char *pszPath)
{
    std::lock_guard<std::mutex> guard(s_mtxKnown);
    return pszPath && s_mapKnown.count(pszPath) > 0;
}

bool LargeObject_AllKnown()
{
    std::lock_guard<std::mutex> guard(s_mtxKnown);
    if (!s_bPassComplete)
        return false;
    for (const auto &kv : s_mapKnown) {
        if (!kv.second.bResolved)
            return false;
    }
    return true;
}

void LargeObject_ForgetForTests()
{
    std::lock_guard<std::mutex> guard(s_mtxKnown);
    s_mapKnown.clear();
    s_bPassComplete = false;
}

/* ---------------------------------------------------------------- manifests' contents */

namespace {

void SetDigest(VapraApiFile *pEntry, const std::string &strMd5)
{
    char *psz = strdup(strMd5.c_str());
    if (psz) {
        free(pEntry->pszSha1);
        pEntry->pszSha1 = psz;
    }
}

}  // namespace

int LargeObject_ResolveEntry(LiveAPI *pApi, VapraApiFile *pEntry)
{
    if (!pEntry || !pEntry->bManifest)
        return 0;
    {
        std::lock_guard<std::mutex> guard(s_mtxKnown);
        auto it = s_mapKnown.find(pEntry->szPath);
        if (it != s_mapKnown.end() && it->second.bResolved && it->second.strListHash == pEntry->strListHash) {
            it->second.iPass = s_iPass;
            SetDigest(pEntry, it->second.strMd5);
            return 0;
        }
    }
    LoRequest req;
    req.strName = pEntry->szID;
    req.bHeadOnly = true;
    req.strMethod = "HEAD";
    if (Lo_Perform(pApi, req) != 0)
        return -1;
    if (req.lCode == 404)
        return kErrNoFile;
    if (!Is2xx(req.lCode)) {
        DIAG_LOG("Head %s: status %ld\n", pEntry->szPath, req.lCode);
        return (int)-req.lCode;
    }
    if (strcasecmp(HeaderValue(req.strHeaders, "X-Manifest-Etag").c_str(), pEntry->strListHash.c_str()) != 0) {
        DIAG_LOG("%s changed since it was listed\n", pEntry->szPath);
        return -1;
    }
    Known k;
    k.strListHash = pEntry->strListHash;
    std::string strMd5 = HeaderValue(req.strHeaders, kMetaMd5);
    std::string strGroup = HeaderValue(req.strHeaders, kMetaSegments);
    if (IsMd5Hex(strMd5) && !strGroup.empty()) {
        k.strMd5 = Upper(strMd5);
        k.strSegments = strGroup + "\n";
    } else {
        // Not one of ours: its content MD5 is unknown; which of our segments it uses (if
        // any) is read from its segment list, so that no sweep takes them.
        bool bOnlyOurs = true, bIsManifest = false;
        if (!ReadManifest(pApi, pEntry->szPath, &k.strSegments, &bOnlyOurs, &bIsManifest, nullptr))
            return -1;
        DIAG_LOG("%s is a large object without a content MD5\n", pEntry->szPath);
    }
    k.bResolved = true;
    {
        std::lock_guard<std::mutex> guard(s_mtxKnown);
        k.iPass = s_iPass;
        s_mapKnown[pEntry->szPath] = k;
    }
    SetDigest(pEntry, k.strMd5);
    return 0;
}
