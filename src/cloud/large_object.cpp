// Static large objects: the store's limits, segmented uploads that resume from the segments
// already stored, the content MD5 of manifests, and the removal of segments nobody needs.
//
// Segments of the path P lie in "default_segments" under "<md5 of P>/<version>/<index>", where
// the version is the file's size, modification time and segment size: a fixed-length prefix
// per path (no name of ours is a prefix of another path's), and one group per version of
// the file. Only groups under that naming are ever deleted, and never one a known manifest
// references or a running upload writes.
#include "large_object.h"

#include <errno.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <json-c/json.h>
#include <openssl/evp.h>

#include "host.h"
#include "large_object_int.h"
#include "vapra_api.h"
#include "vapra_errors.h"
#include "vapra_owners.h"
#include "vapra_fsm.h"
#include "vapra_fsm_int.h"
#include "vapra_util.h"

static const char *const kMetaMd5 = "X-Object-Meta-Content-Md5";
static const char *const kMetaSegments = "X-Object-Meta-Segments";
static const int kStreams = 4;                   // segments in flight
static const int kSegmentAttempts = 3;           // per segment, per upload
static const size_t kBodyCap = 16 << 20;         // a manifest (8 MiB at most) or a listing page
static const long long kDefaultSegment = 256LL << 20;
static const long long kDefaultThreshold = 1LL << 30;
static const time_t kStrayAge = 86400;
static const size_t kReadBlock = 4 << 20;
static const int kErrFileChanged = -EIO;         // the file could not be read as announced

/* ---------------------------------------------------------------- small helpers */

