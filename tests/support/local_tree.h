// Small helpers for tests that work on a real temporary folder tree: a self-removing temp
// folder and one-line file, folder and listing helpers. Header only.
#ifndef VAPRA_TEST_LOCAL_TREE_H
#define VAPRA_TEST_LOCAL_TREE_H

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>

namespace localtree {

inline int RemoveOne(const char *pszPath, const struct stat *, int, struct FTW *) { return remove(pszPath); }

// Removes a whole tree (no shell).
inline void RemoveTree(const std::string &strPath) { nftw(strPath.c_str(), RemoveOne, 32, FTW_DEPTH | FTW_PHYS); }

// A fresh folder under /tmp, removed with everything in it at the end of its scope.
class TempDir
{
public:
    explicit TempDir(const char *pszTag = "vapra_lt")
    {
        std::string strTemplate = std::string("/tmp/") + pszTag + ".XXXXXX";
        char szBuf[256];
        snprintf(szBuf, sizeof(szBuf), "%s", strTemplate.c_str());
        const char *p = mkdtemp(szBuf);
        strPath = p ? p : "";
    }
    ~TempDir()
    {
        if (!strPath.empty())
            RemoveTree(strPath);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &Path() const { return strPath; }
    std::string operator/(const std::string &strRel) const { return strPath + "/" + strRel; }

private:
    std::string strPath;
};

// Writes strContent to strPath (created or truncated): true on success.
inline bool WriteFile(const std::string &strPath, const std::string &strContent, mode_t mode = 0644)
{
    int iFd = open(strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (iFd < 0)
        return false;
    bool bOk = write(iFd, strContent.data(), strContent.size()) == (ssize_t)strContent.size();
    return close(iFd) == 0 && bOk;
}

// The whole content of a file, or "<missing>".
inline std::string ReadFile(const std::string &strPath)
{
    int iFd = open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (iFd < 0)
        return "<missing>";
    std::string strOut;
    char szBuf[65536];
    ssize_t n;
    while ((n = read(iFd, szBuf, sizeof(szBuf))) > 0)
        strOut.append(szBuf, (size_t)n);
    close(iFd);
    return strOut;
}

inline bool Exists(const std::string &strPath)
{
    struct stat st;
    return lstat(strPath.c_str(), &st) == 0;
}

// mkdir -p for test set-up.
inline bool MakeDirs(const std::string &strPath)
{
    for (size_t i = 1; i <= strPath.size(); ++i) {
        if (i == strPath.size() || strPath[i] == '/') {
            std::string strPrefix = strPath.substr(0, i);
            if (mkdir(strPrefix.c_str(), 0755) != 0 && errno != EEXIST)
                return false;
        }
    }
    return true;
}

// Relative paths ("/a", "/a/b.txt") of every folder and file below strRoot, as "d /a" and
// "f /a/b.txt" with the size for files ("f /a/b.txt 12"). Symlinks are followed like the
// sync does; other types are left out.
inline void Walk(const std::string &strRoot, const std::string &strRel, std::set<std::string> &setOut)
{
    DIR *pDir = opendir((strRoot + strRel).c_str());
    if (!pDir)
        return;
    while (struct dirent *pEnt = readdir(pDir)) {
        std::string strName = pEnt->d_name;
        if (strName == "." || strName == "..")
            continue;
        std::string strChild = (strRel == "/" ? "" : strRel) + "/" + strName;
        struct stat st;
        if (stat((strRoot + strChild).c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            setOut.insert("d " + strChild);
            Walk(strRoot, strChild, setOut);
        } else if (S_ISREG(st.st_mode)) {
            setOut.insert("f " + strChild + " " + std::to_string((long long)st.st_size));
        }
    }
    closedir(pDir);
}

// What RunWithWatchLimit gives when no child can have an inotify watch limit of its own here.
constexpr int kNoOwnWatchLimit = -1;

// Runs fn in a child process with its own user namespace, where the inotify watch limit is
// lowered to iLimit without touching the rest of the machine; the child's standard error goes
// to strLog. fn's result (0 to 255) is the child's exit code and is returned; -2 when the child
// could not be run or did not exit.
inline int RunWithWatchLimit(int iLimit, const std::string &strLog, const std::function<int()> &fn)
{
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0)
        return -2;
    if (pid == 0) {
        int iLog = open(strLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(iLog, 2);
        if (unshare(CLONE_NEWUSER) != 0)
            _exit(254);
        std::string strLimit = std::to_string(iLimit);
        int iFd = open("/proc/sys/user/max_inotify_watches", O_WRONLY);
        if (iFd < 0 || write(iFd, strLimit.data(), strLimit.size()) != static_cast<ssize_t>(strLimit.size()))
            _exit(254);
        close(iFd);
        _exit(fn());
    }
    int iStatus = 0;
    if (waitpid(pid, &iStatus, 0) != pid || !WIFEXITED(iStatus))
        return -2;
    return WEXITSTATUS(iStatus) == 254 ? kNoOwnWatchLimit : WEXITSTATUS(iStatus);
}

}  // namespace localtree

#endif
