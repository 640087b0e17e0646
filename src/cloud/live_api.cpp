// LiveAPI, one user's cloud session: the refresh token from $HOME/.vapra/auth.json, access
// tokens (15 s in memory, shared with the user's other processes through access_token.json
// under an flock on its ".lock" file), storage credentials cached until two hours before
// they expire, the account details, and the login code exchange. Token files are written
// through a temporary file and a rename, owner-only from creation. No token, storage token
// or client credential is ever logged.
//
// A refresh token the server refuses ("invalid_grant", whatever the HTTP status) drops the
// tokens only: auth.json (while it still holds that token) and the access-token cache. The
// rest of $HOME/.vapra (sync database, settings, filters) stays, so a running daemon can
// wait for the next sign-in and resume from its records.
// The readers of the servers' answers are in live_api_answers.cpp.
#include "fs_util.h"
#include "host.h"
#include "live_api_int.h"
#include "vapra_api_int.h"
#include "vapra_errors.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const char kAuthFile[] = ".vapra/auth.json";
const char kCacheName[] = "access_token.json";
const size_t kPathMax = 4096;

// Taking the pointer by reference lets the member be nulled along with the free, so later null
// checks read it as "not held" and a second free does nothing.
void FreeStr(char *&psz)
{
    free(psz);
    psz = nullptr;
}

// A file descriptor closed on scope exit.
struct FdOwner {
    // A negative descriptor means nothing is held, so the result of a failed open can be stored
    // here directly and tested by the caller.
    int fd = -1;
    explicit FdOwner(int f) : fd(f) {}
    ~FdOwner()
    {
        if (fd >= 0)
            close(fd);
    }
    // A copy would close the same number twice, and the second close could hit a descriptor that
    // another thread has opened in between.
    FdOwner(const FdOwner &) = delete;
    FdOwner &operator=(const FdOwner &) = delete;
};

}  // namespace

using liveapi::JsonStr;

/* ---------------------------------------------------------------- free functions */

char *GetRefreshToken(const char *pszFilePath)
{
    if (!pszFilePath) {
        DIAG_LOG("Null parm.\n");
        return nullptr;
    }
    json_object *pJson = nullptr;
    GetJsonFromFile(&pJson, pszFilePath);
    // Takes ownership even when the read failed and pJson is still null, so the early return below
    // needs no cleanup of its own.
    JsonPtr owner(pJson);
    const char *pszToken = JsonStr(pJson, "refresh_token");
    if (!pszToken) {
        DIAG_LOG("Get Refresh Token Json File error.\n");
        return nullptr;
    }
    // The token text belongs to the JSON document, which is released on return. The caller
    // therefore gets its own copy and has to free it.
    return strdup(pszToken);
}

// Exchanges a login code for tokens and stores the server's whole answer, not just the refresh
// token, as the auth file. Nothing is written until the answer has been checked, so a failed or
// refused exchange leaves an existing auth file as it was.
int SetAuthFile(const char *pszCode, const char *pszFilePath)
{
    if (!pszCode || !pszFilePath) {
        DIAG_LOG("Null parm.\n");
        return kErrInvalid;
    }
    json_object *pJson = nullptr;
    int iRet = GetJsonFromVapraTokenPost(&pJson, "code=%s&redirect_uri=%s&grant_type=%s", pszCode,
                                         Deploy_GetString("redirect_uri"), "authorization_code");
    JsonPtr owner(pJson);
    if (iRet != 0) {
        DIAG_LOG("GetJsonFromVapra failed\n");
        return iRet;
    }
    // An answer can arrive without a transport error and still carry a refusal, so success of the
    // post alone is not enough to overwrite the file.
    iRet = Vapra_CheckAuthAnswer(pJson);
    if (iRet != 0)
        return iRet;
    // The serialized text is owned by pJson and stays valid only while owner holds it, which
    // covers this write.
    iRet = Vapra_WriteFileAtomic(pszFilePath, json_object_to_json_string_ext(pJson, JSON_C_TO_STRING_PRETTY));
    if (iRet != 0) {
        DIAG_LOG("Save to File %s Error.\n", pszFilePath);
        return iRet;
    }
    return 0;
}

