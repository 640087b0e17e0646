// Real NAS users for tests that need another identity (setuidgid, start-stop-daemon, file
// rights). Tests run as root. Each TestUser creates its user with useradd when constructed
// and removes it with userdel (and its home tree) when destroyed, so a test keeps it in a
// local variable or fixture member:
//
//   testusers::TestUser user("access");        // user "vt_access_<pid>"
//   ASSERT_TRUE(user.ok()) << user.error();
//   ... user.name(), user.home(), user.uid(), user.gid() ...
//
// The process id in the name keeps concurrent runs of the same test program (several build
// trees) apart. Homes live under a fresh folder in $TMPDIR (or /tmp) readable by everybody,
// so the user can reach its home. Nothing here throws.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace testusers {

class TestUser
{
public:
    // stem: a few letters naming the test; the user becomes "vt_<stem>_<pid>" (the stem is
    // cut so the name stays within 32 characters).
    explicit TestUser(const std::string &stem);
    ~TestUser();
    TestUser(const TestUser &) = delete;
    TestUser &operator=(const TestUser &) = delete;

    bool ok() const { return ok_; }
    const std::string &error() const { return error_; }  // why creation failed
    const std::string &name() const { return name_; }
    const std::string &home() const { return home_; }  // exists, owned by the user, mode 0755
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }

private:
    bool ok_ = false;
    std::string error_;
    std::string name_;
    std::string base_;  // the temporary folder that holds the home
    std::string home_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

// Runs argv[0] (searched in PATH) with the given arguments, without a shell, and waits.
// Returns the exit status (128 + signal number when a signal ended it) or -errno when it
// could not start. The command's standard output is appended to *out when out is given;
// otherwise it is discarded. Standard input is /dev/null.
int RunArgv(const std::vector<std::string> &argv, std::string *out = nullptr);

// Removes a file tree (no symlink is followed). True when nothing is left.
bool RemoveTree(const std::string &path);

// Runs step in a child process with the user's ids (gid, then uid; no supplementary groups)
// and waits: true when step returned true there. What another user would do, played in a test.
bool RunAs(const TestUser &user, const std::function<bool()> &step);

}  // namespace testusers
