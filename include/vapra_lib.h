// Per-user daemon control shared by the two front ends (vapra_cgi and vapractl): the global
// list of enabled users, the liveness test of a user's daemon, starting and stopping it as
// that user, writing the user's settings and authorisation files, reading the daemon's status
// socket and the share registration.
//
// Callers run as root. Every value placed into a command line is quoted to stay one word, and
// files in a user's configuration folder are written, read and removed without following links
// the user may have planted there. Results: 0 on success, a negative errno-style code on failure
// (-22 bad argument, -37 host lock not obtained, -12/-1 unreadable list, -17 list without users,
// -1 failed command). Strings handed back are malloc'd; the caller frees them.
#ifndef VAPRA_LIB_H
#define VAPRA_LIB_H

#include "vapra_owners.h"

class Vapra_Setting;

// Home folder of a NAS user from the user database; -22 for a null argument, the negated errno
// for an unknown user.
int Get_Home_By_User(const char *pszUser, char **ppszHome);
// The same into an owner: pszHome holds the home, or null on failure.
int Get_Home_By_User(const char *pszUser, CStr &pszHome);

// True when the process named by the user's pid file has the user's configuration folder as its
// working directory; stores that pid in *piPid when piPid is given.
bool Is_Daemon_Enabled(const char *pszUser, int *piPid);

// Global user list ("etc/vapra_setting.json" under the app root), each under the list's host lock.
int Check_User(const char *pszUser, bool *pbEnable);
int Add_User(const char *pszUser);
int Remove_User(const char *pszUser);

// Writes $HOME/.vapra/vapra_setting.json for the user (defaults when pSetting is null), owned by
// the user, under the host lock of that file.
int SaveConf(Vapra_Setting *pSetting, const char *pszUser, const char *pszHome);

// Exchanges an OAuth authorisation code and stores the answer as the user's auth.json (0600,
// owned by the user).
int Login(const char *pszUser, const char *pszCode);

// *pbLogin = the user's auth.json holds a non-empty refresh token.
int Check_Login(const char *pszUser, bool *pbLogin);

// Removes the user's configuration folder and share registration.
int Logout(const char *pszUser);

// Start / stop one user's daemon as that user; iTimeout in milliseconds.
int Start_Daemon(const char *pszUser);
int Stop_Daemon(const char *pszUser, int iTimeout);

// Start / stop the daemons of every listed user, holding the list's lock throughout.
int Start_All();
int Stop_All();

// The daemon's status fragment read from its socket into *ppszStatus.
int GetStatus(const char *pszUser, char **ppszStatus);

// Records (or, with a null path, forgets) the share that holds the user's sync folder and
// registers the app's shares with the host.
int RegisterShareFolder(const char *pszUser, const char *pszPath);

#endif
