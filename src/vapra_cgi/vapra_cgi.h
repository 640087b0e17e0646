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
int Get_Json_Children(Vapra_Setting *pConfig, VapraApiFSM *pRemote, LocalFSM *pLocal,
                      json_object *pArray, std::string strPath);

// Loads $HOME/.vapra/vapra_setting.json without following a link or waiting on a FIFO placed
// there. Results as Vapra_Setting::Load (0, -2, -22, -1 for version 1 or less).
int VapraCgi_LoadUserSetting(const char *pszHome, Vapra_Setting *pSetting);

#endif
