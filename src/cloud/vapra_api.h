// Cloud access: the HTTP and JSON request helpers, the bandwidth-limited transfer callbacks,
// the path encoding rule, and LiveAPI, one user's cloud session (refresh token, access-token
// cache shared between the user's processes, storage credentials, account details).
//
// Storage requests borrow an easy handle from a process-wide pool and give it back, so its
// open connection serves the next request (keep-alive); a handle serves one request at a
// time. Other requests own a handle of their own. Tokens and the
// client credential never reach the log. The session's token mutex is independent of every
// other lock of the system: no other lock is taken while it is held.
#ifndef VAPRA_API_H
#define VAPRA_API_H

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <time.h>

#include <curl/curl.h>
#include <json-c/json.h>

#include "vapra_owners.h"
#include "vapra_util.h"

/* ---------------------------------------------------------------- result codes */

// The result codes are named in vapra_errors.h (through vapra_util.h).

// Returned by the transfer callbacks to make the HTTP library end a transfer as failed.
#define VAPRA_CURL_ABORT ((size_t)0x10000000)

/* ---------------------------------------------------------------- last error text */

// Text of the last failed cloud request, shown by the login page. Reads and writes are
// serialised, so concurrent failures cannot damage it; it is never cleared by the system.
// Read it as a copy: std::string s = g_str_errnomsg;
class GuardedErrText
{
public:
    GuardedErrText &operator=(const std::string &str)
    {
        std::lock_guard<std::mutex> guard(mtx);
        strText = str;
        return *this;
    }
    GuardedErrText &operator=(const char *psz)
    {
        std::lock_guard<std::mutex> guard(mtx);
        strText = psz ? psz : "";
        return *this;
    }
    std::string str() const
    {
        std::lock_guard<std::mutex> guard(mtx);
        return strText;
    }
    operator std::string() const { return str(); }
    bool empty() const { return str().empty(); }

private:
    mutable std::mutex mtx;
    std::string strText;
};

extern GuardedErrText g_str_errnomsg;

/* ---------------------------------------------------------------- handle owners */

struct CurlEasyDeleter {
    void operator()(CURL *p) const { curl_easy_cleanup(p); }
};
struct CurlSlistDeleter {
    void operator()(curl_slist *p) const { curl_slist_free_all(p); }
};
using CurlEasyPtr = std::unique_ptr<CURL, CurlEasyDeleter>;
// Gives a borrowed handle back to the pool: its options are reset, its connections kept.
struct CurlPoolReturn {
    void operator()(CURL *p) const;
};
using PooledCurlPtr = std::unique_ptr<CURL, CurlPoolReturn>;
using CurlSlistPtr = std::unique_ptr<curl_slist, CurlSlistDeleter>;

/* ---------------------------------------------------------------- request helpers */

// Options every request carries: redirects followed; TLS verification left on, with the
// deployment's "ca_bundle" as the trusted CA file when it is set. With bStallLimit also a
// connect timeout and a low-speed limit, so a stalled peer cannot hold a thread forever,
// without a total time limit that would cut a large transfer. Folder creation and deletion
// pass true; downloads and uploads false (the no-progress abort bounds them).
void Vapra_CurlCommonOptions(CURL *pCurl, bool bStallLimit);

// A handle for one storage request: an idle one from the pool (with whatever connections it
// keeps open), else a new one; null when none can be made. Set every option afresh.
PooledCurlPtr Vapra_PooledCurl();

