// Clock seam of the cloud session, for tests only: the token-age and credential-staleness
// logic with "now" passed in, so 15-second and 2-hour windows are tested without waiting.
#ifndef VAPRA_LIVE_API_INT_H
#define VAPRA_LIVE_API_INT_H

#include <string>
#include <time.h>

#include "vapra_api.h"

// An access token is used for at most this many seconds after it was obtained.
#define VAPRA_TOKEN_LIFETIME 15
// A token from the shared cache file is adopted only up to this age.
#define VAPRA_TOKEN_CACHE_AGE 14
// Cached storage credentials count as stale from this many seconds before they expire.
#define VAPRA_CREDENTIALS_MARGIN 7200

struct LiveAPIInt {
    static int GetAccessToken(LiveAPI &api, std::string &sToken, time_t tNow);
    static int RefreshAccessToken(LiveAPI &api, time_t tNow);
    static int GetCredentials(LiveAPI &api, std::string &sToken, std::string &sEndpoint, time_t tNow);
    // True when credentials expiring at pszExpires are stale at tNow (also when unreadable).
    static bool CredentialsStale(const char *pszExpires, time_t tNow);
    static bool HasCredentials(LiveAPI &api);
    static std::string AccessTokenCachePath(LiveAPI &api);
    static const std::atomic<bool> *CancelFlag(LiveAPI *pAPI);
};

// What the session reads from the answers of the token endpoint and the account API and
// from the shared token cache, each apart from its request. Documents are borrowed; the
// strings handed back point into them.
//  - a code exchange answer: 0 when it holds a refresh token, else -129 (its
//    "error_description" becomes g_str_errnomsg);
int Vapra_CheckAuthAnswer(json_object *pJson);
//  - a refresh answer of HTTP status lStatus: 0 and *ppszAccessToken (caller frees), -126
//    for "invalid_grant" (whatever the status), -1 for any other error, a status outside
//    200-299 or no token, -12;
int Vapra_AccessTokenOfAnswer(json_object *pJson, long lStatus, char **ppszAccessToken);
//  - the token cache: true with the token and its time when that time lies at most
//    VAPRA_TOKEN_CACHE_AGE seconds before tNow (and not after it);
bool Vapra_CachedAccessToken(json_object *pJson, time_t tNow, const char **ppszToken, time_t *ptTime);
//  - a credentials answer: 0 with token, endpoint and a readable expiry, else -1;
int Vapra_CredentialsOfAnswer(json_object *pJson, const char **ppszToken, const char **ppszEndpoint,
                              const char **ppszExpires);
//  - the account and usage answers: 0 and the front ends' user information (caller
//    releases), -152 when a member is missing, -12.
int Vapra_UserInfoOfAnswers(json_object *pUser, json_object *pUsage, json_object **ppInfo);

namespace liveapi {
// The string member pszKey of pJson, or null when it is missing or not a string
// (live_api_answers.cpp; the session's readers share it).
const char *JsonStr(json_object *pJson, const char *pszKey);
}  // namespace liveapi

#endif
