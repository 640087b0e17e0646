// What the CGI's sources share (vapra_cgi.cpp: dispatch; cgi_answers.cpp: writing answers;
// cgi_actions.cpp: the page's actions; cgi_login_window.cpp: the OAuth login window). Not
// part of any interface; in a namespace of its own so the names stay the CGI's.
#ifndef VAPRA_CGI_INT_H
#define VAPRA_CGI_INT_H

#include <string>

#include <json-c/json.h>

#include "vapra_owners.h"

class HostAppCgiAgent;

namespace vapracgi {

extern const char kAnswerTrue[];
extern const char kAnswerNoSession[];
extern const char kAnswerNoAct[];
extern const char kAnswerUnknownAct[];
extern const char kAnswerNoHome[];

// Answers (cgi_answers.cpp): each writes to standard output and flushes.
void WriteText(const char *pszText);
// Writes the answer object and releases it.
void WriteAnswer(json_object *pAnswer);
// The formats with fixed message texts of the CGI only (never user text).
void WriteCode(int iCode);
void WriteCodeMsg(int iCode, const char *pszMsg);
void AnswerGetError(int iError);
void AnswerSetError(int iError);
json_object *ErrorObject(int iCode, const std::string &strMsg);
std::string SystemText(int iError);
json_object *SuccessObject();
// Answers {"success": true, pszKey: bValue}.
void AnswerBool(const char *pszKey, bool bValue);
// Answers {"success": true, pszKey: pChild}, handing pChild to the answer (or freeing it).
void AnswerDict(const char *pszKey, json_object *pChild);

// Helpers of the actions (cgi_actions.cpp).
bool VolumeReadonly();

// The page's actions (cgi_actions.cpp): each writes one answer.
void Cgi_CheckEnable(const char *pszUser);
void Cgi_Enable(const char *pszUser);
void Cgi_Disable(const char *pszUser);
void Cgi_CheckLogin(const char *pszUser, const char *pszSid);
void Cgi_CheckSet(const char *pszUser);
void Cgi_Logout(const char *pszUser);
void Cgi_UserInfo(const char *pszUser);
void Cgi_Status(const char *pszUser);
void Cgi_Summary(const char *pszUser);
void Cgi_GetConf(const char *pszUser);
void Cgi_SetConf(HostAppCgiAgent *pAgent, const char *pszUser);

// The OAuth login window (cgi_login_window.cpp): the answer to "act=login" without a session.
void LoginWindow(HostAppCgiAgent *pAgent);

}  // namespace vapracgi

#endif
