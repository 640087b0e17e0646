// The control tool and the daemon control library without the cloud: the command table,
// usage text and exit statuses, the global user list and its lock, settings output, the
// liveness test, starting and stopping real daemons as real users, the status socket, and
// links planted by a user that must never redirect what root does.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json-c/json.h>

#include "ctl_support.h"
#include "host.h"
#include "test_users.h"
#include "vapra_errors.h"
#include "vapra_lib.h"
#include "vapra_summary.h"
#include "vapra_util.h"

using ctltest::AppRoot;
using ctltest::ReadFile;
using ctltest::Run;
using ctltest::RunResult;
using ctltest::WaitFor;
using ctltest::WriteFileAs;
using testusers::TestUser;

namespace {

std::string Ctl() { return ctltest::BuildDir() + "/vapractl"; }

RunResult Ctl(const std::vector<std::string> &args)
{
    std::vector<std::string> argv{Ctl()};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv);
}

std::string UsageText(const std::string &prog)
{
    return "Usage:\n\t" + prog + " startall|stopall\n\t" + prog + " loginurl\n\t" + prog +
           " check_enable user\n\t" + prog + " enable|disable user\n\t" + prog + " userinfo user\n\t" + prog +
           " status user\n";
}

// The "user" array of the list file as strings; {"<unreadable>"} when it is not there.
std::vector<std::string> ListedUsers(const AppRoot &root)
{
    std::vector<std::string> names;
    json_object *doc = json_object_from_file(root.list_path().c_str());
    json_object *arr = nullptr;
    if (!doc || !json_object_object_get_ex(doc, "user", &arr) || !json_object_is_type(arr, json_type_array)) {
        json_object_put(doc);
        return {"<unreadable>"};
    }
    for (size_t i = 0; i < json_object_array_length(arr); ++i)
        names.push_back(json_object_get_string(json_object_array_get_idx(arr, i)));
    json_object_put(doc);
    return names;
}

// The user's configuration folder, owned by the user as a login would leave it.
std::string MakeConfDir(const TestUser &u)
{
    std::string dir = u.home() + "/.vapra";
    mkdir(dir.c_str(), 0755);
    EXPECT_EQ(0, chown(dir.c_str(), u.uid(), u.gid()));
    return dir;
}

void MarkLoggedIn(const TestUser &u)
{
    std::string dir = MakeConfDir(u);
    ASSERT_TRUE(WriteFileAs(dir + "/auth.json", "{ \"refresh_token\": \"rt-test\" }", u.uid(), u.gid(), 0600));
}

// A process that stands in for "some other process": runs prog (sleep by default) for 300 s
// in the given working directory, as root or, with a user name, as that user.
class Sleeper
{
public:
    explicit Sleeper(const std::string &cwd, const std::string &user = "", const std::string &prog = "/bin/sleep")
    {
        pid_ = fork();
        if (pid_ == 0) {
            if (chdir(cwd.c_str()) != 0)
                _exit(1);
            if (user.empty())
                execl(prog.c_str(), prog.c_str(), "300", (char *)nullptr);
            else
                execl("/usr/bin/setuidgid", "setuidgid", user.c_str(), prog.c_str(), "300", (char *)nullptr);
            _exit(1);
        }
    }
    ~Sleeper()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    bool alive() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

private:
    pid_t pid_ = -1;
};

struct stat StatOf(const std::string &path)
{
    struct stat st;
    memset(&st, 0, sizeof(st));
    lstat(path.c_str(), &st);
    return st;
}

// A deployment file holding text, for AppRoot to build on; removed by the caller.
std::string WriteTempConf(const std::string &text)
{
    char path[] = "/tmp/vt_basecfg.XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return "";
    bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
    close(fd);
    return ok ? path : "";
}

// Makes the root's installed daemon /bin/sleep, which stays put until signalled (any program
// will do as the daemon executable where only its identity counts): its path, or "".
std::string InstallSleepAsDaemon(const AppRoot &root)
{
    std::string exe = root.path() + "/bin/vaprad";
    unlink(exe.c_str());
    return ctltest::Run({"install", "-m", "0755", "/bin/sleep", exe}).status == 0 ? exe : "";
}

std::vector<std::string> RegisteredShares()
{
    char **names = nullptr;
    int n = Host_Registered_Shares("app#vapra", &names);
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i)
        v.push_back(names[i]);
    if (n > 0)
        Host_Free_Names(names, n);
    return v;
}

}  // namespace

TEST(VapractlCommandLine, UsageTextAndUnknownWords)
{
    AppRoot root;
    ASSERT_TRUE(root.ok()) << root.error();
    struct Case {
        std::vector<std::string> args;
        bool usage;  // usage text and 255; else nothing and 0
    } cases[] = {
        {{}, true},
        {{"login", "someone"}, true},
        {{"login"}, true},
        {{"login", "a", "b", "c"}, true},
        {{"status"}, true},
        {{"check_enable"}, true},
        {{"enable", "a", "b"}, true},
        {{"userinfo"}, true},
        {{"setconf"}, true},
        {{"deletions", "someone"}, true},
        {{"deletions", "someone", "all"}, true},
        {{"deletions", "someone", "carry", "x"}, true},
        {{"root", "someone"}, true},
        {{"root", "someone", "delete"}, true},
        {{"summary"}, true},
        {{"summary", "someone", "--json"}, true},
        {{"summary", "someone", "--text", "x"}, true},
        {{"restart"}, false},
        {{"Startall"}, false},
        {{"check_enablex", "someone"}, false},
        {{"check", "someone"}, false},
        {{"start"}, false},
    };
    for (const Case &c : cases) {
        std::string label;
        for (const auto &a : c.args)
            label += a + " ";
        RunResult r = Ctl(c.args);
        if (c.usage) {
            EXPECT_EQ(255, r.status) << label;
            EXPECT_EQ(UsageText(Ctl()), r.out) << label;
        } else {
            EXPECT_EQ(0, r.status) << label;
            EXPECT_EQ("", r.out) << label;
        }
    }
}

