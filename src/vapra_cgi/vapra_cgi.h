// The web management CGI: request dispatch, the actions of the management page, the OAuth
// login window and the sync-folder tree. One request per process; every action writes exactly
// one answer to standard output. Runs as root; the session user comes only from a valid NAS
// session, never from a parameter.
#ifndef VAPRA_CGI_H
#define VAPRA_CGI_H

#include <string>

#include <json-c/json.h>

class HostAppCgiAgent;
class LocalFSM;
class Vapra_Setting;
class VapraApiFSM;

// Runs one request: the exit status of the program (0; the answer carries any failure).
int VapraCgi_Main();

// A copy of pszText that stays inside a double-quoted JavaScript string and its script
// element: " and \ get a backslash, line feed and carriage return become \n and \r, "<" and
// the two Unicode line separators become \u escapes. Null gives "".
std::string jsStringEscape(const char *pszText);

// The two error tables: a new answer object ("success", "error_code", "error_msg").
json_object *Error_Response_of_Get(int iError);
json_object *Error_Response_of_Set(int iError);

// The "list_dir" action for the session user (writes the answer). Switches the whole process
// to the user. 0, or the error that was answered.
int Cgi_ListDir(HostAppCgiAgent *pAgent, const char *pszUser);

// Appends the child nodes of folder strPath to the array pArray: folders of the cloud side,
// of the NAS side (pLocal may be null) and of the excluded paths, partly excluded children
// expanded on their own threads. Returns 0.
int Get_Json_Children(Vapra_Setting *pConfig, VapraApiFSM *pRemote, LocalFSM *pLocal, json_object *pArray,
                      std::string strPath);

// The "conf" parameter of "set_conf" for pszUser, checked and read into pSetting: 0, or the
// error the action answers (-22 for text that is not an object or a "local_root" that is
// not a string, is relative or has a ".." component; SetJson's error). "/Home/..." becomes
// the user's folder under "home_root".
int VapraCgi_ReadConf(const char *pszConf, const char *pszUser, Vapra_Setting *pSetting);

// True when a "list_dir" path names a folder of the tree: "" (the top), or a path from the
// sync root ("/...") without a ".." component.
bool VapraCgi_IsTreePath(const char *pszPath);

// The sign-in's one-time states (login_state.cpp), llNow in seconds since the epoch.
// A state for the NAS session pszSid of pszUser, to send as OAuth "state": the one it was
// given before while that has more than half its life (a few minutes) left, else a new one.
// 0 and strState, -37 (lock) or negative.
int LoginState_Issue(const char *pszSid, const char *pszUser, long long llNow, std::string &strState);
// Takes a state away for good: 0 with the session and user it was given to when it was kept
// and has not expired; -ENOENT otherwise.
int LoginState_Take(const char *pszState, long long llNow, std::string &strSid, std::string &strUser);

// The "deletions" (parameter "do": "carry" or "restore") and "adopt_root" actions: the session
// user's answer to deletions the daemon holds or to a sync folder it halted on, handed to the
// running daemon (guard_actions.cpp). Each writes one answer.
void Cgi_Deletions(HostAppCgiAgent *pAgent, const char *pszUser);
void Cgi_AdoptRoot(const char *pszUser);

#endif
