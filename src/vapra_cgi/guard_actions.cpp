// The CGI's answers to the daemon's guards: "deletions" (do=carry|restore) for deletions the
// daemon holds, and "adopt_root" for a sync folder it halted on. Both only hand the session
// user's choice to the running daemon through its request file (written as the user); the
// daemon applies a choice only to the state the user saw. Answers: { "success": true }, the
// get-table's 3201 when the daemon is not running, the set-table otherwise.
#include "vapra_cgi.h"
#include "vapra_errors.h"

#include <stdio.h>
#include <string.h>

#include "host.h"
#include "vapra_request.h"
#include "vapra_util.h"

namespace {

void AnswerRequest(int iRet)
{
    if (iRet == 0) {
        fputs("{ \"success\": true }", stdout);
        fflush(stdout);
        return;
    }
    json_object *pAnswer = iRet == kErrNotRunning ? Error_Response_of_Get(iRet) : Error_Response_of_Set(iRet);
    if (pAnswer) {
        fputs(HostDoc_To_String(pAnswer), stdout);
        HostDoc_Free(pAnswer);
    } else {
        fputs("{ \"success\": false, \"error_code\": 5402, \"error_msg\": \"Out-of-memory!\" }", stdout);
    }
    fflush(stdout);
}

}  // namespace

void Cgi_Deletions(HostAppCgiAgent *pAgent, const char *pszUser)
{
    const char *pszDo = pAgent->ParamValue("do");
    if (!pszDo || (strcmp(pszDo, "carry") != 0 && strcmp(pszDo, "restore") != 0)) {
        AnswerRequest(kErrInvalid);
        return;
    }
    AnswerRequest(Request_Write(pszUser, "deletions", pszDo));
}

void Cgi_AdoptRoot(const char *pszUser) { AnswerRequest(Request_Write(pszUser, "adopt_root", nullptr)); }