namespace {


// An MD5 digest in progress.
class Md5
{
public:
    Md5() : apCtx(EVP_MD_CTX_new()) { Restart(); }
    void Restart() { bOk = apCtx && EVP_DigestInit_ex(apCtx.get(), EVP_md5(), nullptr) == 1; }
    void Update(const void *p, size_t n) { bOk = bOk && EVP_DigestUpdate(apCtx.get(), p, n) == 1; }
    // 32 lower-case hex digits, or "" when the digest failed.
    std::string Hex()
    {
        unsigned char a[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        if (!bOk || EVP_DigestFinal_ex(apCtx.get(), a, &n) != 1 || n != 16)
            return std::string();
        static const char kHex[] = "0123456789abcdef";
        std::string str;
        for (unsigned int i = 0; i < n; ++i) {
            str.push_back(kHex[a[i] >> 4]);
            str.push_back(kHex[a[i] & 15]);
        }
        return str;
    }

private:
    DigestCtxPtr apCtx;
    bool bOk = false;
};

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

// One request to the storage outside the plain object forms: any container, a query, extra
// headers and a body to send; the answer's headers and body (capped) are kept.
struct LoRequest {
    std::string strMethod = "GET";
    std::string strContainer = "default";
    std::string strName;   // object name without a leading "/", "" for the container
    std::string strQuery;  // "" or "?..." (values encoded)
    std::vector<std::string> vecHeaders;
    const std::string *pBody = nullptr;
    bool bHeadOnly = false;
    // Answer
    long lCode = 0;
    std::string strHeaders;
    std::string strBody;
    bool bCut = false;
};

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

std::string EncodeName(const std::string &strName)
{
    char szEncoded[4096 * 3];
    Url_EscapePath(szEncoded, strName.c_str(), sizeof(szEncoded));
    return szEncoded;
}

// Runs req: 0 when an answer came (its status in req.lCode), -1 on a transport failure.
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

// The value of one answer header ("" when absent), trimmed, quotes removed.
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

}  // namespace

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

int LargeObject_ParseInfo(const char *pszInfo, StoreLimits *pLimits)
{
    StoreLimits limits;
    JsonPtr apDoc(HostDoc_From_String(pszInfo));
    if (!apDoc || !json_object_is_type(apDoc.get(), json_type_object))
        return -1;
    json_object *jSwift = nullptr;
    json_object *jMax = nullptr;
    if (json_object_object_get_ex(apDoc.get(), "swift", &jSwift) &&
        json_object_object_get_ex(jSwift, "max_file_size", &jMax) && json_object_is_type(jMax, json_type_int) &&
        json_object_get_int64(jMax) > 0)
        limits.llMaxFile = json_object_get_int64(jMax);
    json_object *jSlo = nullptr;
    limits.bSlo = json_object_object_get_ex(apDoc.get(), "slo", &jSlo);
    json_object *jSegs = nullptr;
    if (jSlo && json_object_object_get_ex(jSlo, "max_manifest_segments", &jSegs) &&
        json_object_is_type(jSegs, json_type_int) && json_object_get_int64(jSegs) > 0)
        limits.iMaxSegments = (int)std::min<int64_t>(json_object_get_int64(jSegs), 100000);
    *pLimits = limits;
    return 0;
}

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

namespace {

struct Known {
    std::string strListHash, strMd5;
    std::string strSegments;  // groups in our container it references, one per line
    bool bResolved = false;   // asked (or preloaded): strMd5/strSegments are its truth
    unsigned iPass = 0;       // last pass that listed it
};

std::mutex s_mtxKnown;  // a leaf: guards the values below
std::map<std::string, Known> s_mapKnown;
std::multiset<std::string> s_setActive;  // groups being uploaded now
unsigned s_iPass = 1;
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

/* ---------------------------------------------------------------- segment names */

std::string LargeObject_PathKey(const char *pszPath)
{
    Md5 md5;
    md5.Update(pszPath, strlen(pszPath));
    return md5.Hex();
}

std::string LargeObject_Group(const char *pszPath, const struct stat &st, long long llSegment)
{
    char szVersion[96];
    snprintf(szVersion, sizeof(szVersion), "%lld-%lld.%09ld-%lld", (long long)st.st_size, (long long)st.st_mtim.tv_sec,
             (long)st.st_mtim.tv_nsec, llSegment);
    return LargeObject_PathKey(pszPath) + "/" + szVersion;
}

// A string member, or null when it is missing or no string.
static const char *StringMember(json_object *jObj, const char *pszKey)
{
    json_object *jVal = nullptr;
    if (!json_object_object_get_ex(jObj, pszKey, &jVal) || !json_object_is_type(jVal, json_type_string))
        return nullptr;
    return json_object_get_string(jVal);
}

int LargeObject_ParseSegmentPage(const std::string &strBody, const std::string &strMarker,
                                 std::vector<SegmentEntry> &vec)
{
    JsonPtr apPage(HostDoc_From_Text(strBody.data(), strBody.size()));
    if (!apPage || !json_object_is_type(apPage.get(), json_type_array))
        return -1;
    size_t n = json_object_array_length(apPage.get());
    if (n == 0)
        return 0;
    if (n > LargeObject_kMaxListed - std::min(vec.size(), LargeObject_kMaxListed))
        return -1;
    for (size_t i = 0; i < n; ++i) {
        json_object *jEl = json_object_array_get_idx(apPage.get(), i);
        json_object *jBytes = nullptr;
        const char *pszName = StringMember(jEl, "name"), *pszHash = StringMember(jEl, "hash");
        const char *pszTime = StringMember(jEl, "last_modified");
        if (!pszName || !pszHash || !pszTime || !json_object_object_get_ex(jEl, "bytes", &jBytes) ||
            !json_object_is_type(jBytes, json_type_int))
            return -1;
        SegmentEntry e;
        e.strName = pszName;
        // The store lists after the marker: a name at or before it would be asked for again
        // and again.
        if (e.strName <= strMarker)
            return -1;
        e.strHash = pszHash;
        e.llBytes = json_object_get_int64(jBytes);
        e.tModified = VapraFsm_ParseListingTime(pszTime);
        vec.push_back(std::move(e));
    }
    return 1;
}

namespace {

// Lists the companion container below strPrefix (every page). 0, or -1 when a page failed
// (a missing container is an empty one).
int ListSegments(LiveAPI *pApi, const std::string &strPrefix, std::vector<SegmentEntry> &vec)
{
    vec.clear();
    std::string strMarker;
    for (;;) {
        LoRequest req;
        req.strContainer = VAPRA_SEGMENT_CONTAINER;
        req.strQuery = "?format=json&limit=1000&prefix=" + EncodeName(strPrefix) + "&marker=" + EncodeName(strMarker);
        if (Lo_Perform(pApi, req) != 0)
            return -1;
        if (req.lCode == 404)
            return 0;
        if (!Is2xx(req.lCode) || req.bCut) {
            DIAG_LOG("List %s %s: status %ld\n", VAPRA_SEGMENT_CONTAINER, strPrefix.c_str(), req.lCode);
            return -1;
        }
        int iGot = LargeObject_ParseSegmentPage(req.strBody, strMarker, vec);
        if (iGot <= 0) {
            if (iGot < 0)
                DIAG_LOG("List %s %s: not a listing\n", VAPRA_SEGMENT_CONTAINER, strPrefix.c_str());
            return iGot;
        }
        strMarker = vec.back().strName;
    }
}

int DeleteSegment(LiveAPI *pApi, const std::string &strName)
{
    LoRequest req;
    req.strMethod = "DELETE";
    req.strContainer = VAPRA_SEGMENT_CONTAINER;
    req.strName = strName;
    if (Lo_Perform(pApi, req) != 0)
        return -1;
    if (Is2xx(req.lCode) || req.lCode == 404)
        return 0;
    DIAG_LOG("Delete segment %s: status %ld\n", strName.c_str(), req.lCode);
    return (int)-req.lCode;
}

// Whether a group may go: not referenced by a manifest the process knows, not uploading now.
bool GroupInUse(const std::string &strGroup)
{
    std::lock_guard<std::mutex> guard(s_mtxKnown);
    if (s_setActive.count(strGroup))
        return true;
    for (const auto &kv : s_mapKnown) {
        const std::string &str = kv.second.strSegments;
        size_t iAt = 0;
        while (iAt < str.size()) {
            size_t iEnd = str.find('\n', iAt);
            if (iEnd == std::string::npos)
                iEnd = str.size();
            if (str.compare(iAt, iEnd - iAt, strGroup) == 0)
                return true;
            iAt = iEnd + 1;
        }
    }
    return false;
}

std::string GroupOf(const std::string &strSegment)
{
    size_t iSlash = strSegment.rfind('/');
    return iSlash == std::string::npos ? std::string() : strSegment.substr(0, iSlash);
}

// Deletes every segment of pszPath's groups except strKeep's (and groups in use).
void DeleteOtherGroups(LiveAPI *pApi, const char *pszPath, const std::string &strKeep)
{
    std::vector<SegmentEntry> vec;
    if (ListSegments(pApi, LargeObject_PathKey(pszPath) + "/", vec) != 0)
        return;
    int iDeleted = 0;
    for (const SegmentEntry &e : vec) {
        std::string strGroup = GroupOf(e.strName);
        if (strGroup == strKeep || GroupInUse(strGroup))
            continue;
        if (DeleteSegment(pApi, e.strName) == 0)
            ++iDeleted;
    }
    if (iDeleted > 0)
        DIAG_LOG("Deleted %d segments of former versions of %s\n", iDeleted, pszPath);
}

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

}  // namespace

bool LargeObject_ParseManifest(const std::string &strBody, std::string *pstrGroups, bool *pbOnlyOurs,
                               std::vector<std::string> *pvecNames)
{
    pstrGroups->clear();
    *pbOnlyOurs = true;
    if (pvecNames)
        pvecNames->clear();
    JsonPtr apList(HostDoc_From_Text(strBody.data(), strBody.size()));
    if (!apList || !json_object_is_type(apList.get(), json_type_array))
        return false;
    std::set<std::string> setGroups;
    static const std::string kOurs = "/" VAPRA_SEGMENT_CONTAINER "/";
    for (size_t i = 0; i < json_object_array_length(apList.get()); ++i) {
        json_object *jEl = json_object_array_get_idx(apList.get(), i);
        const char *pszSeg = StringMember(jEl, "path");
        if (!pszSeg)
            pszSeg = StringMember(jEl, "name");
        if (!pszSeg)
            return false;
        std::string strSeg = pszSeg;
        if (strSeg.compare(0, kOurs.size(), kOurs) != 0) {
            *pbOnlyOurs = false;
            continue;
        }
        setGroups.insert(GroupOf(strSeg.substr(kOurs.size())));
        if (pvecNames)
            pvecNames->push_back(strSeg.substr(kOurs.size()));
    }
    for (const std::string &str : setGroups)
        *pstrGroups += str + "\n";
    return true;
}

namespace {

// What the manifest at pszPath uses, read from the manifest itself (a listing of the
// companion container may lag behind): the groups in our container, one per line, and with
// pvecNames the names of those segments. False when it cannot be read. *pbOnlyOurs: every
// segment lies in our container; *pbIsManifest: a manifest is there (else nothing or a plain
// object, whose content is never fetched).
bool ReadManifest(LiveAPI *pApi, const char *pszPath, std::string *pstrGroups, bool *pbOnlyOurs, bool *pbIsManifest,
                  std::vector<std::string> *pvecNames)
{
    *pbIsManifest = false;
    *pbOnlyOurs = true;
    pstrGroups->clear();
    if (pvecNames)
        pvecNames->clear();
    LoRequest head;
    head.strName = pszPath[0] == '/' ? pszPath + 1 : pszPath;
    head.strMethod = "HEAD";
    head.bHeadOnly = true;
    if (Lo_Perform(pApi, head) != 0)
        return false;
    if (head.lCode == 404)
        return true;
    if (!Is2xx(head.lCode))
        return false;
    if (strcasecmp(HeaderValue(head.strHeaders, "X-Static-Large-Object").c_str(), "true") != 0)
        return true;  // a plain object
    LoRequest req;
    req.strName = head.strName;
    req.strQuery = "?multipart-manifest=get&format=raw";
    if (Lo_Perform(pApi, req) != 0)
        return false;
    if (req.lCode == 404)
        return true;
    if (!Is2xx(req.lCode) || req.bCut ||
        strcasecmp(HeaderValue(req.strHeaders, "X-Static-Large-Object").c_str(), "true") != 0)
        return false;
    if (!LargeObject_ParseManifest(req.strBody, pstrGroups, pbOnlyOurs, pvecNames))
        return false;
    *pbIsManifest = true;
    return true;
}

// The segments in our container of the manifest at pszPath (none when there is none).
std::vector<std::string> SegmentsOfManifestAt(LiveAPI *pApi, const char *pszPath)
{
    std::vector<std::string> vec;
    std::string strGroups;
    bool bOnlyOurs = true, bIsManifest = false;
    if (!ReadManifest(pApi, pszPath, &strGroups, &bOnlyOurs, &bIsManifest, &vec))
        vec.clear();
    return vec;
}

// Deletes the named segments of a replaced manifest, except those of strKeep's group and of
// groups still in use; then the path's strays (as far as a listing shows them).
void DeleteReplaced(LiveAPI *pApi, const char *pszPath, const std::vector<std::string> &vecOld,
                    const std::string &strKeep)
{
    int iDeleted = 0;
    for (const std::string &strName : vecOld) {
        std::string strGroup = GroupOf(strName);
        if (strGroup == strKeep || strGroup.compare(0, 32, LargeObject_PathKey(pszPath)) != 0 || GroupInUse(strGroup))
            continue;
        if (DeleteSegment(pApi, strName) == 0)
            ++iDeleted;
    }
    if (iDeleted > 0)
        DIAG_LOG("Deleted %d segments of the former version of %s\n", iDeleted, pszPath);
    DeleteOtherGroups(pApi, pszPath, strKeep);
}

}  // namespace

/* ---------------------------------------------------------------- segmented upload */

namespace {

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
    size_t iDone = 0;    // workers that have returned
};

std::string SegmentName(const UploadJob &job, size_t i)
{
    char sz[16];
    snprintf(sz, sizeof(sz), "%08zu", i);
    return job.strGroup + "/" + sz;
}

// MD5 of llLength bytes of fd from llStart; "" on a read error.
std::string DigestRange(int fd, off_t llStart, long long llLength)
{
    std::unique_ptr<char[]> apBuf(new (std::nothrow) char[kReadBlock]);
    if (!apBuf)
        return std::string();
    Md5 md5;
    long long llDone = 0;
    while (llDone < llLength) {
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
    std::string strUrl =
        strEndpoint + "/" VAPRA_SEGMENT_CONTAINER "/" + EncodeName(SegmentName(job, i));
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
        DIAG_LOG("Segment %zu of %s: stored %s, sent %s\n", i, job.strGroup.c_str(), strEtag.c_str(), strSent.c_str());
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
            std::string strLocal = DigestRange(job.fd, (off_t)llStart, llLength);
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

    // The file's own MD5, read once beside the segments' transfers.
    Md5 md5;
    std::string strMd5;
    {
        std::unique_ptr<char[]> apBuf(new (std::nothrow) char[kReadBlock]);
        long long llDone = 0;
        while (apBuf && llDone < job.llSize && job.iFailure.load() == 0) {
            size_t iWant = (size_t)std::min<long long>(job.llSize - llDone, (long long)kReadBlock);
            ssize_t iRead = pread(fd, apBuf.get(), iWant, llDone);
            if (iRead < 0 && errno == EINTR)
                continue;
            if (iRead <= 0)
                break;
            md5.Update(apBuf.get(), (size_t)iRead);
            llDone += iRead;
            if (pPercent) {
                pPercent->iCurrent = job.llSent.load();
                pPercent->UpdateBandwidth();
            }
        }
        if (llDone == job.llSize)
            strMd5 = md5.Hex();
    }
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

std::string LargeObject_HeadDigest(const std::string &strHeaders)
{
    if (strcasecmp(HeaderValue(strHeaders, "X-Static-Large-Object").c_str(), "true") != 0)
        return Upper(HeaderValue(strHeaders, "Etag"));
    std::string strMd5 = HeaderValue(strHeaders, kMetaMd5);
    return IsMd5Hex(strMd5) && !HeaderValue(strHeaders, kMetaSegments).empty() ? Upper(strMd5) : std::string();
}

/* ---------------------------------------------------------------- deletion */

std::string LargeObject_DeleteReportStatus(const std::string &strBody)
{
    JsonPtr apReport(HostDoc_From_Text(strBody.data(), strBody.size()));
    const char *pszStatus = apReport ? StringMember(apReport.get(), "Response Status") : nullptr;
    return pszStatus ? pszStatus : std::string();
}

int LargeObject_Remove(LiveAPI *pApi, const char *pszPath, int *piRet)
{
    {
        std::lock_guard<std::mutex> guard(s_mtxKnown);
        if (!pszPath || !s_mapKnown.count(pszPath))
            return 0;
    }
    std::string strGroups;
    bool bOnlyOurs = true, bIsManifest = false;
    if (!ReadManifest(pApi, pszPath, &strGroups, &bOnlyOurs, &bIsManifest, nullptr)) {
        *piRet = -1;
        return 1;
    }
    if (!bIsManifest || !bOnlyOurs) {
        // A plain object now, or segments elsewhere that are not ours to delete.
        std::lock_guard<std::mutex> guard(s_mtxKnown);
        s_mapKnown.erase(pszPath);
        return 0;
    }
    LoRequest req;
    req.strMethod = "DELETE";
    req.strName = pszPath[0] == '/' ? pszPath + 1 : pszPath;
    req.strQuery = "?multipart-manifest=delete";
    req.vecHeaders.push_back("Accept: application/json");
    if (Lo_Perform(pApi, req) != 0) {
        *piRet = -1;
        return 1;
    }
    // The answer is 200 with a report of its own; the manifest's status is in it.
    std::string strStatus = LargeObject_DeleteReportStatus(req.strBody);
    bool bDone = req.lCode == 404 || (Is2xx(req.lCode) && (strStatus.compare(0, 3, "200") == 0 || strStatus.compare(0, 3, "404") == 0));
    if (!bDone) {
        DIAG_LOG("Delete %s with its segments: status %ld %s\n", pszPath, req.lCode, req.strBody.substr(0, 400).c_str());
        *piRet = Is2xx(req.lCode) ? -1 : (int)-req.lCode;
        return 1;
    }
    {
        std::lock_guard<std::mutex> guard(s_mtxKnown);
        s_mapKnown.erase(pszPath);
    }
    DeleteOtherGroups(pApi, pszPath, std::string());
    *piRet = 0;
    return 1;
}

std::vector<std::string> LargeObject_SegmentsAt(LiveAPI *pApi, const char *pszPath)
{
    {
        std::lock_guard<std::mutex> guard(s_mtxKnown);
        if (!pszPath || !s_mapKnown.count(pszPath))
            return std::vector<std::string>();
    }
    return SegmentsOfManifestAt(pApi, pszPath);
}

void LargeObject_AfterPlainPut(LiveAPI *pApi, const char *pszPath, const std::vector<std::string> &vecOld)
{
    {
        std::lock_guard<std::mutex> guard(s_mtxKnown);
        if (!pszPath || !s_mapKnown.count(pszPath))
            return;
        s_mapKnown.erase(pszPath);
    }
    DeleteReplaced(pApi, pszPath, vecOld, std::string());
}

int LargeObject_SweepStrays(LiveAPI *pApi, time_t tNow)
{
    if (!LargeObject_AllKnown()) {
        DIAG_LOG("Segment sweep skipped: not every large object is known yet\n");
        return 0;
    }
    std::vector<SegmentEntry> vec;
    if (ListSegments(pApi, std::string(), vec) != 0)
        return -1;
    int iDeleted = 0;
    for (const SegmentEntry &e : vec) {
        if (tNow - e.tModified <= kStrayAge)
            continue;
        // Our naming only: "<32 hex>/<version>/<index>".
        std::string strGroup = GroupOf(e.strName);
        if (strGroup.size() < 34 || !IsMd5Hex(strGroup.substr(0, 32)) || strGroup[32] != '/')
            continue;
        if (GroupInUse(strGroup))
            continue;
        // Checked again right before: the pass may have learnt of a manifest meanwhile.
        if (!LargeObject_AllKnown())
            break;
        if (DeleteSegment(pApi, e.strName) == 0)
            ++iDeleted;
    }
    if (iDeleted > 0)
        DIAG_LOG("Removed %d stray segments\n", iDeleted);
    return iDeleted;
}
