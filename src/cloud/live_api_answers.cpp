// The session's answer readers: pure functions from the OAuth server's and the account
// API's JSON (and the storage credentials' expiry text) to tokens, times and the front ends'
// user information. No I/O; the tests hand them answers through live_api_int.h.
#include "host.h"
#include "live_api_int.h"
#include "vapra_api_int.h"
#include "vapra_errors.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

namespace liveapi {

// Returns a pointer into the document, valid only while the document lives. The type test is
// needed because json_object_get_string would turn a number or an object into text, and a wrongly
// typed field has to count as absent.
const char *JsonStr(json_object *pJson, const char *pszKey)
{
    json_object *pVal = nullptr;
    if (!pJson || !json_object_object_get_ex(pJson, pszKey, &pVal) || !json_object_is_type(pVal, json_type_string))
        return nullptr;
    return json_object_get_string(pVal);
}

}  // namespace liveapi

using liveapi::JsonStr;

namespace {

// Integers only: a number with a fraction or a quoted number is refused. On failure *pllValue
// keeps its value, so callers must test the result.
bool JsonInt64(json_object *pJson, const char *pszKey, int64_t *pllValue)
{
    json_object *pVal = nullptr;
    if (!pJson || !json_object_object_get_ex(pJson, pszKey, &pVal) || !json_object_is_type(pVal, json_type_int))
        return false;
    *pllValue = json_object_get_int64(pVal);
    return true;
}

}  // namespace

// Converts an ISO 8601 style time to seconds since the epoch. "2024-05-01T12:00:00.5+02:00" has an
// offset of 7200 s, which is subtracted from 12:00:00 to give 10:00:00 UTC; the fraction is
// dropped. A text without a zone is read as UTC.
int Vapra_ParseExpires(const char *pszExpires, time_t *ptTime)
{
    if (!pszExpires || !ptTime)
        return kErrInvalid;
    int iYear, iMon, iDay, iHour, iMin, iSec, iUsed = 0;
    // %n is not counted in sscanf's result, so six conversions are expected. Its value gives the
    // position where the fraction or zone begins.
    if (sscanf(pszExpires, "%4d-%2d-%2dT%2d:%2d:%2d%n", &iYear, &iMon, &iDay, &iHour, &iMin, &iSec, &iUsed) != 6 ||
        iUsed == 0)
        return kErrInvalid;
    // %2d also accepts a sign, so "-1" can come through as an hour and the lower bounds are
    // needed. Second 60 is allowed for leap seconds, and timegm carries it into the next minute.
    if (iMon < 1 || iMon > 12 || iDay < 1 || iDay > 31 || iHour > 23 || iMin > 59 || iSec > 60 || iHour < 0 ||
        iMin < 0 || iSec < 0)
        return kErrInvalid;
    const char *p = pszExpires + iUsed;
    if (*p == '.' || *p == ',') {  // fractions of a second
        ++p;
        while (*p >= '0' && *p <= '9')
            ++p;
    }
    long lOffset = 0;  // seconds east of UTC
    if (*p == 'Z' || *p == 'z') {
        ++p;
    } else if (*p == '+' || *p == '-') {
        int iSign = *p == '-' ? -1 : 1;
        ++p;
        int iHh = 0, iMm = 0;
        // Each test stops at the terminating zero, so a text that ends right after the sign is
        // refused without reading past its end.
        if (!(p[0] >= '0' && p[0] <= '9' && p[1] >= '0' && p[1] <= '9'))
            return kErrInvalid;
        iHh = (p[0] - '0') * 10 + (p[1] - '0');
        p += 2;
        if (*p == ':')
            ++p;
        // The minutes may be left out: "+05", "+0530" and "+05:30" are all accepted, the last two
        // giving 19800 s.
        if (p[0] >= '0' && p[0] <= '9' && p[1] >= '0' && p[1] <= '9') {
            iMm = (p[0] - '0') * 10 + (p[1] - '0');
            p += 2;
        }
        if (iHh > 23 || iMm > 59)
            return kErrInvalid;
        lOffset = iSign * (iHh * 3600L + iMm * 60L);
    }
    // Anything left after the zone makes the whole text invalid, so a damaged value is not half
    // accepted.
    if (*p != '\0')
        return kErrInvalid;
    struct tm tmExp;
    memset(&tmExp, 0, sizeof(tmExp));
    tmExp.tm_year = iYear - 1900;
    tmExp.tm_mon = iMon - 1;
    tmExp.tm_mday = iDay;
    tmExp.tm_hour = iHour;
    tmExp.tm_min = iMin;
    tmExp.tm_sec = iSec;
    *ptTime = timegm(&tmExp) - lOffset;
    return 0;
}

/* ---------------------------------------------------------------- answers */

int Vapra_CheckAuthAnswer(json_object *pJson)
{
    // Only a refresh token makes the answer worth storing, since that is what GetRefreshToken
    // later looks for in the file.
    if (JsonStr(pJson, "refresh_token"))
        return 0;
    DIAG_LOG("Get Refresh Token Error.\n");
    const char *pszDesc = JsonStr(pJson, "error_description");
    if (pszDesc) {
        DIAG_LOG("Error Description:%s\n", pszDesc);
        // Keeps the server's own explanation in the shared message variable, beyond the generic
        // code returned here.
        g_str_errnomsg = pszDesc;
    }
    return kErrNoRefreshToken;
}

