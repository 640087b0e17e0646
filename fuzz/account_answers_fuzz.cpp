// Answers of the token endpoint and the account API, and the files the session keeps from
// them: the body through the transport's JSON parse, then each reader of the session on the
// same document (code exchange, refresh, token cache, credentials with their expiry, user
// details with usage), the log's redacted copy, the refresh token read back from an
// auth.json holding the bytes, and the login window's alert text made from the server's
// error description.
#include "fuzz_support.h"

#include "live_api_int.h"
#include "vapra_api_int.h"
#include "vapra_cgi.h"

#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

const time_t kNow = 1800000000;

// The escaped text stays inside a double-quoted script string and its script element.
void CheckScriptString(const std::string &str)
{
    for (size_t i = 0; i < str.size(); ++i) {
        unsigned char c = (unsigned char)str[i];
        if (c == '\\') {
            ++i;
            continue;
        }
        FUZZ_CHECK(c != '"' && c != '\n' && c != '\r' && c != '<');
        FUZZ_CHECK(!(c == 0xE2 && i + 2 < str.size() && (unsigned char)str[i + 1] == 0x80 &&
                     ((unsigned char)str[i + 2] == 0xA8 || (unsigned char)str[i + 2] == 0xA9)));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t iSize)
{
    static const std::string strAuth = fuzz::Scratch() + "/auth.json";
    fuzz::WriteFile(strAuth, pData, iSize);
    free(GetRefreshToken(strAuth.c_str()));

    json_object *pDoc = nullptr;
    if (Vapra_ParseJsonAnswer(std::string(reinterpret_cast<const char *>(pData), iSize), &pDoc) != 0)
        return 0;
    JsonPtr doc(pDoc);

    g_str_errnomsg = "";
    if (Vapra_CheckAuthAnswer(pDoc) != 0)
        CheckScriptString(jsStringEscape(g_str_errnomsg.str().c_str()));

    // A refresh answer as a success and as a refusal (the server's error status).
    for (long lStatus : {200L, 400L}) {
        char *pszAccess = nullptr;
        int iRet = Vapra_AccessTokenOfAnswer(pDoc, lStatus, &pszAccess);
        FUZZ_CHECK((iRet == 0) == (pszAccess != nullptr));
        FUZZ_CHECK(lStatus == 200 || iRet != 0);
        free(pszAccess);
    }

    const char *pszCached = nullptr;
    time_t tCached = 0;
    if (Vapra_CachedAccessToken(pDoc, kNow, &pszCached, &tCached)) {
        // Only a token obtained in the last seconds is taken from the cache.
        FUZZ_CHECK(tCached <= kNow && kNow - tCached <= VAPRA_TOKEN_CACHE_AGE);
    }

    const char *pszToken = nullptr, *pszEndpoint = nullptr, *pszExpires = nullptr;
    if (Vapra_CredentialsOfAnswer(pDoc, &pszToken, &pszEndpoint, &pszExpires) == 0)
        LiveAPIInt::CredentialsStale(pszExpires, kNow);

    json_object *pInfo = nullptr;
    if (Vapra_UserInfoOfAnswers(pDoc, pDoc, &pInfo) == 0) {
        FUZZ_CHECK(pInfo != nullptr);
        json_object_put(pInfo);
    }
    Vapra_RedactedJson(pDoc);
    return 0;
}
