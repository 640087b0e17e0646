// The CGI's answers: the fixed answer texts, the writers of an answer object or a code, and
// the two error tables that turn a result code into the page's error code and message.
// Every action writes exactly one answer through these.
#include "vapra_cgi.h"
#include "vapra_cgi_int.h"
#include "vapra_errors.h"

#include "host.h"
#include "vapra_api.h"
#include "vapra_lib.h"
#include "vapra_owners.h"
#include "vapra_summary.h"
#include "vapra_util.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>

#include <curl/curl.h>
#include <openssl/evp.h>

namespace vapracgi {

// Builds JSON answers and sends them to standard output, flushing after each write. An object
// passes from a builder to WriteAnswer, which prints and frees it; a builder that fails returns
// null, and WriteAnswer turns that null into a fixed out-of-memory text, so results can be passed
// on unchecked. The error tables return their object instead of writing it, which lets other
// actions print it themselves. jsStringEscape stands apart: it prepares text for a script literal
// in the login window.
extern const char kAnswerTrue[] = "{ \"success\": true }";
extern const char kAnswerNoSession[] = "{ \"success\": false, \"error_code\": 5000 }";
extern const char kAnswerNoAct[] = "{ \"success\": false, \"error_code\": 5301 }";
extern const char kAnswerUnknownAct[] = "{ \"success\": false, \"error_code\": 3202 }";
extern const char kAnswerNoHome[] = "{ \"success\": false, \"error_code\": 5302 }";
// These two are printf formats, so they must go through printf with matching arguments and not
// through WriteText.
extern const char kFormatCode[] = "{ \"success\": false, \"error_code\": %d }\n";
extern const char kFormatCodeMsg[] = "{ \"success\": false, \"error_code\": %d, \"error_msg\": \"%s\" }\n";

void WriteText(const char *pszText)
{
    // Written with fputs, so a percent sign in the text comes out as it is.
    fputs(pszText, stdout);
    fflush(stdout);
}

// Writes the answer object and releases it.
void WriteAnswer(json_object *pAnswer)
{
    if (!pAnswer) {
        WriteText("{ \"success\": false, \"error_code\": 5402, \"error_msg\": \"Out-of-memory!\" }");
        return;
    }
    WriteText(HostDoc_To_String(pAnswer));
    HostDoc_Free(pAnswer);
}

// The formats with fixed message texts of this file only (never user text).
void WriteCode(int iCode)
{
    printf(kFormatCode, iCode);
    fflush(stdout);
}
void WriteCodeMsg(int iCode, const char *pszMsg)
{
    // The message lands between the quotes unescaped; a quote or backslash in it would break the
    // JSON.
    printf(kFormatCodeMsg, iCode, pszMsg);
    fflush(stdout);
}

void AnswerGetError(int iError) { WriteAnswer(Error_Response_of_Get(iError)); }
void AnswerSetError(int iError) { WriteAnswer(Error_Response_of_Set(iError)); }

// The caller owns the result. If one add fails, the partly filled object is freed and null
// returned, so an incomplete answer is never handed out.
json_object *ErrorObject(int iCode, const std::string &strMsg)
{
    json_object *pObj = HostDoc_Dict_Init();
    if (!pObj)
        return nullptr;
    if (HostDoc_Dict_Add_Bool(pObj, "success", false) != 0 ||
        HostDoc_Dict_Add_Int(pObj, "error_code", iCode) != 0 ||
        HostDoc_Dict_Add_Str(pObj, "error_msg", strMsg.c_str()) != 0) {
        HostDoc_Free(pObj);
        return nullptr;
    }
    return pObj;
}

// Expects a negative errno value: -2 gives "No such file or directory (-2)." on Linux.
std::string SystemText(int iError)
{
    char szMsg[512];
    snprintf(szMsg, sizeof(szMsg), "%s (%d).", strerror(-iError), iError);
    return szMsg;
}

json_object *SuccessObject()
{
    json_object *pObj = HostDoc_Dict_Init();
    if (pObj && HostDoc_Dict_Add_Bool(pObj, "success", true) != 0) {
        HostDoc_Free(pObj);
        pObj = nullptr;
    }
    return pObj;
}

// Answers {"success": true, pszKey: bValue}.
void AnswerBool(const char *pszKey, bool bValue)
{
    json_object *pObj = SuccessObject();
    if (pObj && HostDoc_Dict_Add_Bool(pObj, pszKey, bValue) != 0) {
        HostDoc_Free(pObj);
        pObj = nullptr;
    }
    WriteAnswer(pObj);
}

// Answers {"success": true, pszKey: pChild}, handing pChild to the answer (or freeing it).
void AnswerDict(const char *pszKey, json_object *pChild)
{
    json_object *pObj = SuccessObject();
    if (pObj && HostDoc_Dict_Add_Dict(pObj, pszKey, pChild) != 0) {
        HostDoc_Free(pObj);
        pObj = nullptr;
    } else if (!pObj) {
        // Without an answer object nothing has taken pChild, so its reference is dropped here.
        json_object_put(pChild);
    }
    WriteAnswer(pObj);
}

}  // namespace vapracgi