// Trades the refresh token for an access token that the caller must free. The result code matters
// to RefreshAccessToken: kErrNotLoggedIn makes it drop the stored login, while other failures
// leave the login in place to be tried again later.
int GetNewAccessToken(char **ppszAccessToken, const char *pszRefreshToken)
{
    if (!pszRefreshToken) {
        DIAG_LOG("NO pszRefreshToken\n");
        if (ppszAccessToken)
            *ppszAccessToken = nullptr;
        return kErrNotLoggedIn;
    }
    if (!ppszAccessToken) {
        DIAG_LOG("Null parm.\n");
        return kErrInvalid;
    }
    *ppszAccessToken = nullptr;
    json_object *pJson = nullptr;
    long lStatus = 0;
    // The HTTP status is fetched separately from the document, because a refusal sent with an
    // error status still has to be read for its "error" field.
    int iRet = Vapra_TokenPost(&pJson, &lStatus, "refresh_token=%s&grant_type=%s", pszRefreshToken,
                               "refresh_token");
    JsonPtr owner(pJson);
    // Without a document there is no evidence that the token was refused, so this is reported as a
    // plain failure and the login survives a network outage.
    if (iRet != 0 || !pJson) {
        DIAG_LOG("Get json obj error.\n");
        return -1;
    }
    return Vapra_AccessTokenOfAnswer(pJson, lStatus, ppszAccessToken);
}

/* ---------------------------------------------------------------- session */

LiveAPI::LiveAPI()
    : pszRfTokenPath(nullptr), pszRefreshToken(nullptr), pszAccessToken(nullptr), pszTempDir(nullptr),
      pszUserID(nullptr), pszHomePath(nullptr), tTokenRefreshTime(0), pszCredentialsToken(nullptr),
      pszCredentialsEndpoint(nullptr), pszCredentialsExpires(nullptr), bCancelRequests(false)
{
    // The mutex has to be recursive. Init holds it while calling SetHomePath, and GetCredentials
    // holds it through GetAccessToken, RefreshAccessToken and DropRefusedLogin, each of which
    // locks it again.
    Lock::Init(&tAccessTokenMutex);
    SetUploadBandwidth(0);
    SetDownloadBandwidth(0);
}

LiveAPI::LiveAPI(const char *, const char *) : LiveAPI() {}

LiveAPI::~LiveAPI()
{
    FreeStr(pszRfTokenPath);
    FreeStr(pszRefreshToken);
    FreeStr(pszAccessToken);
    FreeStr(pszTempDir);
    FreeStr(pszUserID);
    FreeStr(pszHomePath);
    FreeStr(pszCredentialsToken);
    FreeStr(pszCredentialsEndpoint);
    FreeStr(pszCredentialsExpires);
    pthread_mutex_destroy(&tAccessTokenMutex);
}

// Derives everything that depends on the home directory and loads the refresh token from it. For
// "/home/u" the token path becomes "/home/u/.vapra/auth.json" and the temporary folder
// "/home/u/.vapra/tmp/". A null home clears only pszHomePath; paths and token from an earlier call
// stay.
void LiveAPI::SetHomePath(const char *pszHome)
{
    Lock guard(&tAccessTokenMutex);
    FreeStr(pszHomePath);
    if (!pszHome)
        return;
    pszHomePath = strdup(pszHome);
    FreeStr(pszRfTokenPath);
    // The content of the pointer is undefined after a failed asprintf, so it is set to null before
    // anything can test or free it.
    if (asprintf(&pszRfTokenPath, "%s/%s", pszHome, kAuthFile) < 0)
        pszRfTokenPath = nullptr;
    FreeStr(pszRefreshToken);
    pszRefreshToken = pszRfTokenPath ? GetRefreshToken(pszRfTokenPath) : nullptr;
    FreeStr(pszTempDir);
    if (asprintf(&pszTempDir, "%s/.vapra/tmp/", pszHome) < 0)
        pszTempDir = nullptr;
}

