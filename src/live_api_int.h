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
    static int GetCredentials(LiveAPI &api, std::string &sToken, std::string &sEndpoint,
                              time_t tNow);
    // True when credentials expiring at pszExpires are stale at tNow (also when unreadable).
    static bool CredentialsStale(const char *pszExpires, time_t tNow);
    static bool HasCredentials(LiveAPI &api);
    static std::string AccessTokenCachePath(LiveAPI &api);
    static const std::atomic<bool> *CancelFlag(LiveAPI *pAPI);
};

// Writes pszText to pszPath through a fresh temporary file in the same folder (mode 0600
// from creation), flushed to disk and renamed over the old file: never a half-written
// file. 0 or the negated errno.
int Vapra_WriteFileAtomic(const char *pszPath, const char *pszText);

#endif
