// Test users created and removed with the system's own tools (useradd/userdel), run without
// a shell. useradd may find the password files locked by a concurrent test: it is retried.
#include "test_users.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <pwd.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace testusers {

// Returns the exit code, 128 plus the signal number, or a negative error when the program could
// not be started or waited for. Output is appended to *out, or discarded when out is null;
// standard error stays the test's own.
int RunArgv(const std::vector<std::string> &argv, std::string *out)
{
    if (argv.empty())
        return -EINVAL;
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);

    int pipefd[2] = {-1, -1};
    if (out && pipe2(pipefd, O_CLOEXEC) != 0)
        return -errno;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out)
        posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);

    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With this end still open here, the read loop would never reach end of file.
    if (out)
        close(pipefd[1]);
    if (rc != 0) {
        if (out)
            close(pipefd[0]);
        // posix_spawnp returns the error number instead of setting errno.
        return -rc;
    }
    // Drained before waitpid, since a child blocked on a full pipe would never exit.
    if (out) {
        char buf[4096];
        for (;;) {
            ssize_t n = read(pipefd[0], buf, sizeof(buf));
            if (n > 0) {
                out->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                break;
            }
        }
        close(pipefd[0]);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -errno;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

namespace {
int RemoveEntry(const char *path, const struct stat *, int, struct FTW *)
{
    // A failed removal is passed over, as a nonzero return would stop the walk; RemoveTree judges
    // the outcome at the end.
    remove(path);
    return 0;
}
}  // namespace

bool RemoveTree(const std::string &path)
{
    if (path.empty())
        return true;
    // FTW_DEPTH visits a folder after its contents, when remove can succeed on it. FTW_PHYS
    // removes symlinks themselves and leaves their targets alone.
    nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    struct stat st;
    return lstat(path.c_str(), &st) != 0;
}

namespace {

// useradd/userdel exit 10 while the password files are locked by another process.
int RunRetrying(const std::vector<std::string> &argv)
{
    int rc = 0;
    // Up to 60 tries with 250 ms pauses, about 15 s plus the run time of the tool; after that the
    // caller gets the 10.
    for (int attempt = 0; attempt < 60; ++attempt) {
        rc = RunArgv(argv);
        if (rc != 10)
            break;
        usleep(250 * 1000);
    }
    return rc;
}

}  // namespace

TestUser::TestUser(const std::string &stem)
{
    std::string suffix = "_" + std::to_string(getpid());
    // Keeps the whole name within 32 characters: for pid 12345 the suffix takes 6 and "vt_" 3,
    // which leaves 23 for the stem.
    std::string cut = stem.substr(0, 32 - 3 - suffix.size());
    name_ = "vt_" + cut + suffix;

    // A leftover from an earlier run that died with this pid: start clean.
    if (getpwnam(name_.c_str()))
        RunRetrying({"userdel", "-f", name_});

    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vt_home.XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        error_ = "mkdtemp: " + std::string(strerror(errno));
        return;
    }
    base_ = buf.data();
    // mkdtemp makes the folder 0700 for its creator, and the new user must pass through it to
    // reach the home below.
    chmod(base_.c_str(), 0755);
    home_ = base_ + "/" + name_;

    int rc = RunRetrying({"useradd", "-m", "-d", home_, "-s", "/bin/sh", "-U", name_});
    if (rc != 0) {
        error_ = "useradd " + name_ + " exited with " + std::to_string(rc);
        return;
    }
    // useradd picks the ids, so they are looked up. The record is in static storage that a later
    // lookup may overwrite, hence the copies.
    struct passwd *pw = getpwnam(name_.c_str());
    if (!pw) {
        error_ = "getpwnam " + name_ + " found nothing after useradd";
        return;
    }
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    chmod(home_.c_str(), 0755);
    ok_ = true;
}

// Also copes with a constructor that stopped midway: an account that does not exist is skipped,
// and RemoveTree accepts an empty base_.
TestUser::~TestUser()
{
    if (getpwnam(name_.c_str())) {
        // -f: a process a test left running as the user must not keep the account alive.
        RunRetrying({"userdel", "-f", name_});
    }
    RemoveTree(base_);
}

// Only step's verdict comes back, as the exit code; whatever it changes in memory is lost with the
// child. A failed switch of user or a death by signal also gives false.
bool RunAs(const TestUser &user, const std::function<bool()> &step)
{
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        // The group goes first: once setuid has given up root, setgid would be refused.
        if (setgid(user.gid()) != 0 || setuid(user.uid()) != 0)
            _exit(2);
        _exit(step() ? 0 : 1);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace testusers