// Prepares the session in order: paths, refresh token, an empty temporary folder, then a request
// for the account whose email becomes pszUserID. That member is set last and marks completion, so
// a repeated call returns at once, while a failed call can simply be made again. The mutex is held
// throughout, network request included.
int LiveAPI::Init()
{
    Lock guard(&tAccessTokenMutex);
    if (pszUserID)
        return 0;
    SetHomePath(getenv("HOME"));
    // With HOME unset, SetHomePath returns early and leaves an earlier path in place. Reading the
    // token again here picks up the file's present content in that case too.
    FreeStr(pszRefreshToken);
    if (pszRfTokenPath)
        pszRefreshToken = GetRefreshToken(pszRfTokenPath);

    int iRet = 0;
    if (!pszTempDir || strlen(pszTempDir) >= kPathMax) {
        iRet = kErrTempDir;
    } else {
        // Whatever an earlier run left in the temporary folder is deleted before the folder is
        // created afresh, so nothing kept there outlasts an Init.
        Vapra_RemoveTreeAt(AT_FDCWD, pszTempDir);
        if (Vapra_MakeDirs(pszTempDir, 0700) != 0)
            iRet = kErrTempDir;
    }
    if (iRet != 0) {
        DIAG_LOG("Create Temp Folder Error.\n");
    } else if (!pszRefreshToken) {
        DIAG_LOG("Get Refresh Token Error.\n");
        iRet = kErrNotLoggedIn;
    } else {
        json_object *pJson = nullptr;
        iRet = GetUserData(&pJson);
        JsonPtr owner(pJson);
        // JsonStr accepts a null document, so looking up the email before testing iRet does no
        // harm.
        const char *pszEmail = JsonStr(pJson, "email");
        if (iRet != 0) {
            DIAG_LOG("Get user data Error.\n");
        } else if (!pszEmail) {
            DIAG_LOG("Get User ID Error.\n");
            iRet = -1;
        } else {
            pszUserID = strdup(pszEmail);
        }
    }
    // A failed start gives up the token in memory as well, so IsInit and HasRefreshToken report
    // false. The auth file is not touched here, and the next Init loads from it again.
    if (iRet != 0) {
        FreeStr(pszRefreshToken);
        FreeStr(pszTempDir);
    }
    return iRet;
}

// True as soon as a refresh token is loaded, which SetHomePath alone achieves; it does not prove
// that Init has succeeded.
bool LiveAPI::IsInit()
{
    Lock guard(&tAccessTokenMutex);
    return pszUserID != nullptr || pszRefreshToken != nullptr;
}

bool LiveAPI::HasRefreshToken()
{
    Lock guard(&tAccessTokenMutex);
    return pszRefreshToken != nullptr;
}

// Called by RefreshAccessToken when the server refuses the grant. Memory is cleared first, then
// the cache file, then auth.json, so even if a file operation fails this session no longer uses
// the refused login.
void LiveAPI::DropRefusedLogin()
{
    Lock guard(&tAccessTokenMutex);
    // Copied before the member is freed, because the text is needed below to compare with the
    // token on disk.
    std::string strRefused = pszRefreshToken ? pszRefreshToken : "";
    FreeStr(pszRefreshToken);
    FreeStr(pszAccessToken);
    FreeStr(pszCredentialsToken);
    FreeStr(pszCredentialsEndpoint);
    FreeStr(pszCredentialsExpires);
    tTokenRefreshTime = 0;
    if (!pszRfTokenPath)
        return;
    std::string strFolder = Vapra_FolderOf(pszRfTokenPath);
    std::string strCache = strFolder + "/" + kCacheName;
    if (unlink(strCache.c_str()) != 0 && errno != ENOENT)
        DIAG_LOG("Remove %s failed: %s\n", strCache.c_str(), strerror(errno));
    // auth.json goes only while it still holds the refused token: a sign-in that wrote a new
    // one meanwhile is kept. It is moved aside first, so the check and the removal act on one
    // file, and put back (unless a newer one arrived again) when it is not the refused one.
    std::string strAside = std::string(pszRfTokenPath) + ".refused";
    // ENOENT means there is no auth file left to remove, for instance because another process
    // dropped it first, so it is not logged.
    if (rename(pszRfTokenPath, strAside.c_str()) != 0) {
        if (errno != ENOENT)
            DIAG_LOG("Remove %s failed: %s\n", pszRfTokenPath, strerror(errno));
        return;
    }
    char *pszOnDisk = GetRefreshToken(strAside.c_str());
    // A file without a readable refresh token counts as refused too, since putting it back would
    // not give anyone a login.
    bool bRefused = !pszOnDisk || strRefused == pszOnDisk;
    free(pszOnDisk);
    // RENAME_NOREPLACE makes the put-back fail if a newer auth.json has appeared meanwhile. The
    // file set aside is then older than that one and is deleted.
    if (bRefused || renameat2(AT_FDCWD, strAside.c_str(), AT_FDCWD, pszRfTokenPath, RENAME_NOREPLACE) != 0)
        unlink(strAside.c_str());
}

