// The host layer on plain Linux: shell quoting through the real /bin/sh, named locks between
// two processes with their timeout, deployment settings (including broken files), shares,
// the read-only flag, the share registry, whole-file reads, the descriptor wait, the JSON
// helpers and the test-time scale.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <sys/file.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "host.h"
#include "scratch.h"
#include "test_users.h"
#include "vapra_errors.h"
#include "vapra_util.h"

namespace {

using scratch::ReadFile;
using scratch::WriteFile;

long long NowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// A temporary folder with a deployment file pointing the host paths into it.
class HostTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char szDir[] = "/tmp/vapra_host_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(szDir));
        strDir = szDir;
        // Comes before WriteDeploy, which calls conf.Use, so that Restore in TearDown has the
        // earlier setting to go back to.
        conf.Save();
        WriteDeploy("{\"lock_dir\":\"" + strDir + "/locks\",\"share_registry\":\"" + strDir +
                    "/reg/app_shares.json\",\"readonly_flag\":\"" + strDir + "/readonly\"}");
    }
    void TearDown() override
    {
        conf.Restore();
        scratch::RemoveTree(strDir);
    }
    // Replaces the whole file rather than merging into it. A test that writes only lock_dir
    // therefore loses the registry and flag paths from SetUp, and those keys go back to their
    // defaults.
    void WriteDeploy(const std::string &strText)
    {
        WriteFile(strDir + "/deploy.json", strText);
        conf.Use(strDir + "/deploy.json");
    }

    std::string strDir;
    scratch::DeployConf conf;
};

// Each value makes a round trip: it is quoted, printed by the shell into a file, and compared byte
// for byte. Values that would run a command if the quoting broke create a file called pwned, and
// the cd puts that file where the test can look for it.
TEST_F(HostTest, QuotedValuesStayOneWordThroughTheShell)
{
    const char *apszValues[] = {
        "",
        "plain",
        "two words",
        "it's",
        "'",
        "''",
        "\"double\"",
        "$HOME",
        "${PATH}",
        "$(touch pwned)",
        "`touch pwned`",
        "a;touch pwned;b",
        "a && touch pwned",
        "a | touch pwned",
        "line1\nline2\n",
        "tab\there",
        "back\\slash\\",
        "*",
        "~",
        "-n",
        "!event",
        "\x01\x7f\xff\xfe non-UTF-8",
        "'; touch pwned; echo '",
    };
    std::string strOut = strDir + "/out";
    for (const char *pszValue : apszValues) {
        SCOPED_TRACE(pszValue);
        int iStatus = -1;
        // The doubled percent sign leaves a plain %s for the shell's printf. A single one would be
        // filled in by Host_Run_Command and shift the arguments after it.
        ASSERT_EQ(0, Host_Run_Command(&iStatus, "cd %s && printf '%%s' %s > %s",
                                      Host_Shell_Quote(strDir.c_str()).c_str(), Host_Shell_Quote(pszValue).c_str(),
                                      Host_Shell_Quote(strOut.c_str()).c_str()));
        EXPECT_EQ(0, iStatus);
        EXPECT_EQ(std::string(pszValue), ReadFile(strOut));
        // Checked after every value, so the trace names the one whose text was run.
        EXPECT_NE(0, access((strDir + "/pwned").c_str(), F_OK));
    }
    // A null value still gives one empty word, so the words after it keep their positions.
    EXPECT_EQ("''", Host_Shell_Quote(nullptr));
}

// The return value says whether the command could be run, and the status says how it ended: "exit
// 3" returns 0 with a status of 3.
TEST_F(HostTest, RunCommandReportsExitStatusAndSignals)
{
    // Death by a signal is reported as 128 plus the signal number, so kill -9 gives 137. The shell
    // itself gives 127 for a program it cannot find.
    struct {
        const char *pszLine;
        int iStatus;
    } cases[] = {{"true", 0}, {"exit 3", 3}, {"kill -9 $$", 128 + 9}, {"/no/such/program 2>/dev/null", 127}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.pszLine);
        int iStatus = -1;
        ASSERT_EQ(0, Host_Run_Command(&iStatus, "%s", c.pszLine));
        EXPECT_EQ(c.iStatus, iStatus);
    }
    // The command never reads the caller's standard input.
    int iStatus = -1;
    // cat ends at once only if its input is already at its end. With an inherited terminal this
    // line would wait for typing.
    ASSERT_EQ(0, Host_Run_Command(&iStatus, "test \"$(cat)\" = ''"));
    EXPECT_EQ(0, iStatus);
    EXPECT_EQ(kErrInvalid, Host_Run_Command(nullptr, "true"));
}

