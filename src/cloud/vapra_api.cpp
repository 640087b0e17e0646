// The HTTP and JSON transport: the three JSON request helpers (token POST, account GET,
// storage GET), the path encoding rule, the bandwidth-limited transfer callbacks and the two
// process-wide limiters, and the pool of easy handles that storage requests borrow so that
// their connections are reused. Each request has its handle to itself while it runs and
// owns its header list; nothing is retried here (callers decide). Tokens, the client credential and form bodies
// never reach the log: failed requests log the URL and the status only.
#include "host.h"
#include "vapra_api_int.h"
#include "vapra_errors.h"
#include "vapra_util.h"

#include <ctype.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <vector>

GuardedErrText g_str_errnomsg;

BandwidthLimiter LiveAPI::uploadBL;
BandwidthLimiter LiveAPI::downloadBL;

namespace {

const char kNot2xx[] = "RESPONSE CODE not 2XX";
const size_t kUrlSize = 4096;
const size_t kBodySize = 4096;
const int kLoggedBodyMax = 2048;
const size_t kMaxJsonFile = 1024 * 1024;  // token and settings files are a few hundred bytes
const long kConnMaxIdleS = 30;

thread_local const std::atomic<bool> *t_pbCancel = nullptr;

// Idle easy handles. A handle keeps the connections of its last requests open, so the next
// storage request skips the TCP (and TLS) set-up: one connection per worker instead of one
// per request. The mutex is a leaf lock, held only around the list. The pool is never
// destroyed: a thread may still return a handle while the process ends.
const size_t kPoolMax = 16;
struct CurlPool {
    std::mutex mtx;
    std::vector<CURL *> vecIdle;
};
CurlPool &Pool()
{
    static CurlPool *s_pPool = new CurlPool;
    return *s_pPool;
}

int CancelProgress(void *pFlag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept
{
    const std::atomic<bool> *pb = static_cast<const std::atomic<bool> *>(pFlag);
    return (pb && pb->load()) ? 1 : 0;
}

// Lets a request of this thread be given up by its caller (Vapra_SetThreadCancelFlag).
void ApplyCancelFlag(CURL *pCurl)
{
    if (!t_pbCancel)
        return;
    curl_easy_setopt(pCurl, CURLOPT_XFERINFOFUNCTION, CancelProgress);
    curl_easy_setopt(pCurl, CURLOPT_XFERINFODATA, (void *)t_pbCancel);
    curl_easy_setopt(pCurl, CURLOPT_NOPROGRESS, 0L);
}

// A URL formatted into the fixed 4096-byte buffer (cut at 4095 bytes).
std::string FormatUrl(const char *pszFormat, ...) __attribute__((format(printf, 1, 2)));
std::string FormatUrl(const char *pszFormat, ...)
{
    char szUrl[kUrlSize];
    va_list ap;
    va_start(ap, pszFormat);
    vsnprintf(szUrl, sizeof(szUrl), pszFormat, ap);
    va_end(ap);
    return szUrl;
}

// Performs the request and sorts the outcome. 0 for a 2xx answer, -1 for a failed transfer
// or a missing status, 1 for any other status (logged, g_str_errnomsg set). *plStatus gets
// the status.
int PerformRequest(CURL *pCurl, long *plStatus)
{
    *plStatus = 0;
    CURLcode rc = curl_easy_perform(pCurl);
    if (rc != CURLE_OK) {
        DIAG_LOG("curl_easy_perform() failed: %s\n", curl_easy_strerror(rc));
        return -1;
    }
    long lStatus = 0;
    if (curl_easy_getinfo(pCurl, CURLINFO_RESPONSE_CODE, &lStatus) != CURLE_OK) {
        DIAG_LOG("Get RESPONSE CODE Error\n");
        return -1;
    }
    *plStatus = lStatus;
    if (lStatus < 200 || lStatus > 299) {
        DIAG_LOG("RESPONSE CODE = %d\n", (int)lStatus);
        g_str_errnomsg = kNot2xx;
        return 1;
    }
    return 0;
}

// Performs the request and sorts the outcome. 0 with *ppJson for a 2xx JSON answer, -1 for
// a failed transfer, a missing status or a 2xx answer that is not JSON, 1 for any other
// status (logged, g_str_errnomsg set; *ppJson untouched, or with bErrorBody the answer's
// JSON object when it is one). *plStatus gets the status.
int PerformJson(CURL *pCurl, const std::string &strBody, json_object **ppJson, long *plStatus,
                bool bErrorBody = false)
{
    int iRet = PerformRequest(pCurl, plStatus);
    if (iRet == 1 && bErrorBody) {
        json_object *pJson = HostDoc_From_Text(strBody.data(), strBody.size());
        if (json_object_is_type(pJson, json_type_object))
            *ppJson = pJson;
        else
            json_object_put(pJson);
    }
    return iRet != 0 ? iRet : Vapra_ParseJsonAnswer(strBody, ppJson);
}

// A body collected into a string sized once from the answer's length, so a large listing
// page is not copied through ever larger buffers (the doubling would keep twice its size).
struct SizedBody {
    CURL *pCurl;
    std::string *pStr;
};

size_t SizedBodySink(char *ptr, size_t size, size_t nmemb, void *pv) noexcept
{
    SizedBody *pBody = static_cast<SizedBody *>(pv);
    if (pBody->pStr->empty()) {
        curl_off_t llLength = -1;
        if (curl_easy_getinfo(pBody->pCurl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &llLength) == CURLE_OK &&
            llLength > 0 && llLength <= (curl_off_t)VAPRA_MAX_BODY) {
            try {
                pBody->pStr->reserve((size_t)llLength);
            } catch (...) {
                return 0;
            }
        }
    }
    return CallBack_getjsonfromvapra(ptr, size, nmemb, pBody->pStr);
}

void RedactInPlace(json_object *pJson)
{
    if (json_object_is_type(pJson, json_type_array)) {
        size_t n = json_object_array_length(pJson);
        for (size_t i = 0; i < n; ++i)
            RedactInPlace(json_object_array_get_idx(pJson, i));
        return;
    }
    if (!json_object_is_type(pJson, json_type_object))
        return;
    json_object_object_foreach(pJson, pszKey, pVal)
    {
        std::string strKey(pszKey);
        for (char &c : strKey)
            c = (char)tolower((unsigned char)c);
        if (strKey.find("token") != std::string::npos || strKey == "code")
            json_object_object_add(pJson, pszKey, json_object_new_string("(hidden)"));
        else
            RedactInPlace(pVal);
    }
}

}  // namespace

void CurlPoolReturn::operator()(CURL *p) const
{
    if (!p)
        return;
    curl_easy_reset(p);  // options back to their defaults; connections and caches stay
    {
        std::lock_guard<std::mutex> guard(Pool().mtx);
        if (Pool().vecIdle.size() < kPoolMax) {
            Pool().vecIdle.push_back(p);
            return;
        }
    }
    curl_easy_cleanup(p);
}

PooledCurlPtr Vapra_PooledCurl()
{
    CURL *p = nullptr;
    {
        std::lock_guard<std::mutex> guard(Pool().mtx);
        if (!Pool().vecIdle.empty()) {
            p = Pool().vecIdle.back();
            Pool().vecIdle.pop_back();
        }
    }
    if (!p)
        p = curl_easy_init();
    return PooledCurlPtr(p);
}

int Vapra_ParseJsonAnswer(const std::string &strBody, json_object **ppJson)
{
    // One complete document, nested at most HOST_JSON_MAX_DEPTH deep, as every file is read.
    json_object *pJson = HostDoc_From_Text(strBody.data(), strBody.size());
    if (!pJson) {
        DIAG_LOG("Parse Json error: \n%.*s\n", kLoggedBodyMax, strBody.c_str());
        return -1;
    }
    *ppJson = pJson;
    return 0;
}

void Vapra_SetThreadCancelFlag(const std::atomic<bool> *pbCancel) { t_pbCancel = pbCancel; }

std::string Vapra_RedactedJson(json_object *pJson)
{
    if (!pJson)
        return "(null)";
    json_object *pCopy = nullptr;
    if (json_object_deep_copy(pJson, &pCopy, nullptr) != 0 || !pCopy)
        return "(unprintable)";
    JsonPtr owner(pCopy);
    RedactInPlace(pCopy);
    return json_object_to_json_string_ext(pCopy, JSON_C_TO_STRING_PLAIN);
}

void Vapra_CurlCommonOptions(CURL *pCurl, bool bStallLimit)
{
    curl_easy_setopt(pCurl, CURLOPT_FOLLOWLOCATION, 1L);
    // No signals: timeouts must not use SIGALRM in a threaded process.
    curl_easy_setopt(pCurl, CURLOPT_NOSIGNAL, 1L);
    // A kept connection idle for longer is not reused: servers and load balancers close idle
    // connections after a minute or so, and a request sent as one closes may fail.
    curl_easy_setopt(pCurl, CURLOPT_MAXAGE_CONN, kConnMaxIdleS);
    const char *pszCa = Deploy_GetString("ca_bundle");
    if (pszCa && *pszCa)
        curl_easy_setopt(pCurl, CURLOPT_CAINFO, pszCa);
    if (bStallLimit) {
        long lLowSpeed = Vapra_ScaledMs(VAPRA_LOW_SPEED_TIME_MS) / 1000;
        curl_easy_setopt(pCurl, CURLOPT_CONNECTTIMEOUT, VAPRA_CONNECT_TIMEOUT_S);
        curl_easy_setopt(pCurl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(pCurl, CURLOPT_LOW_SPEED_TIME, lLowSpeed < 1 ? 1L : lLowSpeed);
    }
}

curl_slist *AppendHeader(curl_slist *headers, const char *format, ...)
{
    char *pszLine = nullptr;
    va_list ap;
    va_start(ap, format);
    int iLen = vasprintf(&pszLine, format, ap);
    va_end(ap);
    if (iLen < 0 || !pszLine) {
        DIAG_LOG("AppendHeader: out of memory\n");
        return headers;
    }
    curl_slist *pNew = curl_slist_append(headers, pszLine);
    free(pszLine);
    if (!pNew) {
        DIAG_LOG("AppendHeader: out of memory\n");
        return headers;
    }
    return pNew;
}

size_t CallBack_getjsonfromvapra(char *ptr, size_t size, size_t nmemb, void *string)
{
    std::string *pstr = static_cast<std::string *>(string);
    size_t nBytes = size * nmemb;
    if (!pstr || pstr->size() + nBytes > (size_t)VAPRA_MAX_BODY)
        return 0;  // a runaway answer ends the transfer as a failed write
    try {
        pstr->append(ptr, nBytes);
    } catch (...) {
        return 0;
    }
    return nBytes;
}

int GetJsonFromFile(json_object **ppJson, const char *pszFilePath)
{
    if (!ppJson || !pszFilePath) {
        DIAG_LOG("Null parm.\n");
        return -1;
    }
    // A regular file only, read without waiting and within a cap: a FIFO or a device put in
    // its place must neither hang the reader nor fill its memory.
    std::string strText;
    *ppJson = nullptr;
    if (Vapra_ReadFileAt(AT_FDCWD, pszFilePath, true, kMaxJsonFile, strText) != 0)
        return -1;
    *ppJson = HostDoc_From_Text(strText.data(), strText.size());  // depth-limited
    return *ppJson ? 0 : -1;
}

namespace {

// The token endpoint POST of GetJsonFromVapraTokenPost; with plStatus, a non-2xx answer's
// JSON error object is handed back too (its status in *plStatus).
int VTokenPost(json_object **ppJson, long *plStatus, const char *pszQuery, va_list ap)
{
    if (plStatus)
        *plStatus = 0;
    if (!ppJson || !pszQuery) {
        DIAG_LOG("Null parm.\n");
        return -1;
    }
    char szBody[kBodySize];
    vsnprintf(szBody, sizeof(szBody), pszQuery, ap);
    const char *pszBody = szBody;

    CurlEasyPtr curl(curl_easy_init());
    if (!curl) {
        DIAG_LOG("curl_easy_init failed\n");
        return -1;
    }
    CurlSlistPtr headers(AppendHeader(nullptr, "Authorization: Basic %s", Deploy_GetString("client_credential")));
    std::string strAnswer;
    CURL *p = curl.get();
    Vapra_CurlCommonOptions(p, true);
    curl_easy_setopt(p, CURLOPT_URL, Deploy_GetString("token_endpoint"));
    curl_easy_setopt(p, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(p, CURLOPT_POST, 1L);
    curl_easy_setopt(p, CURLOPT_COPYPOSTFIELDS, pszBody);  // sent as it is, "%" included
    curl_easy_setopt(p, CURLOPT_WRITEFUNCTION, CallBack_getjsonfromvapra);
    curl_easy_setopt(p, CURLOPT_WRITEDATA, &strAnswer);
    ApplyCancelFlag(p);

    long lStatus = 0;
    int iRet = PerformJson(p, strAnswer, ppJson, &lStatus, plStatus != nullptr);
    if (plStatus)
        *plStatus = lStatus;
    return iRet < 0 ? -1 : 0;
}

}  // namespace

int GetJsonFromVapraTokenPost(json_object **ppJson, const char *pszQuery, ...)
{
    va_list ap;
    va_start(ap, pszQuery);
    int iRet = VTokenPost(ppJson, nullptr, pszQuery, ap);
    va_end(ap);
    return iRet;
}

int Vapra_TokenPost(json_object **ppJson, long *plStatus, const char *pszQuery, ...)
{
    long lDummy = 0;
    va_list ap;
    va_start(ap, pszQuery);
    int iRet = VTokenPost(ppJson, plStatus ? plStatus : &lDummy, pszQuery, ap);
    va_end(ap);
    return iRet;
}

int Vapra_AccountGet(json_object **ppJson, const char *pszApiName, const char *pszAccessToken, long *plStatus)
{
    long lDummy = 0;
    if (!plStatus)
        plStatus = &lDummy;
    *plStatus = 0;
    if (!ppJson || !pszApiName || !pszAccessToken) {
        DIAG_LOG("Null parm.\n");
        return -1;
    }
    std::string strUrl = FormatUrl("%s%s", Deploy_GetString("account_api"), pszApiName);
    CurlEasyPtr curl(curl_easy_init());
    if (!curl) {
        DIAG_LOG("curl_easy_init failed\n");
        return -1;
    }
    CurlSlistPtr headers(AppendHeader(nullptr, "Authorization: Bearer %s", pszAccessToken));
    std::string strAnswer;
    CURL *p = curl.get();
    Vapra_CurlCommonOptions(p, false);
    curl_easy_setopt(p, CURLOPT_URL, strUrl.c_str());
    curl_easy_setopt(p, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(p, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(p, CURLOPT_TIMEOUT_MS, Vapra_ScaledMs(VAPRA_ACCOUNT_TIMEOUT_MS));
    curl_easy_setopt(p, CURLOPT_WRITEFUNCTION, CallBack_getjsonfromvapra);
    curl_easy_setopt(p, CURLOPT_WRITEDATA, &strAnswer);
    ApplyCancelFlag(p);

    int iRet = PerformJson(p, strAnswer, ppJson, plStatus);
    if (iRet == 1)
        DIAG_LOG("szUrl=%s\n", strUrl.c_str());
    return iRet < 0 ? -1 : 0;
}

int GetJsonFromVapraAccountGet(json_object **ppJson, const char *pszApiName, const char *pszAccessToken)
{
    return Vapra_AccountGet(ppJson, pszApiName, pszAccessToken, nullptr);
}

int LiveAPI::GetJsonFromOpenStack(json_object **ppJson, const char *pszObject, const char *pszQuery)
{
    if (!ppJson) {
        DIAG_LOG("Null parm.\n");
        return -1;
    }
    std::string strAnswer;
    if (GetTextFromOpenStack(strAnswer, pszObject, pszQuery) != 0)
        return -1;
    return Vapra_ParseJsonAnswer(strAnswer, ppJson);
}

int LiveAPI::GetTextFromOpenStack(std::string &strAnswer, const char *pszObject, const char *pszQuery)
{
    strAnswer.clear();
    std::string strToken, strEndpoint;
    GetCredentials(strToken, strEndpoint);  // without credentials the request fails below

    char szPath[kUrlSize];
    szPath[0] = '\0';
    Url_EscapePath(szPath, pszObject ? pszObject : "", sizeof(szPath));
    std::string strUrl = FormatUrl("%s/default%s?format=json%s", strEndpoint.c_str(), szPath,
                                   pszQuery ? pszQuery : "");

    PooledCurlPtr curl(Vapra_PooledCurl());
    if (!curl) {
        DIAG_LOG("curl_easy_init failed\n");
        return -1;
    }
    CurlSlistPtr headers(AppendHeader(nullptr, "X-Auth-Token: %s", strToken.c_str()));
    CURL *p = curl.get();
    Vapra_CurlCommonOptions(p, true);
    curl_easy_setopt(p, CURLOPT_URL, strUrl.c_str());
    curl_easy_setopt(p, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(p, CURLOPT_HTTPGET, 1L);
    SizedBody body = {p, &strAnswer};
    curl_easy_setopt(p, CURLOPT_WRITEFUNCTION, SizedBodySink);
    curl_easy_setopt(p, CURLOPT_WRITEDATA, &body);
    ApplyCancelFlag(p);

    long lStatus = 0;
    int iRet = PerformRequest(p, &lStatus);
    if (iRet == 1) {
        DIAG_LOG("szUrl=%s\n", strUrl.c_str());
        if (lStatus == 401)  // the storage token is no longer accepted: fetch fresh ones
            DropCredentials(strToken);
    }
    return iRet == 0 ? 0 : -1;
}

int Url_Escape(char *pszDest, const char *pszSource, int iLeng)
{
    static const char kHex[] = "0123456789ABCDEF";
    if (!pszSource || !pszDest || iLeng < 1)
        return kErrInvalid;
    size_t nCap = (size_t)iLeng - 1;  // room for the terminator
    size_t nOut = 0;
    int iRet = 0;
    for (const unsigned char *p = (const unsigned char *)pszSource; *p; ++p) {
        unsigned char c = *p;
        bool bPlain = isalnum(c) && c < 0x80;
        bPlain = bPlain || c == '-' || c == '.' || c == '_' || c == '~';
        size_t nNeed = bPlain ? 1 : 3;
        if (nOut + nNeed > nCap) {  // cut on a whole character or escape
            iRet = kErrOverflow;
            break;
        }
        if (bPlain) {
            pszDest[nOut++] = (char)c;
        } else {
            pszDest[nOut++] = '%';
            pszDest[nOut++] = kHex[c >> 4];
            pszDest[nOut++] = kHex[c & 0x0F];
        }
    }
    pszDest[nOut] = '\0';
    return iRet;
}

int Url_EscapePath(char *pszDest, const char *pszSource, int iLeng)
{
    int iRet = Url_Escape(pszDest, pszSource, iLeng);
    if (iRet == kErrInvalid)
        return iRet;
    // Each "%2F" back to "/", in place (the text only shrinks).
    char *pszOut = pszDest;
    for (const char *p = pszDest; *p;) {
        if (p[0] == '%' && p[1] == '2' && p[2] == 'F') {
            *pszOut++ = '/';
            p += 3;
        } else {
            *pszOut++ = *p++;
        }
    }
    *pszOut = '\0';
    return iRet;
}

size_t LiveAPI::Download_write_callback(void *data, size_t size, size_t nmemb, void *stream)
{
    FILE *pf = static_cast<FILE *>(stream);
    if (!pf)
        return VAPRA_CURL_ABORT;
    if (size == 0 || nmemb == 0)
        return 0;
    // The whole chunk must be granted: curl cannot take part of it back.
    size_t nGranted = 0;
    while (nGranted < nmemb) {
        size_t n = downloadBL.GetAvailableSize(size, nmemb - nGranted);
        if (n == 0)
            break;
        nGranted += n;
    }
    size_t nWritten = fwrite(data, size, nmemb, pf);
    if (nWritten == 0 && ferror(pf)) {
        downloadBL.PushBack(size * nmemb);
        return VAPRA_CURL_ABORT;
    }
    if (nWritten < nmemb)
        downloadBL.PushBack(size * (nmemb - nWritten));
    return nWritten * size;
}

size_t LiveAPI::Upload_read_callback(void *data, size_t size, size_t nmemb, void *stream)
{
    FILE *pf = static_cast<FILE *>(stream);
    if (!pf)
        return CURL_READFUNC_ABORT;
    if (size == 0 || nmemb == 0)
        return 0;
    size_t nGranted = uploadBL.GetAvailableSize(size, nmemb);
    size_t nRead = fread(data, size, nGranted, pf);
    if (nRead == 0 && ferror(pf)) {
        uploadBL.PushBack(size * nGranted);
        return CURL_READFUNC_ABORT;
    }
    if (nRead < nGranted)
        uploadBL.PushBack(size * (nGranted - nRead));
    return nRead * size;
}

int DownloadProgressCallback(void *percent, double dltotal, double dlnow, double ultotal, double ulnow)
{
    ProgressStatus *pPS = static_cast<ProgressStatus *>(percent);
    if (!pPS)
        return 0;
    int iRet = 0;
    int64_t iOld = pPS->iCurrent;
    pPS->iTotal = 0;
    pPS->iCurrent = 0;
    if (dltotal > 0) {
        pPS->iTotal = (int64_t)dltotal;
        pPS->iCurrent = (int64_t)dlnow;
    }
    if (ultotal > 0) {
        pPS->iTotal += (int64_t)ultotal;
        pPS->iCurrent += (int64_t)ulnow;
    }
    if (pPS->iCurrent == iOld) {
        if (++pPS->iNoProgressCount > 64) {
            DIAG_LOG("No Progress Timeout\n");
            iRet = 1;
        }
    } else {
        pPS->iNoProgressCount = 0;
    }
    if (pPS->iResumeFrom == 0 && pPS->iTotal == 0)
        pPS->tStartTime = time(nullptr);
    pPS->UpdateBandwidth();
    return iRet;
}

void LiveAPI::SetUploadBandwidth(double dSpeed) { uploadBL.SetBandwidth(dSpeed); }

void LiveAPI::SetDownloadBandwidth(double dSpeed) { downloadBL.SetBandwidth(dSpeed); }