// Unlike DropRefusedLogin, this removes the whole folder that holds auth.json, sync records and
// settings included. The path is cleared on the way, so a second call without a new SetHomePath
// returns kErrInvalid.
int LiveAPI::Logout()
{
    Lock guard(&tAccessTokenMutex);
    if (!pszRfTokenPath)
        return kErrInvalid;
    std::string strFolder = Vapra_FolderOf(pszRfTokenPath);
    // The token file goes first, so the login is gone from disk even if removing the rest of the
    // folder stops partway.
    if (unlink(pszRfTokenPath) != 0 && errno != ENOENT)
        DIAG_LOG("Remove %s failed: %s\n", pszRfTokenPath, strerror(errno));
    FreeStr(pszRfTokenPath);
    // An empty path or the root must not reach the recursive removal.
    if (!strFolder.empty() && strFolder != "/")
        Vapra_RemoveTreeAt(AT_FDCWD, strFolder.c_str());
    return 0;
}

int LiveAPI::GetAccessToken(std::string &sToken)
{
    return LiveAPIInt::GetAccessToken(*this, sToken, time(nullptr));
}

int LiveAPI::RefreshAccessToken(int iOldFD) { return LiveAPIInt::RefreshAccessToken(*this, time(nullptr)); }

int LiveAPI::GetCredentials(std::string &sToken, std::string &sEndpoint)
{
    return LiveAPIInt::GetCredentials(*this, sToken, sEndpoint, time(nullptr));
}

// Called with the token that was refused, not just as a reset. If another thread has already
// fetched new credentials, the comparison fails and the newer ones are kept. The endpoint may
// stay, because GetCredentials needs both it and the token before it reuses anything.
void LiveAPI::DropCredentials(const std::string &sToken)
{
    Lock guard(&tAccessTokenMutex);
    if (pszCredentialsToken && sToken == pszCredentialsToken) {
        DIAG_LOG("Storage token refused, credentials will be fetched again\n");
        FreeStr(pszCredentialsToken);
        FreeStr(pszCredentialsExpires);
    }
}

// Fetches one account document with the current access token; pszRestFM is the part of the request
// that selects which. On success, and also when the answer holds an "error", the document is left
// in *ppJson for the caller to free.
int LiveAPI::GetProperty(json_object **ppJson, const char *pszRestFM)
{
    if (!ppJson || !pszRestFM) {
        DIAG_LOG("PARM error\n");
        return -1;
    }
    *ppJson = nullptr;
    std::string strToken;
    int iRet = GetAccessToken(strToken);
    // Only negative codes stop the request. RefreshAccessToken returns a positive errno value when
    // the token was obtained but could not be shared through the cache file, and strToken is
    // usable then.
    if (iRet < 0) {
        DIAG_LOG("Can't get access token\n");
        return iRet;
    }
    iRet = GetJsonFromVapraAccountGet(ppJson, pszRestFM, strToken.c_str());
    json_object *pError = nullptr;
    if (iRet == 0 && *ppJson && json_object_object_get_ex(*ppJson, "error", &pError)) {
        DIAG_LOG("Get Property Error\n");
        {
            // An error in the answer may mean that the access token is no longer accepted. The age
            // is reset and a new token fetched at once, but this request is not repeated: the
            // caller sees a failure and the next call starts with the new token.
            Lock guard(&tAccessTokenMutex);
            tTokenRefreshTime = 0;
        }
        RefreshAccessToken(-1);
        return -1;  // the caller frees the document it got
    }
    return iRet;
}

int LiveAPI::GetUserData(json_object **ppJson)
{
    if (!ppJson)
        return kErrInvalid;
    return GetProperty(ppJson, "");
}

int LiveAPI::GetAvailableSize(json_object **ppJson)
{
    if (!ppJson)
        return kErrInvalid;
    return GetProperty(ppJson, "/usage");
}

