// Private seam of the daemon control library: what its sources share (vapra_lib.cpp: the users'
// homes, ids and groups, the app root's layout, shell lines as the user, the descriptor of
// $HOME/.vapra and the files read and written through it; vapra_lib_users.cpp: the global
// list; vapra_lib_daemon.cpp: which process is the user's daemon, and signalling it;
// vapra_lib_start.cpp: starting and stopping it; vapra_lib_account.cpp: sign-in and
// sign-out; vapra_lib_settings.cpp: settings, the sync folder check, the share registry;
// vapra_lib_socket.cpp: the user's sockets), and the reader of what a user's socket sends
// (the status table), apart from the child that connects as the user, so what a daemon (or
// whatever sits at the socket's path) sends can be checked alone. Not part of any program's
// interface.
#ifndef VAPRA_LIB_INT_H
#define VAPRA_LIB_INT_H

#include <errno.h>
#include <stddef.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "host.h"
#include "vapra_errors.h"

// Largest status table taken from a daemon.
#define VAPRA_MAX_STATUS (64 * 1024)

// Reads iFd to its end into strOut until llDeadline (milliseconds of CLOCK_MONOTONIC): 0;
// -E2BIG when more than cbMax bytes come; -ETIMEDOUT; or the negated errno. strOut holds what
// was read (the caller drops it on failure).
int VapraLib_ReadWithin(int iFd, long long llDeadline, size_t cbMax, std::string &strOut);

namespace vapralib {

// The user's configuration folder under $HOME, with and without its trailing "/".
extern const char kConfDir[];
extern const char kConfDirName[];

// A host named lock held for the guard's scope.
class HostLock
{
public:
    explicit HostLock(const std::string &strName)
    {
        iResult = Host_Lock_File(strName.c_str(), HOST_LOCK_TIMEOUT, &iFd);
    }
    ~HostLock()
    {
        if (iResult == 0)
            Host_Unlock_File(iFd);
    }
    HostLock(const HostLock &) = delete;
    HostLock &operator=(const HostLock &) = delete;
    bool Held() const { return iResult == 0; }
    int Result() const { return iResult; }

private:
    int iFd = -1;
    int iResult;
};

inline int NegErrno(int iDefault = kErrFailure) { return errno ? -errno : iDefault; }

// Host_Shell_Quote of str: one word of a shell line.
std::string Quote(const std::string &str);
// "app_root" of the deployment without a trailing "/"; its global user list, share registry
// and installed daemon.
std::string AppRoot();
std::string UserListPath();
std::string ShareRegPath();
std::string DaemonPath();
// Runs a finished command line: 0 and *piStatus when it ran, else negative.
int RunLine(const std::string &strLine, int *piStatus);
// "setuidgid 'user' " — the prefix that runs the rest of a line as the user.
std::string AsUser(const char *pszUser);
// The user's group list for setgroups (gid among them), looked up before a fork so that the
// child only switches ids; empty when the user database cannot give it.
std::vector<gid_t> UserGroups(const char *pszUser, gid_t gid);
// Opens $HOME/.vapra without following a link in its place: 0 and *piFd, or the negated
// errno (-ELOOP or -ENOTDIR when something other than a real folder is there).
int OpenConfDir(const char *pszHome, int *piFd);
// A regular file of $HOME/.vapra of at most cbMax bytes (Vapra_ReadFileAt), and a file written
// there for the user (Vapra_WriteFileAt): 0 or the negated errno.
int ReadUserConfFile(const char *pszHome, const char *pszName, size_t cbMax, std::string &strOut);
int WriteUserConfFile(const char *pszHome, const char *pszName, const std::string &strData, uid_t uid, gid_t gid,
                      mode_t iMode);
// The one deadline of a whole exchange with a user's socket: the deployment's
// "status_timeout_ms", 10 s by default (vapra_lib_socket.cpp).
int StatusTimeoutMs();
// Milliseconds of CLOCK_MONOTONIC.
long long NowMs();

}  // namespace vapralib

#endif