using namespace vapracgi;

/* ---------------------------------------------------------------- shared pieces */

std::string jsStringEscape(const char *pszText)
{
    std::string strOut;
    if (!pszText)
        return strOut;
    for (const char *p = pszText; *p; ++p) {
        // Plain char may be signed, and then the comparison with 0xE2 below would never match.
        unsigned char c = (unsigned char)*p;
        // The result fits a double-quoted literal only, since single quotes pass unchanged.
        if (c == '"' || c == '\\') {
            strOut += '\\';
            strOut += (char)c;
        } else if (c == '\n') {
            strOut += "\\n";
        } else if (c == '\r') {
            strOut += "\\r";
        } else if (c == '<') {
            // A "</script>" inside the message would otherwise end the script element, even within
            // a string literal.
            strOut += "\\u003c";
        } else if (c == 0xE2 && (unsigned char)p[1] == 0x80 &&
                   ((unsigned char)p[2] == 0xA8 || (unsigned char)p[2] == 0xA9)) {
            // U+2028 / U+2029 end a string literal in older script engines.
            strOut += (unsigned char)p[2] == 0xA8 ? "\\u2028" : "\\u2029";
            // Together with the loop's own step this skips the three bytes of the character.
            p += 2;
        } else {
            strOut += (char)c;
        }
    }
    return strOut;
}

// Call it only for failures: 0 would also fall to the default and be answered as error 5006.
json_object *Error_Response_of_Get(int iError)
{
    switch (iError) {
    case kErrNotRunning: return ErrorObject(3201, "Deamon isn't running, please enable vapra.");
    case kErrAccountInfo: return ErrorObject(5042, "Server response error data.");
    case kErrNotLoggedIn:
    case kErrNoFile: return ErrorObject(5028, "Authentication file is not found. User is not login!");
    case kErrHostLock: return ErrorObject(5022, "Can't lock the configuration file.");
    case kErrNoMemory: return ErrorObject(5402, "Out-of-memory!");
    default: return ErrorObject(5006, SystemText(iError));
    }
}

// kErrNotRunning and kErrAccountInfo have no case here and would end as 5401, which is why the
// guard actions send kErrNotRunning to the get table.
json_object *Error_Response_of_Set(int iError)
{
    switch (iError) {
    case kErrNoRefreshToken: return ErrorObject(5501, strerror(EKEYREJECTED));
    case kErrNotLoggedIn:
    case kErrNoFile: return ErrorObject(5028, "Authentication file is not found. User is not login!");
    case kErrHostLock: return ErrorObject(5022, "Can't lock the configuration file.");
    case kErrNoMemory: return ErrorObject(5402, "Out-of-memory!");
    default: return ErrorObject(5401, SystemText(iError));
    }
}