namespace {

// Shared body of the two tasks below. The result pointer carries the outcome: a document the
// receiver must free, or null for any failure. The flag is registered for this thread, so that
// setting it ends the requests made here.
void *UserInfoTask(LiveAPI *pAPI, bool bUsage, const std::atomic<bool> *pbCancel)
{
    json_object *pJson = nullptr;
    int iRet = -1;
    try {
        Vapra_SetThreadCancelFlag(pbCancel);
        iRet = bUsage ? pAPI->GetAvailableSize(&pJson) : pAPI->GetUserData(&pJson);
        Vapra_SetThreadCancelFlag(nullptr);
    } catch (...) {
        // An exception leaving a thread's function would end the process, so it is turned into an
        // ordinary failure.
        DIAG_LOG("User information task failed\n");
        iRet = -1;
    }
    if (iRet != 0) {
        // GetProperty can return an error together with a document, which is released here since
        // only null is passed on.
        json_object_put(pJson);
        return nullptr;
    }
    return pJson;
}

}  // namespace

const std::atomic<bool> *LiveAPIInt::CancelFlag(LiveAPI *pAPI) { return &pAPI->bCancelRequests; }

void *GetUserDataTask(void *pAPI)
{
    LiveAPI *p = static_cast<LiveAPI *>(pAPI);
    return p ? UserInfoTask(p, false, LiveAPIInt::CancelFlag(p)) : nullptr;
}

void *GetAvailableSizeTask(void *pAPI)
{
    LiveAPI *p = static_cast<LiveAPI *>(pAPI);
    return p ? UserInfoTask(p, true, LiveAPIInt::CancelFlag(p)) : nullptr;
}

// Collects the account details and the storage usage in parallel and merges them into one document
// for the front ends. Both tasks share this session, so the access token is fetched under the
// mutex by whichever comes first and can be reused by the other.
int LiveAPI::CGI_UserInfo(json_object **ppJsonUserInfo, const char *pszHome)
{
    if (!ppJsonUserInfo)
        return kErrInvalid;
    *ppJsonUserInfo = nullptr;
    SetHomePath(pszHome);
    curl_global_init(CURL_GLOBAL_ALL);
    Init_Crypto_Locks();

    char *pszToken = nullptr;
    // Checks for a stored login up front, so a signed-out user gets kErrNoFile at once and no task
    // is started. The token itself is not needed here and is freed again.
    if (pszHome) {
        std::string strAuth = std::string(pszHome) + "/" + kAuthFile;
        pszToken = GetRefreshToken(strAuth.c_str());
    }
    if (!pszToken) {
        DIAG_LOG("Get Refresh Token Error.\n");
        return kErrNoFile;
    }
    free(pszToken);

    // Cleared before the tasks start, because a flag still set would end their requests
    // immediately.
    bCancelRequests = false;
    void *pUser = nullptr;
    void *pUsage = nullptr;
    int iRet = 0;
    {
        Executer exec;  // its destructor joins both tasks before the documents are read
        exec.AddTask("", GetUserDataTask, this, &pUser);
        exec.AddTask("", GetAvailableSizeTask, this, &pUsage);
        long lWaited = 0;
        // The wait is counted in sleeps of 50 ms, not read from a clock. An unscaled limit of
        // 35000 gives 700 rounds before the timeout.
        long lLimit = Vapra_ScaledMs(35000);
        while (exec.RunningTasks() > 0) {
            if (lWaited >= lLimit) {
                DIAG_LOG("Get UserInfo Timeout\n");
                iRet = kErrAccountInfo;
                // Has to be set before the scope ends: the executer's destructor waits for both
                // tasks, and without the flag that wait would last as long as the slowest request.
                bCancelRequests = true;  // requests still running end at once
                break;
            }
            usleep(50 * 1000);
            lWaited += 50;
        }
    }
    bCancelRequests = false;
    // Ownership is taken before iRet is tested, so a document that one task delivered before a
    // timeout is still freed.
    JsonPtr user(static_cast<json_object *>(pUser));
    JsonPtr usage(static_cast<json_object *>(pUsage));
    if (iRet != 0)
        return iRet;
    if (!user || !usage) {
        DIAG_LOG("Get user Data Error.\n");
        return kErrAccountInfo;
    }
    return Vapra_UserInfoOfAnswers(user.get(), usage.get(), ppJsonUserInfo);
}

/* ---------------------------------------------------------------- clock seam */