// Formats one header line printf-style and appends a copy to headers (may be null). Returns
// the new list head; on failure the old list is kept and returned.
curl_slist *AppendHeader(curl_slist *headers, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Write callback: appends size * nmemb bytes to the std::string `string`. A body that grows
// past 16 MiB ends the transfer as a failed write.
size_t CallBack_getjsonfromvapra(char *ptr, size_t size, size_t nmemb, void *string);

// Parses the file as JSON into *ppJson (caller releases): 0, or -1 (unreadable, not a regular
// file, over 1 MiB, not one JSON document, nested too deep, or a null argument; *ppJson null).
// Never waits on a FIFO.
int GetJsonFromFile(json_object **ppJson, const char *pszFilePath);

// POST to the token endpoint with the client credential as HTTP Basic authorisation; the
// body is pszQuery formatted with the arguments (cut to 4095 bytes) and sent as it is.
// 0 with *ppJson for a 2xx JSON answer; -1 for a failed transfer or a 2xx answer that is not
// JSON; 0 with *ppJson untouched for any other status ("RESPONSE CODE not 2XX" is then in
// g_str_errnomsg).
int GetJsonFromVapraTokenPost(json_object **ppJson, const char *pszQuery, ...)
    __attribute__((format(printf, 2, 3)));

// GET on the account API base followed by pszApiName ("" or "/usage", "/credentials") with a
// bearer token; 45 s time limit. Results as GetJsonFromVapraTokenPost.
int GetJsonFromVapraAccountGet(json_object **ppJson, const char *pszApiName, const char *pszAccessToken);

// Percent-encodes pszSource into pszDest (capacity iLeng): every byte but A-Z a-z 0-9 - . _ ~
// becomes %XX. 0; -75 when the result did not fit (it is cut, still terminated); -22 for a
// null source or destination.
int Url_Escape(char *pszDest, const char *pszSource, int iLeng);

// The path rule of all storage requests: Url_Escape, then every "%2F" back to "/", so
// folder separators stay literal (a literal "%2F" in a name is "%252F" and stays). Same
// results as Url_Escape.
int Url_EscapePath(char *pszDest, const char *pszSource, int iLeng);

// Progress callback of uploads and downloads; percent is a ProgressStatus*. Non-zero (abort)
// after 65 consecutive calls without progress.
int DownloadProgressCallback(void *percent, double dltotal, double dlnow, double ultotal, double ulnow);

/* ---------------------------------------------------------------- cloud session */

class LiveAPI
{
public:
    LiveAPI();
    LiveAPI(const char *pszRoot, const char *pszRootPath);  // arguments are not used
    ~LiveAPI();
    LiveAPI(const LiveAPI &) = delete;
    LiveAPI &operator=(const LiveAPI &) = delete;

    // Home folder, auth.json path, temporary-folder path; (re)reads the refresh token. A
    // null home only forgets the home folder.
    void SetHomePath(const char *pszHome);
    // Daemon start-up with $HOME: 0, -126 (not logged in), -20 (temporary folder), -1, or
    // the failure of the account request. Retry on anything but -126.
    int Init();
    // True while a user id or a refresh token is held.
    bool IsInit();
    // True while a refresh token is held (false once the server refused it).
    bool HasRefreshToken();
    // Removes auth.json and $HOME/.vapra/: 0, or -22 without an auth.json path.
    int Logout();
    // A valid access token (at most 15 s old): 0, -126, or RefreshAccessToken's failure.
    int GetAccessToken(std::string &sToken);
    // A new access token, written to the shared cache: 0, -126, -1, or a positive errno
    // when the token was obtained but could not be cached. Callers pass -1.
    int RefreshAccessToken(int iOldFD);
    // Storage token and endpoint (cached until 2 h before they expire): 0 or negative;
    // nothing is cached after a failure.
    int GetCredentials(std::string &sToken, std::string &sEndpoint);
    // Forgets the cached storage token if it still is sToken (a storage request answered
    // 401), so the next GetCredentials fetches fresh credentials.
    void DropCredentials(const std::string &sToken);
    // Account API resource as JSON (caller releases): 0 (document may be null), or negative.
    int GetProperty(json_object **ppJson, const char *pszRestFM);
    int GetUserData(json_object **ppJson);
    int GetAvailableSize(json_object **ppJson);
    // Storage GET of a container path with "?format=json" and pszQuery (begins with "&").
    // 0 with *ppJson, -1 on any failure (a 401 also drops the cached storage token).
    int GetJsonFromOpenStack(json_object **ppJson, const char *pszObject, const char *pszQuery);
    // The same request with the 2xx answer's body as it came (a listing page read element
    // by element): 0, or -1 on any failure.
    int GetTextFromOpenStack(std::string &strAnswer, const char *pszObject, const char *pszQuery);
    // User information for the front ends: 0, -22, -2 (no auth.json) or -152.
    int CGI_UserInfo(json_object **ppJsonUserInfo, const char *pszHome);

    const char *GetUserID() const { return pszUserID; }
    const char *GetHomePath() const { return pszHomePath; }
    const char *GetTempDir() const { return pszTempDir; }

    // Bandwidth-limited transfer callbacks; stream is a FILE*.
    static size_t Download_write_callback(void *data, size_t size, size_t nmemb, void *stream);
    static size_t Upload_read_callback(void *data, size_t size, size_t nmemb, void *stream);
    // Bytes per second; 0 = unlimited. Constructing a LiveAPI resets both to 0.
    static void SetUploadBandwidth(double dSpeed);
    static void SetDownloadBandwidth(double dSpeed);

    static BandwidthLimiter uploadBL;
    static BandwidthLimiter downloadBL;

private:
    friend struct LiveAPIInt;  // clock seam for tests (src/cloud/live_api_int.h)

    // The server refused the refresh token: forgets every token and the credentials, removes
    // the access-token cache and auth.json (only while it holds the refused token).
    void DropRefusedLogin();

    char *pszRfTokenPath;
    char *pszRefreshToken;
    char *pszAccessToken;
    char *pszTempDir;
    char *pszUserID;
    char *pszHomePath;
    time_t tTokenRefreshTime;
    // Guards the token members and the cached credentials; recursive (GetAccessToken calls
    // RefreshAccessToken while holding it). No other lock is taken while it is held.
    pthread_mutex_t tAccessTokenMutex;
    char *pszCredentialsToken;
    char *pszCredentialsEndpoint;
    char *pszCredentialsExpires;
    // Set by CGI_UserInfo when it gives up, so account requests still running end early.
    std::atomic<bool> bCancelRequests;
};

// heap copy of "refresh_token" from the file (caller frees), or null.
char *GetRefreshToken(const char *pszFilePath);
// Exchanges a login code and stores the whole answer in pszFilePath (written atomically,
// owner-only): 0, -129 (no refresh token in the answer), or the request's failure.
int SetAuthFile(const char *pszCode, const char *pszFilePath);
// One refresh request: 0 and *ppszAccessToken (caller frees), -126 ("invalid_grant" or no
// refresh token), -1, or -22. *ppszAccessToken is null on failure.
int GetNewAccessToken(char **ppszAccessToken, const char *pszRefreshToken);
// Thread functions for a LiveAPI*: the document (caller releases) or null.
void *GetUserDataTask(void *pAPI);
void *GetAvailableSizeTask(void *pAPI);

#endif