TEST_F(HostTest, RunCommandGivesTheChildDefaultSignals)
{
    // A daemon blocks its stop signals; a command it runs must still be stoppable.
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    // The signal mask survives both fork and exec, so without a reset in between the shell would
    // start with SIGTERM blocked.
    pthread_sigmask(SIG_BLOCK, &set, &old);
    int iStatus = -1;
    // If SIGTERM stayed blocked, the shell would go on to the sleep and end with status 0 after
    // five seconds, not with 143.
    int iRet = Host_Run_Command(&iStatus, "kill -TERM $$; sleep 5");
    // The old mask is put back before the assertion, because a failed ASSERT leaves the function
    // and would keep SIGTERM blocked for later tests.
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ASSERT_EQ(0, iRet);
    EXPECT_EQ(128 + SIGTERM, iStatus);
}

// The child takes the lock and reports it through aiReady, then keeps it until a byte arrives on
// aiGo. The parent therefore knows that the lock is held during the timeout checks.
TEST_F(HostTest, NamedLockBlocksAnotherProcessUntilTimeoutOrRelease)
{
    const char *pszName = "user-.vapra/vapra_setting.json";
    int aiReady[2], aiGo[2];
    ASSERT_EQ(0, pipe(aiReady));
    ASSERT_EQ(0, pipe(aiGo));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int iFd = -1;
        char c = Host_Lock_File(pszName, HOST_LOCK_TIMEOUT, &iFd) == 0 ? 'y' : 'n';
        if (write(aiReady[1], &c, 1) != 1)
            _exit(2);
        if (read(aiGo[0], &c, 1) != 1)
            _exit(3);
        Host_Unlock_File(iFd);
        // _exit ends the child without running the exit handlers it copied from the test program
        // or returning into the test.
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(1, read(aiReady[0], &c, 1));
    ASSERT_EQ('y', c);

    // Held by the other process: not obtained, and only after the timeout has passed.
    int iFd = -1;
    long long llStart = NowMs();
    EXPECT_EQ(kErrHostLock, Host_Lock_File(pszName, 300, &iFd));
    // Ten milliseconds of slack, since NowMs cuts both readings down to whole milliseconds.
    EXPECT_GE(NowMs() - llStart, 290);
    EXPECT_EQ(-1, iFd);
    // A timeout of 0 makes one attempt and does not wait.
    EXPECT_EQ(kErrHostLock, Host_Lock_File(pszName, 0, &iFd));

    // Another name is independent.
    ASSERT_EQ(0, Host_Lock_File("other-name", 0, &iFd));
    EXPECT_EQ(0, Host_Unlock_File(iFd));

    // Released while we wait: obtained within the timeout.
    ASSERT_EQ(1, write(aiGo[1], "g", 1));
    // The write can return before the child has unlocked, so this call needs a real timeout; with
    // 0 it could fail by chance.
    ASSERT_EQ(0, Host_Lock_File(pszName, HOST_LOCK_TIMEOUT, &iFd));
    EXPECT_EQ(0, Host_Unlock_File(iFd));
    int iWait = 0;
    waitpid(pid, &iWait, 0);
    EXPECT_TRUE(WIFEXITED(iWait) && WEXITSTATUS(iWait) == 0);

    // Names that are paths, very long or odd all map to usable lock files.
    std::string strLong(1000, 'x');
    // A name of 1000 characters is longer than the 255 bytes Linux file systems commonly allow for
    // a file name, and names with slashes cannot serve as one file name either, so none of these
    // can be used unchanged.
    for (const std::string &strName : {std::string("/usr/local/AppShelf/vapra/etc/reg_share.json"), strLong,
                                       std::string(".."), std::string("a/../../b")}) {
        ASSERT_EQ(0, Host_Lock_File(strName.c_str(), 0, &iFd)) << strName;
        EXPECT_EQ(0, Host_Unlock_File(iFd));
    }
    EXPECT_EQ(kErrInvalid, Host_Lock_File("", 0, &iFd));

    // A link planted in the shared lock folder under a lock's file name is never followed.
    std::string strVictim = strDir + "/victim";
    WriteFile(strVictim, "secret");
    chmod(strVictim.c_str(), 0600);
    ASSERT_EQ(0, symlink(strVictim.c_str(), (strDir + "/locks/planted.lck").c_str()));
    // A simple name keeps its spelling and gains ".lck", which is why the link above sits exactly
    // where this lock looks for its file.
    EXPECT_LT(Host_Lock_File("planted", 0, &iFd), 0);
    struct stat st;
    ASSERT_EQ(0, stat(strVictim.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ("secret", ReadFile(strVictim));
}

// The front ends' named locks live in a folder of root's alone: another user can neither hold
// one of them, nor plant a link in place of a lock file, nor slip in a folder of its own (or a
// link to one) where the lock folder belongs, even when the parent is world-writable.
TEST_F(HostTest, LockFolderIsRootsAlone)
{
    testusers::TestUser mallory("locks");
    ASSERT_TRUE(mallory.ok()) << mallory.error();
    ASSERT_EQ(0, chmod(strDir.c_str(), 01777));  // like /run/lock
    std::string strLocks = strDir + "/locks";
    int iFd = -1;
    // SetUp only names the lock folder. This first lock creates it, so the owner and modes checked
    // next are those the host code chose.
    ASSERT_EQ(0, Host_Lock_File("first", 0, &iFd));
    EXPECT_EQ(0, Host_Unlock_File(iFd));
    struct stat st;
    ASSERT_EQ(0, lstat(strLocks.c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 07777) == 0700) << std::oct << st.st_mode;
    ASSERT_EQ(0, lstat((strLocks + "/first.lck").c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 07777) == 0600) << std::oct << st.st_mode;

    // Holding a lock of the front ends: the user cannot even open its file.
    int aiHeld[2], aiDone[2];
    ASSERT_EQ(0, pipe(aiHeld));
    ASSERT_EQ(0, pipe(aiDone));
    pid_t pid = fork();
    if (pid == 0) {
        char c = 'n';
        // The group is changed first, because after setuid the process would no longer have the
        // right to change it.
        if (setgid(mallory.gid()) == 0 && setuid(mallory.uid()) == 0) {
            int iMine = open((strLocks + "/first.lck").c_str(), O_RDWR);
            // LOCK_NB keeps the child from waiting here, which would leave the parent stuck in its
            // read.
            if (iMine >= 0 && flock(iMine, LOCK_EX | LOCK_NB) == 0)
                c = 'y';
        }
        if (write(aiHeld[1], &c, 1) != 1 || read(aiDone[0], &c, 1) != 1)
            _exit(1);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(1, read(aiHeld[0], &c, 1));
    EXPECT_EQ('n', c);
    // The child is still alive and waiting on aiDone. Had it got the lock, it would hold it now
    // and this call would run into its timeout.
    EXPECT_EQ(0, Host_Lock_File("first", 300, &iFd));
    Host_Unlock_File(iFd);
    ASSERT_EQ(1, write(aiDone[1], "g", 1));
    waitpid(pid, nullptr, 0);

    // A link planted where a lock file will be made.
    std::string strVictim = strDir + "/victim";
    WriteFile(strVictim, "secret");
    // The attempt must fail at the folder itself: with mode 0700 another user cannot create
    // entries in it.
    EXPECT_FALSE(testusers::RunAs(mallory, [&] {
        return symlink(strVictim.c_str(), (strLocks + "/next.lck").c_str()) == 0;
    }));
    EXPECT_EQ(0, Host_Lock_File("next", 0, &iFd));
    Host_Unlock_File(iFd);
    EXPECT_EQ("secret", ReadFile(strVictim));

    // The lock folder itself made by the user first: refused, and nothing is put into it.
    std::string strMine = strDir + "/mine";
    ASSERT_TRUE(testusers::RunAs(mallory, [&] {
        // chmod follows mkdir because the umask may take bits away from the mode given to mkdir,
        // and the folders must really be open to everyone.
        return mkdir((strDir + "/pre").c_str(), 0777) == 0 && chmod((strDir + "/pre").c_str(), 0777) == 0 &&
               mkdir(strMine.c_str(), 0777) == 0 && chmod(strMine.c_str(), 0777) == 0 &&
               symlink(strMine.c_str(), (strDir + "/lnk").c_str()) == 0;
    }));
    // /pre is a real folder with the wrong owner, and /lnk is a link to one.
    for (const char *pszFolder : {"/pre", "/lnk"}) {
        WriteDeploy("{\"lock_dir\":\"" + strDir + pszFolder + "\"}");
        EXPECT_LT(Host_Lock_File("x", 0, &iFd), 0) << pszFolder;
        EXPECT_EQ(-1, iFd);
        EXPECT_NE(0, access((strDir + pszFolder + "/x.lck").c_str(), F_OK)) << pszFolder;
    }
}

TEST_F(HostTest, DeploymentSettingsReadTypesAndDefaults)
{
    // lock_dir has the wrong type on purpose. Of the four shares, the ones with an empty name or a
    // relative path and the bare number are dropped, which leaves Data.
    WriteDeploy("{\"client_id\":\"abc\",\"lock_dir\":7,\"custom_int\":42,\"custom_text\":\"17\","
                "\"shares\":[{\"name\":\"Data\",\"path\":\"/srv/data/\",\"recycle_bin\":true},"
                "{\"name\":\"\",\"path\":\"/x\"},{\"path\":\"relative\",\"name\":\"Bad\"},5]}");
    EXPECT_STREQ("abc", Deploy_GetString("client_id"));
    EXPECT_STREQ("/run/vapra-host", Deploy_GetString("lock_dir"));  // wrong type: default
    EXPECT_STREQ("/sbin/start-stop-daemon", Deploy_GetString("start_stop_daemon"));
    // Unknown and null keys give an empty string rather than null, so the result can be used
    // without a check.
    EXPECT_STREQ("", Deploy_GetString("no_such_key"));
    EXPECT_STREQ("", Deploy_GetString(nullptr));
    EXPECT_EQ(42, Deploy_GetInt("custom_int", 1));
    // A string made of digits is read as a number, so "17" gives 17, while "abc" below gives the
    // caller's default.
    EXPECT_EQ(17, Deploy_GetInt("custom_text", 1));
    EXPECT_EQ(5, Deploy_GetInt("client_id", 5));
    EXPECT_EQ(9, Deploy_GetInt("missing", 9));
    Deploy_Share aShares[4];
    ASSERT_EQ(1, Deploy_GetShares(aShares, 4));
    EXPECT_EQ("Data", aShares[0].strName);
    // The trailing slash of "/srv/data/" is removed.
    EXPECT_EQ("/srv/data", aShares[0].strPath);
    EXPECT_TRUE(aShares[0].bRecycleBin);

    // Broken or missing files give every default, never a crash.
    const char *apszBroken[] = {"",
                                "{",
                                "[1,2]",
                                "not json",
                                "{\"shares\":\"Home\"}",
                                "\xff\xfe{}",
                                "{\"client_id\":null,\"shares\":[null,{}]}"};
    for (const char *pszText : apszBroken) {
        SCOPED_TRACE(pszText);
        WriteDeploy(pszText);
        EXPECT_STREQ("/usr/local/AppShelf/vapra", Deploy_GetString("app_root"));
        EXPECT_STREQ("", Deploy_GetString("client_id"));
        // Only failure is ruled out here. How many shares come back may differ between these
        // texts.
        ASSERT_GE(Deploy_GetShares(aShares, 4), 0);
    }
    // WriteDeploy would create the file, so the variable is set directly to a path that does not
    // exist, and the reload makes the change take effect.
    setenv("VAPRA_DEPLOY_CONF", (strDir + "/missing.json").c_str(), 1);
    Deploy_Reload();
    EXPECT_STREQ("/var/run/login.log", Deploy_GetString("login_log"));
    // Without a file there is still one built-in share, Home.
    ASSERT_EQ(1, Deploy_GetShares(aShares, 4));
    EXPECT_EQ("Home", aShares[0].strName);
    EXPECT_EQ("/home", aShares[0].strPath);
    EXPECT_FALSE(aShares[0].bRecycleBin);
}

TEST_F(HostTest, SharesOfPathsAndTheirRecycleBin)
{
    std::string strShare = strDir + "/volume1/data";
    std::string strNested = strShare + "/nested";
    int iStatus = -1;
    ASSERT_EQ(0, Host_Run_Command(&iStatus, "mkdir -p %s", Host_Shell_Quote(strNested.c_str()).c_str()));
    ASSERT_EQ(0, iStatus);
    // Data is configured through this link while some cases use the real folder, so the two match
    // only after links are resolved.
    ASSERT_EQ(0, symlink(strShare.c_str(), (strDir + "/data-link").c_str()));
    WriteDeploy("{\"shares\":[{\"name\":\"Data\",\"path\":\"" + strDir +
                "/data-link\",\"recycle_bin\":true},"
                "{\"name\":\"Nested\",\"path\":\"" +
                strNested + "\"}]}");
    // A path inside both shares belongs to the inner one: nested/deeper also lies below Data, yet
    // the answer is Nested.
    struct {
        int iMode;
        std::string strPath;
        const char *pszShare;  // null: no share
    } cases[] = {
        {0, strDir + "/data-link/file.txt", "Data"},
        {1, strShare + "/folder/new-file", "Data"},
        {0, strNested + "/deeper", "Nested"},
        {1, strNested, "Nested"},
        {1, strDir + "/volume1/database", nullptr},  // a sibling sharing a prefix is not inside
        {0, "relative/path", nullptr},
        {1, "/", nullptr},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.strPath);
        // The first form allocates the name, which the caller frees, and the second fills the
        // caller's buffer. Both must agree on every path. Starting from null keeps the free below
        // valid if the call fails without setting it.
        char *pszName = nullptr;
        int iRet = Host_Share_Of_Path(c.iMode, c.strPath.c_str(), &pszName);
        char szBuf[4096] = "";
        int iRet2 = Host_Share_Of_Path(c.iMode, c.strPath.c_str(), sizeof(szBuf), szBuf);
        if (c.pszShare) {
            ASSERT_EQ(0, iRet);
            EXPECT_STREQ(c.pszShare, pszName);
            EXPECT_EQ(0, iRet2);
            EXPECT_STREQ(c.pszShare, szBuf);
        } else {
            EXPECT_LT(iRet, 0);
            EXPECT_LT(iRet2, 0);
        }
        free(pszName);
    }
    char szSmall[3];
    // "Data" needs five bytes with its terminator. A buffer of three gives an error, not a
    // shortened name that could belong to another share.
    EXPECT_EQ(kErrRange, Host_Share_Of_Path(1, strShare.c_str(), sizeof(szSmall), szSmall));

    host_share *pShare = nullptr;
    ASSERT_EQ(0, Host_Get_Share("Data", &pShare));
    // Other bits may be set as well for Data, but Nested, which has no recycle_bin key, must have
    // none at all.
    EXPECT_EQ(0xC0, pShare->iRecycleBin & 0xC0);
    Host_Free_Shares(pShare);
    ASSERT_EQ(0, Host_Get_Share("Nested", &pShare));
    EXPECT_EQ(0, pShare->iRecycleBin);
    Host_Free_Shares(pShare);
    EXPECT_LT(Host_Get_Share("Nope", &pShare), 0);
    // pShare held the address of the share just freed, so this null must come from the failed
    // call.
    EXPECT_EQ(nullptr, pShare);
}

TEST_F(HostTest, PhysicalPathsResolveLinksAndMissingTails)
{
    ASSERT_EQ(0, mkdir((strDir + "/real").c_str(), 0755));
    ASSERT_EQ(0, symlink((strDir + "/real").c_str(), (strDir + "/link").c_str()));
    std::string strDeep = strDir + "/real";
    // The path grows inside the call, so the five rounds create d, d/d and so on, each within the
    // one before.
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(0, mkdir((strDeep += "/d").c_str(), 0755));
    WriteFile(strDir + "/real/file", "");
    char szReal[4096];
    // The expected paths start from the resolved folder, because /tmp may itself be reached
    // through a link.
    ASSERT_NE(nullptr, realpath((strDir + "/real").c_str(), szReal));
    struct {
        std::string strIn;
        std::string strOut;  // empty: failure
    } cases[] = {
        {strDir + "/link", szReal},
        {strDir + "/link/not/yet/there", std::string(szReal) + "/not/yet/there"},
        {strDir + "//link/./sub/../x/", std::string(szReal) + "/x"},
        // The longest existing ancestor at any depth, the missing part any length.
        {strDir + "/link/d/d/d/d/d/m", std::string(szReal) + "/d/d/d/d/d/m"},
        {strDir + "/link/d/d/d/m/m/m/m/m/m/m", std::string(szReal) + "/d/d/d/m/m/m/m/m/m/m"},
        {strDir + "/link/d/m", std::string(szReal) + "/d/m"},
        {strDir + "/link/file", std::string(szReal) + "/file"},
        // Below a file there is nothing to wait for.
        {strDir + "/link/file/x/y", ""},
        {"relative", ""},
        {"", ""},
        // No folder has a path this long; resolving it would cost time quadratic in its length.
        {strDir + "/link" +
             [] {
                 // 2100 times two characters is 4200, more than Linux's usual path limit of 4096
                 // bytes.
                 std::string s;
                 for (int i = 0; i < 2100; ++i)
                     s += "/a";
                 return s;
             }(),
         ""},
    };
    for (auto &c : cases) {
        // The trace is cut so that the very long path does not fill the output.
        SCOPED_TRACE(c.strIn.substr(0, 200));
        char *pszOut = nullptr;
        int iRet = Host_Physical_Path(c.strIn.c_str(), &pszOut);
        if (c.strOut.empty()) {
            EXPECT_LT(iRet, 0);
        } else {
            ASSERT_EQ(0, iRet);
            EXPECT_EQ(c.strOut, pszOut);
        }
        free(pszOut);
    }
}

TEST_F(HostTest, ReadonlyFlagRegistryCacheAndPrepareUpdate)
{
    // The flag is the mere presence of the file: absent gives 0, and an empty file is enough to
    // turn it on.
    EXPECT_EQ(0, Host_Volume_Readonly(1));
    WriteFile(strDir + "/readonly", "");
    EXPECT_GT(Host_Volume_Readonly(1), 0);

    const char *apszNames[] = {"Home", "Data", "Data"};
    ASSERT_EQ(0, Host_Register_Share("app#vapra", 3, apszNames));
    ASSERT_EQ(0, Host_Register_Share("app#other", 1, apszNames));
    ASSERT_EQ(0, Host_Register_Share("app#vapra", 2, apszNames));
    char **ppszNames = nullptr;
    // Two names remain of the calls with three and two, so neither the repeated Data nor the
    // second registration adds an entry. The registration of app#other in between leaves this list
    // alone.
    ASSERT_EQ(2, Host_Registered_Shares("app#vapra", &ppszNames));
    EXPECT_STREQ("Home", ppszNames[0]);
    EXPECT_STREQ("Data", ppszNames[1]);
    // The caller owns the array and frees it with the count it was given.
    Host_Free_Names(ppszNames, 2);
    ASSERT_EQ(1, Host_Registered_Shares("app#other", &ppszNames));
    Host_Free_Names(ppszNames, 1);

    std::string strConf = strDir + "/conf.json";
    // The explicit length keeps the bytes after the NUL, where a plain C string would end at
    // three.
    WriteFile(strConf, std::string("abc\0def", 7));
    char *pszBuf = nullptr;
    ASSERT_EQ(7, Host_Cache_Conf(strConf.c_str(), &pszBuf));
    // Eight bytes are compared although the length is seven: the last one is the terminator added
    // after the content, so the buffer can also be used as a C string.
    EXPECT_EQ(0, memcmp(pszBuf, "abc\0def", 8));
    free(pszBuf);
    EXPECT_EQ(kErrNoFile, Host_Cache_Conf((strDir + "/none").c_str(), &pszBuf));
    EXPECT_EQ(nullptr, pszBuf);

    char *pszReal = nullptr, *pszTemp = nullptr;
    // The caller gets the resolved path and a writable temporary file, writes the new content
    // there and renames it over the old file.
    ASSERT_EQ(0, Host_Prepare_Update(strConf.c_str(), &pszReal, &pszTemp));
    char szReal[4096];
    ASSERT_NE(nullptr, realpath(strConf.c_str(), szReal));
    EXPECT_STREQ(szReal, pszReal);
    EXPECT_EQ(0, access(pszTemp, W_OK));
    std::string strTempDir = pszTemp;
    // Both must be in the same folder, since rename works only within one file system and there
    // replaces the file in one step.
    EXPECT_EQ(std::string(szReal).substr(0, std::string(szReal).rfind('/')),
              strTempDir.substr(0, strTempDir.rfind('/')));
    WriteFile(pszTemp, "new");
    ASSERT_EQ(0, rename(pszTemp, pszReal));
    EXPECT_EQ("new", ReadFile(strConf));
    free(pszReal);
    free(pszTemp);
}

TEST_F(HostTest, WaitReadableOnAPipe)
{
    int aiPipe[2];
    ASSERT_EQ(0, pipe(aiPipe));
    // With a timeout of 0 the call only looks: 0 means nothing to read yet, a positive value means
    // data, and a negative one an error.
    EXPECT_EQ(0, Host_Wait_Readable(aiPipe[0], 0));
    ASSERT_EQ(1, write(aiPipe[1], "x", 1));
    EXPECT_GT(Host_Wait_Readable(aiPipe[0], 0), 0);
    close(aiPipe[0]);
    close(aiPipe[1]);
    EXPECT_LT(Host_Wait_Readable(-1, 0), 0);
}

TEST_F(HostTest, JsonHelpers)
{
    json_object *pDoc = HostDoc_Dict_Init();
    EXPECT_EQ(0, HostDoc_Dict_Add_Str(pDoc, "s", "a/b \"q\""));
    EXPECT_EQ(0, HostDoc_Dict_Add_Int(pDoc, "i", -5));
    // A value of 2 to the power of 40 does not fit in 32 bits, so a narrower step on the way would
    // change it.
    EXPECT_EQ(0, HostDoc_Dict_Add_Int64(pDoc, "l", 1LL << 40));
    EXPECT_EQ(0, HostDoc_Dict_Add_Bool(pDoc, "b", true));
    json_object *pList = HostDoc_List_Init();
    EXPECT_EQ(0, HostDoc_List_Add_Str(pList, "one"));
    EXPECT_EQ(0, HostDoc_List_Add_Dict(pList, HostDoc_Dict_Init()));
    // pDoc takes over the list, and the list its dictionary, so the single HostDoc_Free of pDoc at
    // the end covers them all. pList stays usable until then.
    EXPECT_EQ(0, HostDoc_Dict_Add_List(pDoc, "list", pList));
    EXPECT_EQ(0, HostDoc_Dict_Add_Dict(pDoc, "d", HostDoc_Dict_Init()));
    EXPECT_EQ(kErrInvalid, HostDoc_Dict_Add_Str(pList, "k", "v"));  // not an object

    const char *pszValue = nullptr;
    int64_t ll = 0;
    json_object *pFound = nullptr;
    EXPECT_EQ(0, HostDoc_Dict_Find_Str(pDoc, "s", &pszValue));
    EXPECT_STREQ("a/b \"q\"", pszValue);
    EXPECT_NE(0, HostDoc_Dict_Find_Str(pDoc, "i", &pszValue));  // wrong type
    EXPECT_EQ(0, HostDoc_Dict_Find_Int64(pDoc, "l", &ll));
    EXPECT_EQ(1LL << 40, ll);
    EXPECT_NE(0, HostDoc_Dict_Find_Int64(pDoc, "missing", &ll));
    EXPECT_EQ(0, HostDoc_Dict_Find_List(pDoc, "list", &pFound));
    EXPECT_EQ(2, HostDoc_List_Size(pFound));
    EXPECT_STREQ("one", HostDoc_Get_String(HostDoc_List_Child(pFound, 0)));
    // The second child is a dictionary, and asking it for a string gives null rather than its JSON
    // text.
    EXPECT_EQ(nullptr, HostDoc_Get_String(HostDoc_List_Child(pFound, 1)));
    // An index past either end gives null.
    EXPECT_EQ(nullptr, HostDoc_List_Child(pFound, 2));
    EXPECT_EQ(nullptr, HostDoc_List_Child(pFound, -1));
    EXPECT_NE(0, HostDoc_Dict_Find_List(pDoc, "d", &pFound));

    std::string strFile = strDir + "/doc.json";
    ASSERT_EQ(0, HostDoc_To_File(strFile.c_str(), pDoc));
    json_object *pBack = HostDoc_From_File(strFile.c_str());
    ASSERT_NE(nullptr, pBack);
    // The two documents are compared as text, which covers every value and the order of the keys
    // at once.
    EXPECT_STREQ(HostDoc_To_String(pDoc), HostDoc_To_String(pBack));
    HostDoc_Free(pBack);
    HostDoc_Free(pDoc);
    HostDoc_Free(nullptr);

    // Text left over after a complete value, as in the third entry, makes the whole input invalid.
    // Blanks and a newline around a value are accepted, as the later check shows.
    const char *apszBad[] = {"", "{", "{\"a\":1}x", "[1", "nul"};
    for (const char *pszText : apszBad) {
        SCOPED_TRACE(pszText);
        EXPECT_EQ(nullptr, HostDoc_From_String(pszText));
        WriteFile(strFile, pszText);
        EXPECT_EQ(nullptr, HostDoc_From_File(strFile.c_str()));
    }
    EXPECT_EQ(nullptr, HostDoc_From_File((strDir + "/missing").c_str()));
    json_object *pOk = HostDoc_From_String(" {\"a\":[1]} \n");
    ASSERT_NE(nullptr, pOk);
    HostDoc_Free(pOk);

    // Nesting up to the limit is read; deeper text and a NUL byte are refused, as is a file
    // past the size cap.
    auto Nested = [](int iDepth) { return std::string(iDepth, '[') + std::string(iDepth, ']'); };
    struct {
        std::string strText;
        bool bRead;
    } texts[] = {{Nested(HOST_JSON_MAX_DEPTH), true},
                 {Nested(HOST_JSON_MAX_DEPTH + 1), false},
                 {Nested(100000), false},
                 {std::string("{}\0", 3), false},
                 {std::string("[\"a\0b\"]", 7), false}};
    for (const auto &t : texts) {
        // The length is passed separately, so the NUL bytes inside the text reach the parser
        // instead of ending it early.
        json_object *pDoc = HostDoc_From_Text(t.strText.data(), t.strText.size());
        EXPECT_EQ(t.bRead, pDoc != nullptr) << t.strText.substr(0, 40);
        HostDoc_Free(pDoc);
    }
    std::string strBig = strDir + "/big.json";
    WriteFile(strBig, "[]");
    // truncate makes the file one byte longer than 16 MiB without writing that much data.
    ASSERT_EQ(0, truncate(strBig.c_str(), 16L * 1024 * 1024 + 1));  // "[]" and NUL bytes
    EXPECT_EQ(nullptr, HostDoc_From_File(strBig.c_str()));
    json_object *pEmpty = HostDoc_Dict_Init();
    // Missing folders are not created on the way, so the write fails.
    EXPECT_NE(0, HostDoc_To_File((strDir + "/no/dir/x.json").c_str(), pEmpty));
    HostDoc_Free(pEmpty);
}

// Runs Vapra_ScaledMs(lMs) in a fresh child process with VAPRA_TIME_SCALE set (the factor is
// read once per process).
long ScaledInChild(const char *pszScale, long lMs)
{
    int aiPipe[2];
    if (pipe(aiPipe) != 0)
        return -999;
    pid_t pid = fork();
    if (pid == 0) {
        // The variable is removed rather than left alone, since the test run itself may have been
        // started with a scale.
        if (pszScale)
            setenv("VAPRA_TIME_SCALE", pszScale, 1);
        else
            unsetenv("VAPRA_TIME_SCALE");
        long l = Vapra_ScaledMs(lMs);
        ssize_t n = write(aiPipe[1], &l, sizeof(l));
        _exit(n == sizeof(l) ? 0 : 1);
    }
    // With the parent's write end closed, a child that dies early makes the read return 0 instead
    // of blocking forever.
    close(aiPipe[1]);
    long l = -999;
    // A short read may leave part of a number behind, so the marker that no case expects is set
    // again.
    if (read(aiPipe[0], &l, sizeof(l)) != sizeof(l))
        l = -999;
    close(aiPipe[0]);
    waitpid(pid, nullptr, 0);
    return l;
}

TEST(TimeScale, FactorInZeroToOneOnly)
{
    // A nonzero time never shrinks to nothing: 100 times 0.0001 is 0.01 and becomes 1, while 0
    // stays 0. A factor of 0, below 0 or above 1, one that is not finite, or text that is not
    // entirely a number leaves the time unchanged, so "0.5x" gives 1000 and not 500.
    struct {
        const char *pszScale;
        long lMs;
        long lExpected;
    } cases[] = {
        {nullptr, 1000, 1000}, {"", 1000, 1000},     {"1", 600000, 600000}, {"0.5", 1000, 500},
        {"0.01", 100, 1},      {"0.0001", 100, 1},   {"0.01", 0, 0},        {"0", 1000, 1000},
        {"2", 1000, 1000},     {"-0.5", 1000, 1000}, {"abc", 1000, 1000},   {"0.5x", 1000, 1000},
        {"nan", 1000, 1000},   {"inf", 1000, 1000},  {"1e-2", 20000, 200},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.pszScale ? c.pszScale : "(unset)");
        EXPECT_EQ(c.lExpected, ScaledInChild(c.pszScale, c.lMs));
    }
}

}  // namespace
