// Program runner and throw-away app root for the daemon control tests (see ctl_support.h).
#include "ctl_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <json-c/json.h>

#include "host.h"
#include "test_users.h"

namespace ctltest {

// Never throws: a failed pipe leaves status at -1. Both streams are read to their end before the
// wait, so output larger than a pipe buffer cannot leave the child stuck in a write.
RunResult Run(const std::vector<std::string> &argv)
{
    RunResult r;
    int out[2], err[2];
    // Close-on-exec drops the child's spare pipe ends at execvp; the copies dup2 puts on 1 and 2
    // lose the flag and stay open.
    if (pipe2(out, O_CLOEXEC) != 0)
        return r;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return r;
    }
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0)
            dup2(devnull, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        std::vector<char *> args;
        for (const std::string &s : argv)
            args.push_back(const_cast<char *>(s.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // A program that cannot be executed shows up as status 127, like in a shell. _exit keeps
        // the child from flushing stdio buffers copied from the test.
        _exit(127);
    }
    // The parent must give up its write ends, or read would never see end of file and the loop
    // below would not finish.
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        r.status = -errno;
        close(out[0]);
        close(err[0]);
        return r;
    }
    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *dest[2] = {&r.out, &r.err};
    int open_count = 2;
    // Ends when both streams reach end of file, so a background process that inherited them keeps
    // Run waiting after the child itself has exited.
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A writer that closed without leaving data may raise POLLHUP alone; the read then
            // returns 0 and retires the stream.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof(buf));
            if (n > 0) {
                dest[i]->append(buf, (size_t)n);
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                // poll skips negative descriptors, so the other stream can go on alone.
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    for (auto &f : fds)
        if (f.fd >= 0)
            close(f.fd);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // Exit code 3 gives 3; death by SIGKILL (9) gives 128 + 9 = 137.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

std::string BuildDir()
{
    const char *p = getenv("VAPRA_BUILD_DIR");
    return p && *p ? p : ".";
}

// An empty variable counts as unset. The default fits a test started in a build folder directly
// below the sources.
static std::string SourceDir()
{
    const char *p = getenv("VAPRA_SOURCE_DIR");
    return p && *p ? p : "..";
}

// Each failing step leaves ok_ false and its reason in error_. path_ is set as soon as the folder
// exists, so the destructor also removes a half-installed root.
AppRoot::AppRoot(const std::string &strBaseConf)
{
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vt_approot.XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable, terminated copy.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        error_ = std::string("mkdtemp: ") + strerror(errno);
        return;
    }
    path_ = buf.data();
    // mkdtemp creates the folder with mode 0700; other users must be able to enter it too.
    chmod(path_.c_str(), 0755);

    RunResult r = Run({"/bin/bash", SourceDir() + "/scripts/install_app.sh", path_, BuildDir()});
    if (r.status != 0) {
        error_ = "install_app.sh exited with " + std::to_string(r.status) + ": " + r.err;
        return;
    }

    json_object *conf = nullptr;
    if (!strBaseConf.empty()) {
        conf = json_object_from_file(strBaseConf.c_str());
        if (!conf) {
            error_ = "cannot read " + strBaseConf;
            return;
        }
    } else {
        conf = json_object_new_object();
    }
    // Adding a key that exists replaces its value, so these three win over strBaseConf while its
    // other keys pass through.
    json_object_object_add(conf, "app_root", json_object_new_string(path_.c_str()));
    json_object_object_add(conf, "lock_dir", json_object_new_string((path_ + "/lock").c_str()));
    json_object_object_add(conf, "share_registry", json_object_new_string((path_ + "/app_shares.json").c_str()));
    int rc = json_object_to_file_ext(deploy_conf().c_str(), conf, JSON_C_TO_STRING_PRETTY);
    // Frees the whole tree, including the strings added above, which conf took over.
    json_object_put(conf);
    if (rc != 0) {
        error_ = "cannot write " + deploy_conf();
        return;
    }
    // Sets the mode whatever the umask, so processes of other users can read the settings.
    chmod(deploy_conf().c_str(), 0644);

    const char *old = getenv("VAPRA_DEPLOY_CONF");
    had_env_ = old != nullptr;
    if (old)
        old_env_ = old;
    // The old value is copied before this call because setenv may invalidate the pointer getenv
    // returned.
    setenv("VAPRA_DEPLOY_CONF", deploy_conf().c_str(), 1);
    Deploy_Reload();
    ok_ = true;
}

AppRoot::~AppRoot()
{
    if (had_env_)
        setenv("VAPRA_DEPLOY_CONF", old_env_.c_str(), 1);
    else
        unsetenv("VAPRA_DEPLOY_CONF");
    // Reloaded before the folder goes, so the settings in force no longer come from a file about
    // to be removed.
    Deploy_Reload();
    if (!path_.empty())
        testusers::RemoveTree(path_);
}

bool AppRoot::has_daemon() const { return access((path_ + "/bin/vaprad").c_str(), X_OK) == 0; }

// A symlink as the last path component makes open fail instead of being written through. A short
// write counts as failure and is not retried.
bool WriteFileAs(const std::string &strPath, const std::string &strData, uid_t uid, gid_t gid, mode_t iMode)
{
    int fd = open(strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, iMode);
    if (fd < 0)
        return false;
    bool ok = write(fd, strData.data(), strData.size()) == (ssize_t)strData.size();
    ok = fchown(fd, uid, gid) == 0 && ok;
    // open's mode is cut by the umask and ignored for an existing file, so it is set again here.
    // With ok tested last, each call runs even after an earlier failure and the descriptor is
    // closed.
    ok = fchmod(fd, iMode) == 0 && ok;
    return close(fd) == 0 && ok;
}

std::string ReadFile(const std::string &strPath)
{
    std::string s;
    FILE *f = fopen(strPath.c_str(), "rbe");
    if (!f)
        return s;
    char buf[4096];
    size_t n;
    // Reads until nothing is left instead of asking for the size first, since /proc files report
    // size 0.
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

std::vector<pid_t> ProcessesOf(uid_t uid)
{
    std::vector<pid_t> pids;
    DIR *d = opendir("/proc");
    if (!d)
        return pids;
    while (struct dirent *e = readdir(d)) {
        char *end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        // Keeps names that are numbers throughout: "self" stops strtol at its first letter and is
        // skipped.
        if (!end || *end || pid <= 0)
            continue;
        struct stat st;
        std::string p = std::string("/proc/") + e->d_name;
        if (stat(p.c_str(), &st) == 0 && st.st_uid == uid) {
            // Zombies have exited; they no longer count as running.
            std::string stat_text = ReadFile(p + "/stat");
            // The program name stands in parentheses and may hold spaces or ')' itself, so the
            // last one counts: in "42 (a) b) Z 1" it is at index 8 and the state at 10.
            size_t close_paren = stat_text.rfind(')');
            if (close_paren != std::string::npos && close_paren + 2 < stat_text.size() &&
                stat_text[close_paren + 2] == 'Z')
                continue;
            pids.push_back((pid_t)pid);
        }
    }
    closedir(d);
    return pids;
}

}  // namespace ctltest
