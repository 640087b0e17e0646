// Private parts of the HTTP transport shared by the session code and the tests.
#ifndef VAPRA_API_INT_H
#define VAPRA_API_INT_H

#include <atomic>
#include <string>
#include <time.h>

#include "vapra_api.h"

// Largest answer body collected in memory: a listing page of 1000 elements with the longest
// names the storage takes, escaped, stays below 8 MiB.
#define VAPRA_MAX_BODY (16L * 1024 * 1024)
// Time limit of an account API request, before test-time scaling.
#define VAPRA_ACCOUNT_TIMEOUT_MS 45000L
// A stalled connection: connect timeout, and the low-speed limit (below 1 byte/s for this
// long, before test-time scaling).
#define VAPRA_CONNECT_TIMEOUT_S 30L
#define VAPRA_LOW_SPEED_TIME_MS 60000L

// Requests made by this thread end early once *pbCancel becomes true (null: never). Used by
// the user-information tasks, which their caller may give up on.
void Vapra_SetThreadCancelFlag(const std::atomic<bool> *pbCancel);

// The token endpoint POST of GetJsonFromVapraTokenPost, returning the HTTP status too (0 when
// there was no answer) and, for a non-2xx answer, its JSON error object in *ppJson (servers
// commonly refuse a grant with 400 and {"error": "invalid_grant"}). 0, or -1 when the
// transfer failed or a 2xx answer was not JSON.
int Vapra_TokenPost(json_object **ppJson, long *plStatus, const char *pszQuery, ...)
    __attribute__((format(printf, 3, 4)));

// Account GET returning the HTTP status too (0 when there was no answer).
int Vapra_AccountGet(json_object **ppJson, const char *pszApiName, const char *pszAccessToken, long *plStatus);

// Parses an answer body as the three JSON request helpers do: 0 and *ppJson (caller
// releases), or -1 (logged) when the body is not one JSON document nested at most
// HOST_JSON_MAX_DEPTH deep.
int Vapra_ParseJsonAnswer(const std::string &strBody, json_object **ppJson);

// `expires` text of a credentials answer as an absolute time, its zone applied ("Z",
// "+hh:mm", "+hhmm", "+hh"; no zone counts as UTC; fractions of a second are ignored).
// 0 and *ptTime, or -22 when the text is not such a time.
int Vapra_ParseExpires(const char *pszExpires, time_t *ptTime);

// A copy of the JSON text with every member whose name contains "token" replaced, for logs.
std::string Vapra_RedactedJson(json_object *pJson);

#endif