std::string LiveAPIInt::AccessTokenCachePath(LiveAPI &api)
{
    Lock guard(&api.tAccessTokenMutex);
    if (!api.pszRfTokenPath)
        return std::string();
    return Vapra_FolderOf(api.pszRfTokenPath) + "/" + kCacheName;
}

// Tries three sources in turn: the token in memory, the cache file shared with other processes,
// then the server. sToken is assigned only when a token is held, so on failure it keeps what the
// caller had in it. The time is a parameter, which lets expiry be exercised without waiting.
int LiveAPIInt::GetAccessToken(LiveAPI &api, std::string &sToken, time_t tNow)
{
    Lock guard(&api.tAccessTokenMutex);
    if (!api.pszRefreshToken) {
        DIAG_LOG("Have no Refresh token\n");
        return kErrNotLoggedIn;
    }
    int iRet = 0;
    if (!(api.pszAccessToken && tNow - api.tTokenRefreshTime <= VAPRA_TOKEN_LIFETIME)) {
        FreeStr(api.pszAccessToken);
        std::string strCache = AccessTokenCachePath(api);
        std::string strLock = strCache + ".lock";
        // The lock is on a separate file because the cache is replaced by a rename. A lock on the
        // cache itself would stay with the old file and not hold off whoever opens the new one.
        FdOwner lockFd(strCache.empty() ? -1 : open(strLock.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
        if (lockFd.fd >= 0) {
            flock(lockFd.fd, LOCK_SH);
            json_object *pJson = nullptr;
            GetJsonFromFile(&pJson, strCache.c_str());
            JsonPtr owner(pJson);
            const char *pszCached = nullptr;
            time_t tCached = 0;
            if (Vapra_CachedAccessToken(pJson, tNow, &pszCached, &tCached)) {
                DIAG_LOG("Getting AccessToken from cache file...\n");
                api.pszAccessToken = strdup(pszCached);
                // The age counts from when the token was fetched, not from when it was read. A
                // token written at 100 and read at 105 is still treated as dating from 100, so
                // passing through the file does not prolong its life.
                api.tTokenRefreshTime = tCached;
            }
            flock(lockFd.fd, LOCK_UN);
        }
        if (!api.pszAccessToken) {
            iRet = RefreshAccessToken(api, tNow);
            if (iRet != 0)
                DIAG_LOG("RefreshAccessToken Error.\n");
        }
    }
    if (api.pszAccessToken)
        sToken = api.pszAccessToken;
    return iRet;
}

// Fetches a new access token whatever the age of the old one, then publishes it for other
// processes. Zero means held and shared, a positive errno value means held in memory only, and a
// failed fetch leaves no token in memory.
int LiveAPIInt::RefreshAccessToken(LiveAPI &api, time_t tNow)
{
    Lock guard(&api.tAccessTokenMutex);
    FreeStr(api.pszAccessToken);
    if (!api.pszRefreshToken)
        return kErrNotLoggedIn;
    DIAG_LOG("Getting new AccessToken...\n");
    int iRet = GetNewAccessToken(&api.pszAccessToken, api.pszRefreshToken);
    if (iRet == kErrNotLoggedIn) {
        DIAG_LOG("RefreshToken is invalid\n");
        DIAG_LOG("Signed out: the tokens are dropped, the sync records and settings kept\n");
        // This frees pszRefreshToken and pszAccessToken, so neither may be used after it.
        api.DropRefusedLogin();
        return kErrNotLoggedIn;
    }
    if (iRet != 0) {
        DIAG_LOG("Get AccessToken Fail\n");
        return iRet;
    }
    std::string strCache = AccessTokenCachePath(api);
    std::string strLock = strCache + ".lock";
    api.tTokenRefreshTime = tNow;
    DIAG_LOG("Got a new access token\n");
    if (strCache.empty())
        return ENOENT;
    FdOwner lockFd(open(strLock.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    if (lockFd.fd < 0) {
        int iErr = errno;
        DIAG_LOG("Open %s failed: %s\n", strLock.c_str(), strerror(iErr));
        return iErr;  // the token is kept in memory, just not shared
    }
    // The exclusive lock covers only the write, not the request before it, so readers in other
    // processes are not held up by the network.
    flock(lockFd.fd, LOCK_EX);
    JsonPtr cache(json_object_new_object());
    json_object_object_add(cache.get(), "access_token", json_object_new_string(api.pszAccessToken));
    json_object_object_add(cache.get(), "time", json_object_new_int((int32_t)tNow));
    // A failed write is only logged, since the token in memory is valid and other processes can
    // fetch their own.
    if (Vapra_WriteFileAtomic(strCache.c_str(),
                              json_object_to_json_string_ext(cache.get(), JSON_C_TO_STRING_PRETTY)) != 0)
        DIAG_LOG("Access token cache not written\n");
    flock(lockFd.fd, LOCK_UN);
    return 0;
}

// An expiry that cannot be parsed counts as stale, which leads to a new fetch instead of endless
// reuse. With the two-hour margin of 7200 s and an expiry at 10000, credentials are still fresh at
// 2800 and stale from 2801.
bool LiveAPIInt::CredentialsStale(const char *pszExpires, time_t tNow)
{
    time_t tExpires = 0;
    if (Vapra_ParseExpires(pszExpires, &tExpires) != 0)
        return true;
    return tExpires - VAPRA_CREDENTIALS_MARGIN < tNow;
}

// Tells only whether a token is held; it may already be stale, which GetCredentials checks before
// reuse.
bool LiveAPIInt::HasCredentials(LiveAPI &api)
{
    Lock guard(&api.tAccessTokenMutex);
    return api.pszCredentialsToken != nullptr;
}

int LiveAPIInt::GetCredentials(LiveAPI &api, std::string &sToken, std::string &sEndpoint, time_t tNow)
{
    // Under the session mutex: the triple is read and replaced as a unit, and parallel
    // callers wait for one fetch instead of making their own.
    Lock guard(&api.tAccessTokenMutex);
    if (api.pszCredentialsToken &&
        (!api.pszCredentialsExpires || CredentialsStale(api.pszCredentialsExpires, tNow))) {
        DIAG_LOG("Storage credentials are stale\n");
        FreeStr(api.pszCredentialsToken);
    }
    if (api.pszCredentialsToken && api.pszCredentialsEndpoint) {
        sToken = api.pszCredentialsToken;
        sEndpoint = api.pszCredentialsEndpoint;
        return 0;
    }
    // Clears what is left of an incomplete triple, for example the endpoint that DropCredentials
    // keeps, so old and new parts are not mixed.
    FreeStr(api.pszCredentialsToken);
    FreeStr(api.pszCredentialsEndpoint);
    FreeStr(api.pszCredentialsExpires);

    std::string strAccess;
    int iRet = GetAccessToken(api, strAccess, tNow);
    // As in GetProperty, a positive code still comes with a usable access token.
    if (iRet < 0) {
        DIAG_LOG("GetAccessToken error %d\n", iRet);
        return iRet;
    }
    json_object *pJson = nullptr;
    iRet = GetJsonFromVapraAccountGet(&pJson, "/credentials", strAccess.c_str());
    JsonPtr owner(pJson);
    if (iRet < 0) {
        DIAG_LOG("GetJsonFromVapraAccountGet error %d\n", iRet);
        return iRet;
    }
    const char *pszToken = nullptr, *pszEndpoint = nullptr, *pszExpires = nullptr;
    if (Vapra_CredentialsOfAnswer(pJson, &pszToken, &pszEndpoint, &pszExpires) != 0)
        return -1;
    // Stored without a staleness test. Credentials that arrive already inside the margin are still
    // handed to this caller, and the next call fetches again.
    api.pszCredentialsToken = strdup(pszToken);
    api.pszCredentialsEndpoint = strdup(pszEndpoint);
    api.pszCredentialsExpires = strdup(pszExpires);
    // If one copy fails, all three are dropped, so the cache holds either a complete triple or no
    // token.
    if (!api.pszCredentialsToken || !api.pszCredentialsEndpoint || !api.pszCredentialsExpires) {
        FreeStr(api.pszCredentialsToken);
        FreeStr(api.pszCredentialsEndpoint);
        FreeStr(api.pszCredentialsExpires);
        return kErrNoMemory;
    }
    // These point into pJson, which owner keeps alive until the function returns; the assignments
    // make the caller's own copies.
    sToken = pszToken;
    sEndpoint = pszEndpoint;
    return 0;
}
