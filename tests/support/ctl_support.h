// Helpers for tests of the daemon control library and vapractl: running a program with its
// output captured, and a throw-away app root installed the way an administrator would
// (scripts/install_app.sh) with deployment settings that point every host path into it.
// Tests run as root. Nothing here throws.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace ctltest {

struct RunResult {
    int status = -1;  // exit status, 128 + signal number, or -errno when it could not start
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs argv (argv[0] a path or a name found in PATH) without a shell, with the test's
// environment, standard input /dev/null, and waits.
RunResult Run(const std::vector<std::string> &argv);

// $VAPRA_BUILD_DIR (the folder with the built programs), or "." when unset.
std::string BuildDir();

// An app root in a fresh temporary folder (mode 0755) with bin/ and etc/ installed, a
// deploy.json in it ("app_root", "lock_dir", "share_registry" inside the root, plus every key
// of strBaseConf, a deployment file such as the test cloud's, that the root does not set),
// $VAPRA_DEPLOY_CONF pointing at it (the previous value comes back in the destructor) and
// Deploy_Reload called. The destructor removes the folder.
class AppRoot
{
public:
    explicit AppRoot(const std::string &strBaseConf = "");
    ~AppRoot();
    AppRoot(const AppRoot &) = delete;
    AppRoot &operator=(const AppRoot &) = delete;

    bool ok() const { return ok_; }
    const std::string &error() const { return error_; }
    const std::string &path() const { return path_; }
    std::string list_path() const { return path_ + "/etc/vapra_setting.json"; }
    std::string deploy_conf() const { return path_ + "/etc/deploy.json"; }
    bool has_daemon() const;  // bin/vaprad was installed

private:
    bool ok_ = false;
    std::string error_;
    std::string path_;
    bool had_env_ = false;
    std::string old_env_;
};

// Writes a file (mode iMode) and gives it to uid:gid. True on success.
bool WriteFileAs(const std::string &strPath, const std::string &strData, uid_t uid, gid_t gid,
                 mode_t iMode = 0644);
// Whole file content ("" when unreadable).
std::string ReadFile(const std::string &strPath);

// Processes whose real user id is uid (from /proc).
std::vector<pid_t> ProcessesOf(uid_t uid);
// Waits up to iMs for fn() to hold, polling every 50 ms.
template <class Fn>
bool WaitFor(Fn fn, int iMs);

}  // namespace ctltest

#include <unistd.h>

template <class Fn>
bool ctltest::WaitFor(Fn fn, int iMs)
{
    for (int i = 0; i <= iMs / 50; ++i) {
        if (fn())
            return true;
        usleep(50 * 1000);
    }
    return fn();
}
