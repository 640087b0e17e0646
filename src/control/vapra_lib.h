// Per-user daemon control shared by the two front ends (vapra_cgi and vapractl): the global
// list of enabled users, the liveness test of a user's daemon, starting and stopping it as
// that user, writing the user's settings and authorisation files, reading the daemon's status
// socket and the share registration.
//
// Callers run as root. Every value placed into a command line is quoted to stay one word;
// files in a user's configuration folder are written, read and removed without following links
// the user may have planted there, read only as regular files within a size cap; the user's
// sockets are reached only by a child with the user's ids; a process is signalled only when it
// is the user's own vaprad. Results: 0 on success, a negative errno-style code on failure
// (-22 bad argument, -37 host lock not obtained, -12/-1 unreadable list, -17 list without users,
// -1 failed command). Strings handed back are malloc'd; the caller frees them.
#ifndef VAPRA_LIB_H
#define VAPRA_LIB_H

#include <sys/types.h>

#include "vapra_owners.h"

#include <stddef.h>

#include <string>

class Vapra_Setting;

// Home folder of a NAS user from the user database; -22 for a null argument, the negated errno
// for an unknown user.
int Get_Home_By_User(const char *pszUser, char **ppszHome);
// The same into an owner: pszHome holds the home, or null on failure.
int Get_Home_By_User(const char *pszUser, CStr &pszHome);
// A NAS user's user and group ids from the user database: 0, or the negated errno (-2 for an
// unknown user).
int Get_Ids_By_User(const char *pszUser, uid_t *pUid, gid_t *pGid);

// True when the process named by the user's pid file is the user's daemon: it runs the
// installed bin/vaprad with the user's ids and has the user's configuration folder as its
// working directory; stores that pid in *piPid when piPid is given.
bool Is_Daemon_Enabled(const char *pszUser, int *piPid);

// Sends iSig to the user's daemon (as Is_Daemon_Enabled finds it, pinned with pidfd_open before
// it is checked, so no other process can receive it) and, with iWaitMs > 0, waits up to that
// long for it to end. 0 when signalled (and, when waiting, ended); -ESRCH when no daemon of the
// user runs; -ETIMEDOUT when it still runs; -ENOSYS on a kernel without pidfd (before Linux
// 5.3): nothing is sent then, and stopping is left to the user's own start-stop-daemon
// (Stop_Daemon), which can reach only the user's processes.
int Signal_Daemon(const char *pszUser, int iSig, int iWaitMs);

// Global user list ("etc/vapra_setting.json" under the app root), each under the list's host lock.
int Check_User(const char *pszUser, bool *pbEnable);
int Add_User(const char *pszUser);
int Remove_User(const char *pszUser);

// Writes $HOME/.vapra/vapra_setting.json for the user (defaults when pSetting is null), owned by
// the user, under the host lock of that file.
int SaveConf(Vapra_Setting *pSetting, const char *pszUser, const char *pszHome);

// Loads the user's settings ($HOME/.vapra/vapra_setting.json, a regular file of at most 1 MiB,
// no link followed, never waited on). 0, -ENOENT (missing, unreadable or not JSON), -22
// (missing key) or -1 (version 1 or less).
int LoadUserConf(const char *pszHome, Vapra_Setting *pSetting);

// 0 when pszPhysical (a physical path) may be the user's sync folder: it neither is, contains
// nor lies inside the user's configuration folder or the daemon's temporary folder, compared
// by device and inode along the paths (names not made yet by name). -22 when it does.
int Check_Sync_Folder(const char *pszUser, const char *pszPhysical);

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

// What the user's socket pszName in $HOME/.vapra answers, read to its end (nothing is sent):
// connected to by a child process running with the user's ids, so a link or a socket the user
// planted reaches only what the user may reach. The whole exchange ends within iDeadlineMs
// (-ETIMEDOUT) and takes at most cbMax bytes (-E2BIG beyond). 0 and strOut, or the negated
// errno of the connection (-ENOENT, -ECONNREFUSED, -EACCES, ...).
int Read_User_Socket(const char *pszUser, const char *pszName, int iDeadlineMs, size_t cbMax, std::string &strOut);

// The daemon's status fragment read from its socket into *ppszStatus (Read_User_Socket with the
// deployment's "status_timeout_ms", 10 s by default, and 64 KiB).
int GetStatus(const char *pszUser, char **ppszStatus);

// Records (or, with a null path, forgets) the share that holds the user's sync folder and
// registers the app's shares with the host.
int RegisterShareFolder(const char *pszUser, const char *pszPath);

#endif