TEST(VapractlCommandLine, LoginUrlFromDeploymentSettings)
{
    std::string base = WriteTempConf(
        "{ \"auth_page\": \"https://auth.example.test/oauth/auth/\", \"client_id\": \"cid-42\", "
        "\"redirect_uri\": \"https://relay.example.test/r.html\" }");
    ASSERT_FALSE(base.empty());
    AppRoot root(base);
    unlink(base.c_str());
    ASSERT_TRUE(root.ok()) << root.error();
    RunResult r = Ctl({"loginurl"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("https://auth.example.test/oauth/auth/?client_id=cid-42&scope=usage.r,account.r,"
              "getAllLinks.r,credentials.r,sponsorCode.r,activate.w,sponsored.r,links.drw&response_type="
              "code&redirect_uri=https://relay.example.test/r.html\n",
              r.out);
}

TEST(VapractlUserList, EnableDisableAndCheck)
{
    AppRoot root;
    ASSERT_TRUE(root.ok()) << root.error();

    RunResult r = Ctl({"check_enable", "alice"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("false\n", r.out);

    EXPECT_EQ(0, Ctl({"enable", "alice"}).status);
    r = Ctl({"enable", "alice"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(0, Ctl({"enable", "bob"}).status);
    EXPECT_EQ((std::vector<std::string>{"alice", "bob"}), ListedUsers(root));

    EXPECT_EQ("true\n", Ctl({"check_enable", "alice"}).out);
    EXPECT_EQ("false\n", Ctl({"check_enable", "ali"}).out);  // whole names only

    // Removal keeps the other members in order and writes back only the "user" member.
    ASSERT_TRUE(WriteFileAs(root.list_path(),
                            "{ \"user\": [ \"alice\", \"bob\", \"carol\", \"bob\" ], \"other\": 5 }", 0, 0));
    r = Ctl({"disable", "bob"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ((std::vector<std::string>{"alice", "carol"}), ListedUsers(root));
    json_object *doc = json_object_from_file(root.list_path().c_str());
    ASSERT_NE(nullptr, doc);
    EXPECT_EQ(1, json_object_object_length(doc));
    json_object_put(doc);

    // A list file that cannot be read: -12 for check and enable, -1 for disable.
    ASSERT_EQ(0, unlink(root.list_path().c_str()));
    r = Ctl({"check_enable", "alice"});
    EXPECT_EQ(244, r.status);
    EXPECT_EQ("false\n", r.out);
    EXPECT_NE(std::string::npos, r.err.find("Check_User error -12")) << r.err;
    EXPECT_EQ(244, Ctl({"enable", "alice"}).status);
    EXPECT_EQ(255, Ctl({"disable", "alice"}).status);
}

TEST(VapractlUserList, LockHeldElsewhereTimesOut)
{
    AppRoot root;
    ASSERT_TRUE(root.ok()) << root.error();
    int fd = -1;
    ASSERT_EQ(0, Host_Lock_File(root.list_path().c_str(), 1000, &fd));
    RunResult r = Ctl({"enable", "alice"});
    Host_Unlock_File(fd);
    EXPECT_EQ(219, r.status);  // -37
    EXPECT_EQ(std::vector<std::string>{}, ListedUsers(root));
    EXPECT_EQ(0, Ctl({"enable", "alice"}).status);  // and works once the lock is free
}

TEST(VapractlSettings, SetconfWithoutAndWithSettings)
{
    AppRoot root;
    ASSERT_TRUE(root.ok()) << root.error();
    TestUser u("setconf");
    ASSERT_TRUE(u.ok()) << u.error();
    std::string dir = MakeConfDir(u);

    RunResult r = Ctl({"setconf", u.name()});
    EXPECT_EQ(234, r.status);  // -22
    EXPECT_EQ("", r.out);
    EXPECT_NE(std::string::npos, r.err.find("Load error")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("Get Json error")) << r.err;

    // SaveConf with no settings writes the defaults, owned by the user.
    ASSERT_EQ(0, SaveConf(nullptr, u.name().c_str(), u.home().c_str()));
    struct stat st = StatOf(dir + "/vapra_setting.json");
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(u.uid(), st.st_uid);
    EXPECT_EQ(u.gid(), st.st_gid);

    r = Ctl({"setconf", u.name()});
    EXPECT_EQ(0, r.status) << r.err;
    ASSERT_FALSE(r.out.empty());
    EXPECT_NE('\n', r.out.back());
    json_object *doc = json_tokener_parse(r.out.c_str());
    ASSERT_NE(nullptr, doc) << r.out;
    json_object *v = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(doc, "local_root", &v));
    EXPECT_EQ(u.home() + "/vapra", json_object_get_string(v));
    json_object_put(doc);
}

// A table longer than one read: the whole fragment comes through, plus a line feed.
TEST(VapractlStatus, ReadsTheWholeFragmentFromTheSocket)
{
    AppRoot root;
    ASSERT_TRUE(root.ok()) << root.error();
    TestUser u("status");
    ASSERT_TRUE(u.ok()) << u.error();
    std::string dir = MakeConfDir(u);

    // Not running: nothing printed, 255.
    RunResult r = Ctl({"status", u.name()});
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("", r.out);
    char *status = nullptr;
    EXPECT_EQ(-ENOENT, GetStatus(u.name().c_str(), &status));
    EXPECT_EQ(nullptr, status);

    std::string table = "<table>";
    while (table.size() < 9000)
        table += "<tr><td>row " + std::to_string(table.size()) + "</td></tr>";
    table += "</table>";

    int srv = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(srv, 0);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    std::string path = dir + "/local_socket";
    ASSERT_LT(path.size(), sizeof(addr.sun_path));
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(0, bind(srv, (struct sockaddr *)&addr, sizeof(addr)));
    ASSERT_EQ(0, chown(path.c_str(), u.uid(), u.gid()));  // the user's socket, as the daemon's is
    ASSERT_EQ(0, listen(srv, 5));
    std::thread server([&] {
        for (int i = 0; i < 2; ++i) {
            int c = accept(srv, nullptr, nullptr);
            if (c < 0)
                return;
            // Written in pieces, as a buffered stream flushes a long table.
            for (size_t off = 0; off < table.size(); off += 1000) {
                size_t n = std::min<size_t>(1000, table.size() - off);
                if (write(c, table.data() + off, n) != (ssize_t)n)
                    break;
                usleep(2000);
            }
            close(c);
        }
    });
    r = Ctl({"status", u.name()});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(table + "\n", r.out);
    EXPECT_EQ(0, GetStatus(u.name().c_str(), &status));
    ASSERT_NE(nullptr, status);
    EXPECT_EQ(table, status);
    free(status);
    server.join();
    close(srv);
}

// A socket bound at path by root and given to uid (0 keeps it root's), serving each client
// with fnServe on its own thread until the object goes.
class SocketServer
{
public:
    SocketServer(const std::string &path, uid_t uid, std::function<void(int)> fnServe) : fn_(fnServe)
    {
        fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un addr;
        memset(&addr, 0, sizeof(addr));
        addr.sun_family = AF_UNIX;
        memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        ok_ = path.size() < sizeof(addr.sun_path) && bind(fd_, (struct sockaddr *)&addr, sizeof(addr)) == 0 &&
              chown(path.c_str(), uid, uid == 0 ? 0 : (gid_t)-1) == 0 && listen(fd_, 5) == 0;
        thread_ = std::thread([this] {
            for (;;) {
                int c = accept(fd_, nullptr, nullptr);
                if (c < 0)
                    return;
                clients_.emplace_back([this, c] {
                    fn_(c);
                    close(c);
                });
            }
        });
    }
    ~SocketServer()
    {
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
        for (std::thread &t : clients_)
            t.join();
    }
    bool ok() const { return ok_; }

private:
    int fd_ = -1;
    bool ok_ = false;
    std::function<void(int)> fn_;
    std::thread thread_;
    std::vector<std::thread> clients_;
};

// The status socket is read by a child with the user's ids (the server sees the user's uid),
// within one deadline for the whole exchange, and at most the size asked for. A link the user
// put in its place leads only where the user may go.
TEST(VapraLibSafety, UserSocketsAreReadAsTheUserWithinOneDeadline)
{
    AppRoot root;
    ASSERT_TRUE(root.ok()) << root.error();
    TestUser u("socket");
    ASSERT_TRUE(u.ok()) << u.error();
    std::string dir = MakeConfDir(u);
    char rootDir[] = "/tmp/vt_rootonly.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(rootDir));  // 0700, root's

    auto answer = [](const std::string &text) {
        return [text](int c) {
            struct ucred cred;
            socklen_t len = sizeof(cred);
            std::string reply = text;
            if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0)
                reply += ":" + std::to_string(cred.uid);
            if (send(c, reply.data(), reply.size(), MSG_NOSIGNAL) < 0)
                return;
        };
    };
    auto trickle = [](int c) {
        for (int i = 0; i < 40 && send(c, "x", 1, MSG_NOSIGNAL) == 1; ++i)
            usleep(250 * 1000);
    };
    SocketServer own(dir + "/own", u.uid(), answer("table"));
    SocketServer big(dir + "/big", u.uid(), answer(std::string(5000, 'b')));
    SocketServer slow(dir + "/slow", u.uid(), trickle);
    SocketServer rootOnly(std::string(rootDir) + "/s", 0, answer("root's"));
    for (const SocketServer *s : {&own, &big, &slow, &rootOnly})
        ASSERT_TRUE(s->ok());
    ASSERT_EQ(0, symlink((std::string(rootDir) + "/s").c_str(), (dir + "/planted").c_str()));
    ASSERT_TRUE(WriteFileAs(dir + "/plain", "a file", u.uid(), u.gid()));

    struct Case {
        const char *name;
        size_t cap;
        int rc;
        std::string out;
    } cases[] = {
        {"own", 4096, 0, "table:" + std::to_string(u.uid())},
        {"big", 4096, -E2BIG, ""},
        {"slow", 4096, -ETIMEDOUT, ""},
        {"planted", 4096, -EACCES, ""},
        {"plain", 4096, -ECONNREFUSED, ""},
        {"missing", 4096, -ENOENT, ""},
        {"../.vapra/own", 4096, -EINVAL, ""},
    };
    for (const Case &c : cases) {
        std::string out = "left over";
        struct timespec t0, t1;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        EXPECT_EQ(c.rc, Read_User_Socket(u.name().c_str(), c.name, 1500, c.cap, out)) << c.name;
        clock_gettime(CLOCK_MONOTONIC, &t1);
        EXPECT_EQ(c.out, out) << c.name;
        // The trickling socket sends for 10 s; the read ends at its deadline.
        EXPECT_LT(t1.tv_sec - t0.tv_sec, 8) << c.name;
    }
    unlink((dir + "/planted").c_str());
    testusers::RemoveTree(rootDir);
}

TEST(VapraLib, LivenessFollowsThePidFileAndWorkingDirectory)
{
    AppRoot root;
    ASSERT_TRUE(root.ok()) << root.error();
    TestUser u("alive");
    ASSERT_TRUE(u.ok()) << u.error();
    std::string dir = MakeConfDir(u);
    std::string pidfile = dir + "/pid";
    std::string exe = InstallSleepAsDaemon(root);
    ASSERT_FALSE(exe.empty());

    EXPECT_FALSE(Is_Daemon_Enabled(u.name().c_str(), nullptr));  // no pid file

    Sleeper inside(dir, u.name(), exe);
    Sleeper elsewhere("/tmp", u.name(), exe);
    for (const Sleeper *p : {&inside, &elsewhere})
        ASSERT_TRUE(
            WaitFor([&] { return ReadFile("/proc/" + std::to_string(p->pid()) + "/cmdline").find(exe) == 0; },
                    5000));
    pid_t gone;
    {
        Sleeper s("/");
        gone = s.pid();
    }
    struct Case {
        std::string content;
        bool running;
    } cases[] = {
        {std::to_string(inside.pid()), true},
        {std::to_string(inside.pid()) + "\n", true},
        {std::to_string(elsewhere.pid()), false},  // stale: another process, another folder
        {std::to_string(gone), false},             // stale: no such process
        {"0", false},
        {"-1", false},
        {"garbage", false},
        {"", false},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(WriteFileAs(pidfile, c.content, u.uid(), u.gid()));
        int pid = -7;
        EXPECT_EQ(c.running, Is_Daemon_Enabled(u.name().c_str(), &pid)) << "pid file: " << c.content;
        EXPECT_EQ(c.running ? inside.pid() : -7, pid) << "pid file: " << c.content;
    }
    EXPECT_FALSE(Is_Daemon_Enabled("vt_no_such_user_here", nullptr));
    EXPECT_TRUE(inside.alive());
    EXPECT_TRUE(elsewhere.alive());
}

// A user who planted links in place of .vapra or of files in it cannot make root write,
// change the owner of, read or remove anything outside that user's own folder.
TEST(VapraLibSafety, PlantedLinksNeverRedirectRoot)
{
    AppRoot root;
    ASSERT_TRUE(root.ok()) << root.error();
    TestUser victim("victim");
    TestUser mallory("mallory");
    ASSERT_TRUE(victim.ok()) << victim.error();
    ASSERT_TRUE(mallory.ok()) << mallory.error();

    std::string vdir = MakeConfDir(victim);
    ASSERT_TRUE(WriteFileAs(vdir + "/vapra_setting.json", "victim settings", victim.uid(), victim.gid()));
    ASSERT_TRUE(WriteFileAs(vdir + "/auth.json", "victim auth", victim.uid(), victim.gid(), 0600));
    std::string rootfile = root.path() + "/root-only.json";
    ASSERT_TRUE(WriteFileAs(rootfile, "{ \"refresh_token\": \"root's\" }", 0, 0, 0600));

    auto unchanged = [&](const std::string &where) {
        EXPECT_EQ("victim settings", ReadFile(vdir + "/vapra_setting.json")) << where;
        EXPECT_EQ("victim auth", ReadFile(vdir + "/auth.json")) << where;
        EXPECT_EQ(victim.uid(), StatOf(vdir + "/auth.json").st_uid) << where;
        EXPECT_EQ(victim.uid(), StatOf(vdir).st_uid) << where;
        EXPECT_EQ("{ \"refresh_token\": \"root's\" }", ReadFile(rootfile)) << where;
        struct stat st = StatOf(rootfile);
        EXPECT_EQ(0u, st.st_uid) << where;
        EXPECT_EQ(0600u, st.st_mode & 07777) << where;
    };

    // The victim's daemon stand-in: a process working in the victim's folder, with a pid file.
    Sleeper victim_daemon(vdir);
    ASSERT_TRUE(WriteFileAs(vdir + "/pid", std::to_string(victim_daemon.pid()), victim.uid(), victim.gid()));

    // 1. Mallory's .vapra is a link to the victim's folder.
    std::string mdir = mallory.home() + "/.vapra";
    ASSERT_EQ(0, symlink(vdir.c_str(), mdir.c_str()));
    ASSERT_EQ(0, lchown(mdir.c_str(), mallory.uid(), mallory.gid()));
    EXPECT_NE(0, SaveConf(nullptr, mallory.name().c_str(), mallory.home().c_str()));
    bool login = true;
    EXPECT_NE(0, Check_Login(mallory.name().c_str(), &login));
    EXPECT_FALSE(login);
    EXPECT_FALSE(Is_Daemon_Enabled(mallory.name().c_str(), nullptr));
    ASSERT_EQ(0, Add_User(mallory.name().c_str()));
    EXPECT_EQ(0, Stop_All());  // must not signal the process in the victim's folder
    EXPECT_TRUE(victim_daemon.alive());
    unchanged("link as .vapra");
    EXPECT_EQ(0, Logout(mallory.name().c_str()));
    unchanged("logout through link");
    EXPECT_TRUE(S_ISDIR(StatOf(vdir).st_mode));
    struct stat gone;
    EXPECT_NE(0, lstat(mdir.c_str(), &gone));  // the link itself went

    // 2. A real .vapra whose files are links to root's file and to the victim's files.
    unlink(mdir.c_str());
    MakeConfDir(mallory);
    ASSERT_EQ(0, symlink(rootfile.c_str(), (mdir + "/vapra_setting.json").c_str()));
    ASSERT_EQ(0, symlink(rootfile.c_str(), (mdir + "/auth.json").c_str()));
    ASSERT_EQ(0, symlink((vdir + "/pid").c_str(), (mdir + "/pid").c_str()));
    ASSERT_EQ(0, SaveConf(nullptr, mallory.name().c_str(), mallory.home().c_str()));
    struct stat st = StatOf(mdir + "/vapra_setting.json");
    EXPECT_TRUE(S_ISREG(st.st_mode));  // the link was replaced inside mallory's own folder
    EXPECT_EQ(mallory.uid(), st.st_uid);
    EXPECT_NE(0, Check_Login(mallory.name().c_str(), &login));  // the linked auth.json is not read
    EXPECT_FALSE(login);
    EXPECT_FALSE(Is_Daemon_Enabled(mallory.name().c_str(), nullptr));
    EXPECT_EQ(0, Stop_All());
    EXPECT_TRUE(victim_daemon.alive());
    unchanged("links inside .vapra");

    // 3. A FIFO as the pid file must not hang the liveness test.
    unlink((mdir + "/pid").c_str());
    ASSERT_EQ(0, mkfifo((mdir + "/pid").c_str(), 0644));
    EXPECT_FALSE(Is_Daemon_Enabled(mallory.name().c_str(), nullptr));

    EXPECT_EQ(0, Logout(mallory.name().c_str()));
    EXPECT_NE(0, access(mdir.c_str(), F_OK));
    unchanged("logout");
}

// Only the user's own process running the installed daemon is ever signalled. The pid file and
// the working folder are the user's to arrange: here a folder in which some process works is
// moved into place as .vapra (a root process's folder, as an administrator's shell may leave
// one), and the pid file names that process.
TEST(VapraLibSafety, OnlyTheUsersOwnDaemonIsSignalled)
{
    AppRoot root;
    ASSERT_TRUE(root.ok()) << root.error();
    TestUser u("signal");
    ASSERT_TRUE(u.ok()) << u.error();
    std::string exe = InstallSleepAsDaemon(root);
    ASSERT_FALSE(exe.empty());
    ASSERT_EQ(0, Add_User(u.name().c_str()));
    std::string work = u.home() + "/work";
    std::string conf = u.home() + "/.vapra";
    struct Case {
        const char *what;
        bool as_user;
        std::string prog;
        bool daemon;
    } cases[] = {
        {"a root process", false, "/bin/sleep", false},
        {"a root process running the installed daemon", false, exe, false},
        {"the user's own process that is not the daemon", true, "/bin/sleep", false},
        {"the user's daemon", true, exe, true},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(0, mkdir(work.c_str(), 0700));
        ASSERT_EQ(0, chown(work.c_str(), u.uid(), u.gid()));
        Sleeper p(work, c.as_user ? u.name() : "", c.prog);
        ASSERT_TRUE(
            WaitFor([&] { return ReadFile("/proc/" + std::to_string(p.pid()) + "/cmdline").find(c.prog) == 0; },
                    5000))
            << c.what;
        ASSERT_EQ(0, ctltest::Run({"setuidgid", u.name(), "mv", work, conf}).status) << c.what;
        ASSERT_TRUE(WriteFileAs(conf + "/pid", std::to_string(p.pid()), u.uid(), u.gid())) << c.what;

        int pid = 0;
        EXPECT_EQ(c.daemon, Is_Daemon_Enabled(u.name().c_str(), &pid)) << c.what;
        EXPECT_EQ(c.daemon ? p.pid() : 0, pid) << c.what;
        EXPECT_EQ(0, Stop_All()) << c.what;
        if (c.daemon)
            EXPECT_TRUE(WaitFor([&] { return !p.alive(); }, 10000)) << c.what;
        else
            EXPECT_TRUE(p.alive()) << c.what;
        testusers::RemoveTree(conf);
    }
}

// A sync folder may not be, hold or lie in the user's configuration folder or the daemon's
// temporary folder: compared by device and inode (a link or a trailing "/" changes nothing),
// and for folders not made yet by their names below what exists.
TEST(VapraLibSafety, SyncFolderKeepsClearOfConfigurationAndTemporaryFolder)
{
    char top[] = "/tmp/vt_syncroot.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(top));
    std::string vol = std::string(top) + "/vol";
    std::string shared = vol + "/volume1/.@tmp";
    ASSERT_EQ(0, ctltest::Run({"install", "-d", "-m", "1777", shared}).status);
    std::string base = WriteTempConf("{ \"volume_prefix\": \"" + vol + "\" }");
    ASSERT_FALSE(base.empty());
    AppRoot root(base);
    unlink(base.c_str());
    ASSERT_TRUE(root.ok()) << root.error();
    TestUser u("syncroot");
    ASSERT_TRUE(u.ok()) << u.error();
    std::string home = u.home();
    MakeConfDir(u);
    ASSERT_EQ(0, symlink(home.c_str(), (home + "/me").c_str()));
    std::string temp = shared + "/" + u.name() + "/vapra";
    struct Case {
        std::string path;
        bool ok;
    } cases[] = {
        {home, false},
        {home + "/", false},
        {home + "/me", false},
        {home + "/.vapra", false},
        {home + "/me/.vapra/sub", false},
        {home + "/.vapra/not/made/yet", false},
        {temp, false},                     // not made yet
        {shared + "/" + u.name(), false},  // would hold it
        {temp + "/x", false},
        {vol + "/volume1", false},
        {home + "/vapra", true},
        {home + "/.vapra2", true},
        {shared + "/" + u.name() + "2", true},
        {vol + "/volume1/sync", true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.ok ? 0 : kErrInvalid, Check_Sync_Folder(u.name().c_str(), c.path.c_str())) << c.path;
    ASSERT_EQ(0, ctltest::Run({"install", "-d", "-m", "0700", temp}).status);
    EXPECT_EQ(kErrInvalid, Check_Sync_Folder(u.name().c_str(), temp.c_str()));
    EXPECT_EQ(kErrInvalid, Check_Sync_Folder(u.name().c_str(), (shared + "/" + u.name()).c_str()));
    EXPECT_EQ(0, Check_Sync_Folder(u.name().c_str(), (shared + "/" + u.name() + "2").c_str()));
    testusers::RemoveTree(top);
}

// The summary of a user whose daemon serves none is decided from the same facts as the
// status (signed in, listed, running); a document served at the user's summary socket is
// checked and re-built; what is no summary, too long or too slow counts as none served.
TEST(VapractlSummary, StatesAndTheServedDocument)
{
    AppRoot root;
    ASSERT_TRUE(root.ok()) << root.error();
    TestUser u("summary");
    ASSERT_TRUE(u.ok()) << u.error();
    auto empty = [](const std::string &state) {
        return "{\"state\":\"" + state +
               "\",\"files_in_sync\":0,\"pending_upload\":0,\"pending_download\":0,\"bytes_pending\":0,"
               "\"last_in_sync\":null,\"progress\":{\"files_done\":0,\"files_total\":0,\"bytes_done\":0,"
               "\"bytes_total\":0},\"problems\":[],\"problems_more\":0,\"held_deletions\":[],"
               "\"halt_reason\":null,\"updated\":null}\n";
    };
    auto summary = [&](const std::vector<std::string> &extra = {}) {
        std::vector<std::string> args{"summary", u.name()};
        args.insert(args.end(), extra.begin(), extra.end());
        RunResult r = Ctl(args);
        EXPECT_EQ(0, r.status) << r.err;
        return r.out;
    };

    EXPECT_EQ(empty("signed_out"), summary());
    MarkLoggedIn(u);
    EXPECT_EQ(empty("stopped"), summary());
    ASSERT_EQ(0, Ctl({"enable", u.name()}).status);
    EXPECT_EQ(empty("error"), summary());
    EXPECT_EQ("The sync is on but not running (it may have stopped unexpectedly)\nFiles in sync: 0\n"
              "Last up to date: never\n",
              summary({"--text"}));

    // The installed daemon runs (a stand-in that serves nothing yet): syncing.
    std::string dir = u.home() + "/.vapra";
    std::string exe = InstallSleepAsDaemon(root);
    ASSERT_FALSE(exe.empty());
    {
        Sleeper daemon(dir, u.name(), exe);
        ASSERT_TRUE(
            WaitFor([&] { return ReadFile("/proc/" + std::to_string(daemon.pid()) + "/cmdline").find(exe) == 0; },
                    5000));
        ASSERT_TRUE(WriteFileAs(dir + "/pid", std::to_string(daemon.pid()), u.uid(), u.gid()));
        EXPECT_EQ(empty("syncing"), summary());
    }

    const std::string served =
        "{\"state\":\"syncing\",\"pending_upload\":12,\"bytes_pending\":3400000,\"secret\":\"x\","
        "\"problems\":[{\"path\":\"/a\\u001b]0;x\",\"side\":\"nas\",\"kind\":\"unreadable\"},{\"path\":\"/b\"}]}";
    struct Case {
        const char *what;
        std::function<void(int)> serve;
        std::string out;
    } cases[] = {
        {"a summary", [&](int c) { (void)!write(c, served.data(), served.size()); },
         "{\"state\":\"syncing\",\"files_in_sync\":0,\"pending_upload\":12,\"pending_download\":0,"
         "\"bytes_pending\":3400000,\"last_in_sync\":null,\"progress\":{\"files_done\":0,\"files_total\":0,"
         "\"bytes_done\":0,\"bytes_total\":0},\"problems\":[{\"path\":\"/a\\u001b]0;x\",\"side\":\"nas\","
         "\"kind\":\"unreadable\",\"text\":\"\",\"since\":null}],\"problems_more\":1,\"held_deletions\":[],"
         "\"halt_reason\":null,\"updated\":null}\n"},
        {"no summary", [](int c) { (void)!write(c, "<table></table>", 15); }, empty("error")},
        {"too long",
         [](int c) {
             std::string big = "{\"state\":\"in_sync\",\"halt_reason\":\"" + std::string(VAPRA_MAX_SUMMARY, 'x') +
                               "\"}";
             (void)!send(c, big.data(), big.size(), MSG_NOSIGNAL);
         },
         empty("error")},
    };
    for (const Case &c : cases) {
        SocketServer server(dir + "/summary_socket", u.uid(), c.serve);
        ASSERT_TRUE(server.ok()) << c.what;
        EXPECT_EQ(c.out, summary()) << c.what;
        unlink((dir + "/summary_socket").c_str());
    }
    {
        SocketServer server(dir + "/summary_socket", u.uid(), cases[0].serve);
        EXPECT_EQ("Syncing: 12 files to upload, 3.4 MB\nFiles in sync: 0\nLast up to date: never\nProblems: 2\n"
                  "  /a\\x1b]0;x (on the NAS): cannot be read\n    What to do: Check that you may read it.\n"
                  "  ... and 1 more not listed\n",
                  summary({"--text"}));
        unlink((dir + "/summary_socket").c_str());
    }

    // Signed out wins over what a socket says; an unknown user prints nothing.
    ASSERT_EQ(0, unlink((dir + "/auth.json").c_str()));
    {
        SocketServer server(dir + "/summary_socket", u.uid(), cases[0].serve);
        EXPECT_EQ(empty("signed_out"), summary());
    }
    RunResult r = Ctl({"summary", "vt_no_such_user_here"});
    EXPECT_NE(0, r.status);
    EXPECT_EQ("", r.out);
}

// Real daemons as real users: startall starts the listed, logged-in users' daemons as those
// users, skips running ones; stopall stops them; stale pid files count as not running.
// One user's name and home hold a quote, a dollar sign and spaces.
TEST(VapractlDaemons, StartAllAndStopAll)
{
    AppRoot root;
    ASSERT_TRUE(root.ok()) << root.error();
    ASSERT_TRUE(root.has_daemon()) << "vaprad was not built in " << ctltest::BuildDir();
    TestUser a("run");
    TestUser quoted("q'$x");
    TestUser nologin("nologin");
    TestUser unlisted("unlisted");
    for (const TestUser *u : {&a, &quoted, &nologin, &unlisted})
        ASSERT_TRUE(u->ok()) << u->error();

    // The quoted user gets a home whose path needs quoting too.
    std::string qhome = quoted.home().substr(0, quoted.home().rfind('/')) + "/it's a $HOME `x`";
    ASSERT_EQ(0, mkdir(qhome.c_str(), 0755));
    ASSERT_EQ(0, chown(qhome.c_str(), quoted.uid(), quoted.gid()));
    ASSERT_EQ(0, ctltest::Run({"usermod", "-d", qhome, quoted.name()}).status);
    char *home = nullptr;
    ASSERT_EQ(0, Get_Home_By_User(quoted.name().c_str(), &home));
    EXPECT_EQ(qhome, home);
    free(home);
    struct UserView {
        const TestUser *u;
        std::string home;
        bool should_run;
    } users[] = {{&a, a.home(), true},
                 {&quoted, qhome, true},
                 {&nologin, nologin.home(), false},
                 {&unlisted, unlisted.home(), false}};

    MarkLoggedIn(a);
    {
        std::string dir = qhome + "/.vapra";
        ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
        ASSERT_EQ(0, chown(dir.c_str(), quoted.uid(), quoted.gid()));
        ASSERT_TRUE(
            WriteFileAs(dir + "/auth.json", "{ \"refresh_token\": \"rt\" }", quoted.uid(), quoted.gid(), 0600));
    }
    MarkLoggedIn(unlisted);
    for (const TestUser *u : {&a, &quoted, &nologin})
        ASSERT_EQ(0, Ctl({"enable", u->name()}).status);

    // A stale pid file of a: an unrelated process with another working directory.
    Sleeper stranger("/tmp");
    ASSERT_TRUE(WriteFileAs(a.home() + "/.vapra/pid", std::to_string(stranger.pid()), a.uid(), a.gid()));
    EXPECT_FALSE(Is_Daemon_Enabled(a.name().c_str(), nullptr));

    RunResult r = Ctl({"startall"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", r.out);

    std::map<std::string, int> pids;
    for (const UserView &v : users) {
        const std::string &name = v.u->name();
        if (!v.should_run) {
            EXPECT_TRUE(ctltest::ProcessesOf(v.u->uid()).empty()) << name;
            continue;
        }
        int pid = 0;
        ASSERT_TRUE(WaitFor([&] { return Is_Daemon_Enabled(name.c_str(), &pid); }, 10000)) << name;
        pids[name] = pid;
        std::string proc = "/proc/" + std::to_string(pid);
        std::string status = ReadFile(proc + "/status");
        std::string uid = std::to_string(v.u->uid());
        EXPECT_NE(std::string::npos, status.find("Uid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid)) << status;
        std::string env = ReadFile(proc + "/environ");
        EXPECT_NE(std::string::npos, env.find(std::string("HOME=") + v.home + '\0')) << name;
        EXPECT_NE(std::string::npos, env.find(std::string("USER=") + name + '\0')) << name;
        EXPECT_NE(std::string::npos, env.find(std::string("VAPRA_DEPLOY_CONF=") + root.deploy_conf())) << name;
        char exe[4096] = {0};
        ASSERT_GT(readlink((proc + "/exe").c_str(), exe, sizeof(exe) - 1), 0);
        EXPECT_EQ(root.path() + "/bin/vaprad", exe);
        std::string cmdline = ReadFile(proc + "/cmdline");
        EXPECT_NE(std::string::npos, cmdline.find(v.home + "/.vapra/vapra_log.txt")) << cmdline;
        EXPECT_TRUE(WaitFor([&] { return StatOf(v.home + "/.vapra/vapra_log.txt").st_uid == v.u->uid(); }, 5000))
            << name;
    }
    EXPECT_TRUE(stranger.alive());

    // Running daemons are left alone.
    r = Ctl({"startall"});
    EXPECT_EQ(0, r.status) << r.err;
    for (const auto &[name, pid] : pids) {
        int now = 0;
        EXPECT_TRUE(Is_Daemon_Enabled(name.c_str(), &now)) << name;
        EXPECT_EQ(pid, now) << name;
    }

    r = Ctl({"stopall"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", r.out);
    for (const UserView &v : users) {
        EXPECT_TRUE(WaitFor([&] { return ctltest::ProcessesOf(v.u->uid()).empty(); }, 10000)) << v.u->name();
        EXPECT_FALSE(Is_Daemon_Enabled(v.u->name().c_str(), nullptr)) << v.u->name();
    }
    // The pid files stay behind (stale) and count as not running.
    EXPECT_EQ(std::to_string(pids[a.name()]), ReadFile(a.home() + "/.vapra/pid"));
    EXPECT_TRUE(stranger.alive());

    // The daemons' own status socket, when the daemon serves one.
    r = Ctl({"startall"});
    EXPECT_EQ(0, r.status) << r.err;
    int pid = 0;
    ASSERT_TRUE(WaitFor([&] { return Is_Daemon_Enabled(a.name().c_str(), &pid); }, 10000));
    bool served = WaitFor(
        [&] {
            return S_ISSOCK(StatOf(a.home() + "/.vapra/local_socket").st_mode) &&
                   Ctl({"status", a.name()}).status == 0;
        },
        5000);
    if (served) {
        r = Ctl({"status", a.name()});
        EXPECT_EQ(0, r.status);
        EXPECT_GT(r.out.size(), 1u);
        EXPECT_EQ('\n', r.out.back());
    } else {
        ADD_FAILURE() << "the daemon serves no status socket; its log:\n"
                      << ReadFile(a.home() + "/.vapra/vapra_log.txt");
    }
    EXPECT_EQ(0, Ctl({"stopall"}).status);
    for (const UserView &v : users)
        EXPECT_TRUE(WaitFor([&] { return ctltest::ProcessesOf(v.u->uid()).empty(); }, 10000));
}

TEST(VapraLib, ShareRegistration)
{
    char data[] = "/tmp/vt_share.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(data));
    std::string share = data;
    ASSERT_EQ(0, mkdir((share + "/a").c_str(), 0755));
    ASSERT_EQ(0, mkdir((share + "/b").c_str(), 0755));
    std::string base = WriteTempConf("{ \"shares\": [ { \"name\": \"Home\", \"path\": \"/home\" }, "
                                     "{ \"name\": \"media\", \"path\": \"" +
                                     share + "\" } ] }");
    ASSERT_FALSE(base.empty());
    AppRoot root(base);
    unlink(base.c_str());
    ASSERT_TRUE(root.ok()) << root.error();
    std::string reg = root.path() + "/etc/reg_share.json";
    auto regText = [&] {
        json_object *doc = json_object_from_file(reg.c_str());
        std::string s = doc ? json_object_to_json_string_ext(doc, JSON_C_TO_STRING_PLAIN) : "<none>";
        json_object_put(doc);
        return s;
    };

    EXPECT_EQ(kErrInvalid, RegisterShareFolder(nullptr, "/x"));
    EXPECT_EQ(0, RegisterShareFolder("alice", (share + "/a").c_str()));
    EXPECT_EQ(0, RegisterShareFolder("bob", (share + "/b").c_str()));
    EXPECT_EQ("{\"alice\":\"media\",\"bob\":\"media\"}", regText());
    EXPECT_EQ((std::vector<std::string>{"Home", "media", "media"}), RegisteredShares());

    // The same share again: the host is not asked (its record stays as another caller left it).
    const char *marker[] = {"marker"};
    ASSERT_EQ(0, Host_Register_Share("app#vapra", 1, marker));
    EXPECT_EQ(0, RegisterShareFolder("alice", (share + "/a").c_str()));
    EXPECT_EQ(std::vector<std::string>{"marker"}, RegisteredShares());

    // Forgetting one user re-registers the rest.
    EXPECT_EQ(0, RegisterShareFolder("alice", nullptr));
    EXPECT_EQ("{\"bob\":\"media\"}", regText());
    EXPECT_EQ((std::vector<std::string>{"Home", "media"}), RegisteredShares());

    // A folder in no share fails and changes nothing.
    EXPECT_LT(RegisterShareFolder("carol", "/proc/self"), 0);
    EXPECT_EQ("{\"bob\":\"media\"}", regText());
    testusers::RemoveTree(share);
}

// Stop_Daemon retries 100 ms apart until the time is used up: a process of the user that runs
// the daemon executable and ignores SIGTERM makes a 1000 ms stop try ten times and fail, while
// one that obeys is gone after the first try.
TEST(VapraLib, StopDaemonRetriesWithinItsTimeout)
{
    AppRoot root;
    ASSERT_TRUE(root.ok()) << root.error();
    TestUser u("stop");
    ASSERT_TRUE(u.ok()) << u.error();
    std::string exe = InstallSleepAsDaemon(root);
    ASSERT_FALSE(exe.empty());

    auto startAsUser = [&](bool ignoreTerm) {
        pid_t pid = fork();
        if (pid == 0) {
            if (ignoreTerm)
                signal(SIGTERM, SIG_IGN);  // kept across exec
            execl("/usr/bin/setuidgid", "setuidgid", u.name().c_str(), exe.c_str(), "300", (char *)nullptr);
            _exit(127);
        }
        return pid;
    };
    auto countOf = [](const std::string &text, const std::string &what) {
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    };

    pid_t stubborn = startAsUser(true);
    ASSERT_TRUE(WaitFor(
        [&] {
            return ctltest::ProcessesOf(u.uid()).size() == 1 &&
                   ReadFile("/proc/" + std::to_string(stubborn) + "/cmdline").find(exe) == 0;
        },
        5000));
    testing::internal::CaptureStderr();
    int rc = Stop_Daemon(u.name().c_str(), 1000);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(-1, rc);
    EXPECT_EQ(10, countOf(log, "Stop daemon error.")) << log;
    EXPECT_EQ(0, waitpid(stubborn, nullptr, WNOHANG));  // still there
    kill(stubborn, SIGKILL);
    waitpid(stubborn, nullptr, 0);

    pid_t obedient = startAsUser(false);
    ASSERT_TRUE(
        WaitFor([&] { return ReadFile("/proc/" + std::to_string(obedient) + "/cmdline").find(exe) == 0; }, 5000));
    testing::internal::CaptureStderr();
    rc = Stop_Daemon(u.name().c_str(), 1000);
    log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(0, rc) << log;
    int st = 0;
    EXPECT_EQ(obedient, waitpid(obedient, &st, 0));
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM);
}