int Vapra_AccessTokenOfAnswer(json_object *pJson, long lStatus, char **ppszAccessToken)
{
    *ppszAccessToken = nullptr;
    json_object *pError = nullptr;
    // Looked at before the status, because a refusal usually comes with an error status and would
    // otherwise be taken for a passing failure. Only the exact text "invalid_grant" yields
    // kErrNotLoggedIn, the code that makes the session drop its login.
    if (json_object_object_get_ex(pJson, "error", &pError)) {
        DIAG_LOG("Get Access Token Error:\n%s\n", Vapra_RedactedJson(pJson).c_str());
        const char *pszError = JsonStr(pJson, "error");
        // A refused grant, whatever the status it came with (servers commonly send 400).
        return (pszError && strcmp(pszError, "invalid_grant") == 0) ? kErrNotLoggedIn : -1;
    }
    if (lStatus < 200 || lStatus > 299) {
        DIAG_LOG("Get json obj error.\n");
        return -1;
    }
    const char *pszToken = JsonStr(pJson, "access_token");
    if (!pszToken) {
        DIAG_LOG("Get Access Token Error:\n%s\n", Vapra_RedactedJson(pJson).c_str());
        return -1;
    }
    *ppszAccessToken = strdup(pszToken);
    return *ppszAccessToken ? 0 : kErrNoMemory;
}

// Accepts an entry dated from tNow minus VAPRA_TOKEN_CACHE_AGE up to tNow, both ends included: at
// 1000 an entry of 1000 passes and one of 1001 does not. The token returned still belongs to
// pJson. A missing document, as after a failed read, simply gives false.
bool Vapra_CachedAccessToken(json_object *pJson, time_t tNow, const char **ppszToken, time_t *ptTime)
{
    int64_t llTime = 0;
    const char *pszCached = JsonStr(pJson, "access_token");
    // A time ahead of now (the clock went back, or the file is damaged) would keep a dead
    // token for as long as the difference: only the last few seconds count.
    if (!pszCached || !JsonInt64(pJson, "time", &llTime) || llTime > tNow || llTime < tNow - VAPRA_TOKEN_CACHE_AGE)
        return false;
    *ppszToken = pszCached;
    *ptTime = (time_t)llTime;
    return true;
}

int Vapra_CredentialsOfAnswer(json_object *pJson, const char **ppszToken, const char **ppszEndpoint,
                              const char **ppszExpires)
{
    const char *pszToken = JsonStr(pJson, "token");
    const char *pszEndpoint = JsonStr(pJson, "endpoint");
    const char *pszExpires = JsonStr(pJson, "expires");
    time_t tExpires = 0;
    // The expiry is parsed here only to prove that it can be, so CredentialsStale can judge later
    // what the session stores. The three outputs are written together or not at all, and they
    // point into pJson.
    if (!pszToken || !pszEndpoint || !pszExpires || Vapra_ParseExpires(pszExpires, &tExpires) != 0) {
        DIAG_LOG("Credentials answer incomplete: %s\n", Vapra_RedactedJson(pJson).c_str());
        return -1;
    }
    *ppszToken = pszToken;
    *ppszEndpoint = pszEndpoint;
    *ppszExpires = pszExpires;
    return 0;
}

int Vapra_UserInfoOfAnswers(json_object *pUser, json_object *pUsage, json_object **ppInfo)
{
    *ppInfo = nullptr;
    const char *pszFirst = JsonStr(pUser, "firstname");
    const char *pszLast = JsonStr(pUser, "lastname");
    const char *pszEmail = JsonStr(pUser, "email");
    int64_t llQuota = 0, llUsed = 0;
    bool bQuota = JsonInt64(pUsage, "quota", &llQuota);
    bool bUsed = JsonInt64(pUsage, "used", &llUsed);
    // Names, quota and usage are required, and the log line names the first one missing. The email
    // is optional and is replaced by a fixed text further down.
    if (!pszFirst) {
        DIAG_LOG("firstname\n");
        return kErrAccountInfo;
    }
    if (!pszLast) {
        DIAG_LOG("lastname\n");
        return kErrAccountInfo;
    }
    if (!bQuota) {
        DIAG_LOG("quota\n");
        return kErrAccountInfo;
    }
    if (!bUsed) {
        DIAG_LOG("used\n");
        return kErrAccountInfo;
    }
    JsonPtr info(json_object_new_object());
    if (!info)
        return kErrNoMemory;
    // Each added value becomes the property of the new document, so the source documents can be
    // freed independently afterwards.
    json_object_object_add(info.get(), "first_name", json_object_new_string(pszFirst));
    json_object_object_add(info.get(), "last_name", json_object_new_string(pszLast));
    json_object_object_add(info.get(), "link", json_object_new_string(Deploy_GetString("file_browser_link")));
    json_object_object_add(info.get(), "name", json_object_new_string(pszEmail ? pszEmail : "Unknow"));
    json_object_object_add(info.get(), "quota", json_object_new_int64(llQuota));
    // The account API's figures are not trusted to keep the difference in range.
    int64_t llAvailable = 0;
    // Normally quota 100 and used 30 give 70, and used 130 gives -30, which is passed on as it is.
    // Overflow needs operands of opposite sign: a negative used pushes the result past the top, as
    // with INT64_MAX minus -1, and a positive one past the bottom, so the sign of llUsed picks the
    // limit.
    if (__builtin_sub_overflow(llQuota, llUsed, &llAvailable))
        llAvailable = llUsed < 0 ? INT64_MAX : INT64_MIN;
    json_object_object_add(info.get(), "available", json_object_new_int64(llAvailable));
    *ppInfo = info.release();
    return 0;
}
