// File helpers by path for folders and files a program owns (its configuration and state
// folders, the host's system folders): folder creation with parents, the folder of a path,
// a file replaced whole through a temporary file, and the check that a name taken from the
// cloud cannot leave the folder it is mapped into. These follow links: a root-run program
// acting in a user's folder uses the descriptor-relative helpers (path_beneath.h,
// Vapra_*At in vapra_util.h) instead.
#ifndef VAPRA_FS_UTIL_H
#define VAPRA_FS_UTIL_H

#include <stddef.h>
#include <sys/types.h>

#include <string>

// Creates pszPath and its missing parents (mode iMode, an existing folder is fine). 0, the
// negated errno of the step that failed (its path in *pstrFailed when given) or -ENOTDIR
// when pszPath exists as something else.
int Vapra_MakeDirs(const char *pszPath, mode_t iMode = 0755, std::string *pstrFailed = nullptr);

// The folder part of a path: "" when it has no "/", "/" for a name in the root
// ("/a/b": "/a", "/b": "/", "b": "").
std::string Vapra_FolderOf(const char *pszPath);

// True when a remote path (begins with "/") may be mapped below a local folder: no "." or
// ".." component, so "<root><path>" stays inside <root> whatever the cloud holds.
bool VapraFsm_IsSafeRemotePath(const char *pszPath);

// How a replaced file gets its mode and owner.
enum class ReplaceMode {
    kPrivate,  // mode 0600 from creation, owned by the caller
    kKeepOld,  // the mode and owner of the file it replaces (root keeps the owner), or
               // 0644 less the umask for a new file
};

// Writes cbData bytes of pData to pszPath through a fresh temporary file beside it
// (".<name>.XXXXXX"), flushed to disk and renamed over the old file: a reader sees the old
// or the new contents, never a half-written file. 0 or the negated errno; failures logged.
int Vapra_ReplaceFile(const char *pszPath, const char *pData, size_t cbData, ReplaceMode mode);

// Vapra_ReplaceFile of the text pszText, private (mode 0600).
int Vapra_WriteFileAtomic(const char *pszPath, const char *pszText);

#endif
