// The real vaprad binary run as a process for a throw-away home: its files, default
// settings, the one-daemon-per-user lock, the stop signals and the missing-folder wait.
// Waits are shortened with VAPRA_TIME_SCALE; every wait here polls with a deadline.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "host.h"
#include "scratch.h"

namespace {

using scratch::ReadFile;
using scratch::WriteFile;

// Spawns the built vaprad binary on a temporary home and judges it from outside, by exit status,
// files, modes and log text. The fixture's home has no sync folder, so a started daemon halts in
// its wait for one; tests that need a live daemon take that log line as the sign that startup is
// done. Daemon owns one child process and reaps it once, in Poll or in the destructor, and
// WaitUntil drives both the log checks and WaitExit. Daemons on one home share its lock, so a test
// ends one before starting the next unless the lock is its subject.
int CountOf(const std::string &strText, const std::string &strNeedle)
{
    int n = 0;
    // The search resumes one character after each match, not after its end, so overlapping matches
    // count too: "aa" is found twice in "aaa".
    for (size_t i = strText.find(strNeedle); i != std::string::npos; i = strText.find(strNeedle, i + 1))
        ++n;
    return n;
}

// Sleeps 10 ms between checks, so the default 10000 gives 1000 rounds. The time spent in fnDone
// comes on top, which makes the timeout a lower bound.
bool WaitUntil(const std::function<bool()> &fnDone, int iTimeoutMs = 10000)
{
    for (int i = 0; i < iTimeoutMs / 10; ++i) {
        if (fnDone())
            return true;
        usleep(10000);
    }
    // One last check, for a condition that came true during the final sleep.
    return fnDone();
}

// One vaprad process with its own environment; killed in the destructor if still running.
class Daemon
{
public:
    Daemon(const std::string &strHome, const char *pszLog, const std::string &strStderr, const char *pszScale)
    {
        const char *pszBuild = getenv("VAPRA_BUILD_DIR");
        std::string strBin = std::string(pszBuild ? pszBuild : ".") + "/vaprad";
        // The child gets this list as its whole environment and inherits nothing else, so the
        // developer's own HOME or deploy settings cannot leak into a test.
        std::vector<std::string> vecEnv = {"HOME=" + strHome, "USER=vt_spine",
                                           "VAPRA_DEPLOY_CONF=" + strHome + "/no-deploy.json",
                                           "PATH=/usr/bin:/bin"};
        if (pszScale)
            vecEnv.push_back(std::string("VAPRA_TIME_SCALE=") + pszScale);
        // Sanitizer options are the exception: an instrumented binary needs the same ones as the
        // test run.
        for (const char *pszPass : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
            if (getenv(pszPass))
                vecEnv.push_back(std::string(pszPass) + "=" + getenv(pszPass));
        std::vector<char *> envp, argv;
        // envp points into the strings of vecEnv, so this must come after the last push_back; a
        // later one could reallocate the vector and leave the pointers dangling.
        for (std::string &s : vecEnv)
            envp.push_back(&s[0]);
        envp.push_back(nullptr);
        argv.push_back(&strBin[0]);
        // A named copy, because argv needs a writable buffer that lives until posix_spawn returns.
        std::string strLog = pszLog ? pszLog : "";
        if (pszLog)
            argv.push_back(&strLog[0]);
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        // O_TRUNC empties the file at each start, so two daemons running at once need separate
        // paths here.
        posix_spawn_file_actions_addopen(&fa, 2, strStderr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // posix_spawn returns an error number and may leave pid unspecified on failure; -1 makes
        // Poll and the destructor skip it.
        if (posix_spawn(&pid, strBin.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Daemon()
    {
        // kRunning means the child has not been reaped, so the pid still belongs to it. After a
        // reap the system may give the number to another process, which must not be killed.
        if (pid > 0 && iStatus == kRunning) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    bool Alive()
    {
        Poll();
        return iStatus == kRunning;
    }
    // Exit status, 128 + signal, or kRunning when still running at the deadline.
    int WaitExit(int iTimeoutMs = 15000)
    {
        WaitUntil([&] { return !Alive(); }, iTimeoutMs);
        return iStatus;
    }

    // Lies outside what Poll can store, which is 0 to 255 for an exit or 128 plus a signal number.
    static const int kRunning = -1000;
    pid_t pid = -1;

private:
    // Reaps the child at most once and caches the result in iStatus, since a second waitpid on a
    // reaped pid would fail. While the child runs, WNOHANG makes waitpid return 0 and iStatus
    // stays kRunning.
    void Poll()
    {
        if (pid <= 0 || iStatus != kRunning)
            return;
        int iWait = 0;
        // An exit with 0 is stored as 0, a death by SIGKILL (9) as 137. A daemon that handles
        // SIGTERM and exits thus gives 0, one simply killed by it 143.
        if (waitpid(pid, &iWait, WNOHANG) == pid)
            iStatus = WIFEXITED(iWait) ? WEXITSTATUS(iWait) : 128 + WTERMSIG(iWait);
    }
    int iStatus = kRunning;
};

class VapradProcess : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char szDir[] = "/tmp/vapra_vaprad_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(szDir));
        strTop = szDir;
        strHome = strTop + "/home";
        ASSERT_EQ(0, mkdir(strHome.c_str(), 0755));
        strConf = strHome + "/.vapra";
        strLog = strTop + "/vapra_log.txt";
        strStderr = strTop + "/stderr.txt";
    }
    void TearDown() override { scratch::RemoveTree(strTop); }
    // Reads the file anew at each call and returns the value as text, so the number 2 comes back
    // as "2". An unreadable file and an absent key both give "<missing>".
    std::string Setting(const char *pszKey)
    {
        json_object *pObj = json_object_from_file((strConf + "/vapra_setting.json").c_str());
        json_object *pVal = nullptr;
        std::string strOut = "<missing>";
        // The returned characters belong to the JSON object, so they are copied into strOut before
        // json_object_put releases it.
        if (pObj && json_object_object_get_ex(pObj, pszKey, &pVal))
            strOut = json_object_get_string(pVal);
        json_object_put(pObj);
        return strOut;
    }
    bool LogHas(const std::string &strText) { return ReadFile(strLog).find(strText) != std::string::npos; }

    std::string strTop, strHome, strConf, strLog, strStderr;
};

TEST_F(VapradProcess, FreshHomeGetsItsFilesAndWaitsForTheSyncFolder)
{
    WriteFile(strLog, "OLD LOG CONTENT\n");
    struct stat stOld;
    ASSERT_EQ(0, stat(strLog.c_str(), &stOld));

    Daemon d(strHome, strLog.c_str(), strStderr, "0.01");
    ASSERT_GT(d.pid, 0);
    // The checks below rely on the configuration files being in place by the time this line is
    // logged.
    ASSERT_TRUE(WaitUntil([&] { return LogHas("does not exist, waiting"); })) << ReadFile(strStderr);

    struct stat st;
    ASSERT_EQ(0, stat(strConf.c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(0700u, st.st_mode & 0777);
    ASSERT_EQ(0, stat((strConf + "/lock").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_EQ(std::to_string(d.pid), ReadFile(strConf + "/pid"));  // "%d", no line end
    std::string strLogText = ReadFile(strLog);
    EXPECT_EQ(std::string::npos, strLogText.find("OLD LOG CONTENT"));
    ASSERT_EQ(0, stat(strLog.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_EQ("2", Setting("version"));
    EXPECT_EQ(strHome + "/vapra", Setting("local_root"));

    // It keeps waiting while the folder is missing, however long that is.
    usleep(300000);
    EXPECT_TRUE(d.Alive());
    // This line stands for the work after the wait; finding it here would mean the daemon went on
    // without the folder.
    EXPECT_EQ(std::string::npos, ReadFile(strLog).find("Set Max Upload Bandwidth"));

    // Once the folder exists it goes on; without a login it gives up and exits with 0.
    ASSERT_EQ(0, mkdir((strHome + "/vapra").c_str(), 0755));
    EXPECT_EQ(0, d.WaitExit());
    EXPECT_TRUE(LogHas("exists now"));
    EXPECT_TRUE(LogHas("User isn't Login"));
    // Nothing is removed at exit.
    EXPECT_EQ(0, access((strConf + "/lock").c_str(), F_OK));
    EXPECT_EQ(0, access((strConf + "/pid").c_str(), F_OK));
}

// A configuration folder of an earlier version (0775, files 0644) is closed to other users at
// start: the folders 0700, the files 0600; what a link points to is left as it is.
TEST_F(VapradProcess, ExistingConfigurationIsClosedToOthersAtStart)
{
    std::string strOutside = strTop + "/outside.txt";
    WriteFile(strOutside, "not the daemon's");
    ASSERT_EQ(0, chmod(strOutside.c_str(), 0644));
    ASSERT_EQ(0, mkdir(strConf.c_str(), 0775));
    // The mode given to mkdir is cut by the umask, for example 0775 to 0755 under 022, so chmod
    // sets it exactly.
    ASSERT_EQ(0, chmod(strConf.c_str(), 0775));
    ASSERT_EQ(0, mkdir((strConf + "/time_map").c_str(), 0755));
    for (const char *pszFile : {"/vapra_setting.json", "/test.db", "/time_map/a.txt-mtime.txt"}) {
        WriteFile(strConf + pszFile, "");
        ASSERT_EQ(0, chmod((strConf + pszFile).c_str(), 0644));
    }
    // A chmod through this link would change outside.txt, which the last case expects still at
    // 0644.
    ASSERT_EQ(0, symlink(strOutside.c_str(), (strConf + "/link").c_str()));

    Daemon d(strHome, strLog.c_str(), strStderr, "0.01");
    ASSERT_GT(d.pid, 0);
    ASSERT_TRUE(WaitUntil([&] { return LogHas("does not exist, waiting"); })) << ReadFile(strStderr);
    struct {
        std::string strPath;
        mode_t iMode;
    } aCases[] = {{strConf, 0700},
                  {strConf + "/time_map", 0700},
                  {strConf + "/vapra_setting.json", 0600},
                  {strConf + "/test.db", 0600},
                  {strConf + "/time_map/a.txt-mtime.txt", 0600},
                  {strConf + "/pid", 0600},
                  {strOutside, 0644}};
    // The mask 07777 also covers the setuid, setgid and sticky bits, so none of them may appear
    // either.
    for (const auto &c : aCases) {
        struct stat st;
        ASSERT_EQ(0, stat(c.strPath.c_str(), &st)) << c.strPath;
        EXPECT_EQ(c.iMode, st.st_mode & 07777) << c.strPath;
    }
}

TEST_F(VapradProcess, UnusableSettingsAreReplacedByDefaults)
{
    std::string strOwnRoot = strHome + "/elsewhere";
    // Builds a settings file with the same keys each time, differing only in the version text, so
    // that the version alone decides between the last two cases.
    auto Full = [&](const std::string &strVersion) {
        return "{\"local_root\":\"" + strOwnRoot +
               "\",\"size_limit\":0,\"upload_limit\":77,\"download_limit\":0,"
               "\"upload\":true,\"download\":true,\"delete_remote\":false,\"delete_local\":false,"
               "\"filter_extname\":[],\"filter_path\":[]" +
               strVersion + "}";
    };
    // Version 1 is a partial replacement: local_root goes back to the default but upload_limit
    // keeps its 77. The junk text is given with its length, 4, because it holds a zero byte that
    // would otherwise end it.
    struct {
        const char *pszName;
        std::string strText;  // empty: no file
        std::string strRoot;  // local_root afterwards
        std::string strUpload;
        bool bRewritten;
    } cases[] = {
        {"missing", "", strHome + "/vapra", "0", true},
        {"not JSON", "{ broken", strHome + "/vapra", "0", true},
        {"binary junk", std::string("\xff\x00\xfe{", 4), strHome + "/vapra", "0", true},
        {"version 1", Full(",\"version\":1"), strHome + "/vapra", "77", true},
        {"valid", Full(",\"version\":2"), strOwnRoot, "77", false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.pszName);
        std::string strFile = strConf + "/vapra_setting.json";
        // Succeeds in the first round only; later rounds find the folder there, and the result is
        // ignored.
        mkdir(strConf.c_str(), 0775);
        unlink(strFile.c_str());
        if (!c.strText.empty())
            WriteFile(strFile, c.strText);
        unlink(strLog.c_str());  // so the wait below sees this run's log only
        Daemon d(strHome, strLog.c_str(), strStderr, "0.01");
        ASSERT_TRUE(WaitUntil([&] { return LogHas("does not exist, waiting"); })) << ReadFile(strStderr);
        EXPECT_EQ(c.strRoot, Setting("local_root"));
        // Compares "2" with itself for the untouched file, which is checked byte for byte below
        // instead.
        EXPECT_EQ("2", c.bRewritten ? Setting("version") : "2");
        EXPECT_EQ(c.strUpload, Setting("upload_limit"));
        if (!c.bRewritten) {
            EXPECT_EQ(c.strText, ReadFile(strFile));
        }
        // The daemon must be gone before the next round, or the new one would find the lock held.
        kill(d.pid, SIGTERM);
        EXPECT_EQ(0, d.WaitExit());
    }
}

TEST_F(VapradProcess, StopSignalsEndItWithStatusZero)
{
    // The two messages differ in the case of "User", and LogHas matches exactly.
    struct {
        int iSig;
        const char *pszLine;
    } cases[] = {{SIGTERM, "Daemon stop by User 15"}, {SIGINT, "Daemon stop by user 2"}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.pszLine);
        unlink(strLog.c_str());
        Daemon d(strHome, strLog.c_str(), strStderr, "0.01");
        ASSERT_TRUE(WaitUntil([&] { return LogHas("does not exist, waiting"); })) << ReadFile(strStderr);
        kill(d.pid, c.iSig);
        EXPECT_EQ(0, d.WaitExit(5000));
        EXPECT_TRUE(LogHas(c.pszLine));
    }
    // Unscaled, a stop is still taken at once: the waits look at the stop flag.
    unlink(strLog.c_str());
    Daemon d(strHome, strLog.c_str(), strStderr, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return LogHas("does not exist, waiting"); })) << ReadFile(strStderr);
    kill(d.pid, SIGTERM);
    EXPECT_EQ(0, d.WaitExit(5000));

    // Started the way a shell starts a background job, with SIGINT ignored: still stoppable.
    unlink(strLog.c_str());
    struct sigaction saIgnore, saOld;
    memset(&saIgnore, 0, sizeof(saIgnore));
    saIgnore.sa_handler = SIG_IGN;
    // An ignored signal stays ignored across exec, so it has to be set in this process before the
    // spawn for the child to inherit it.
    sigaction(SIGINT, &saIgnore, &saOld);
    Daemon bg(strHome, strLog.c_str(), strStderr, "0.01");
    // Restored right after the spawn, so the test program itself reacts to an interrupt again.
    sigaction(SIGINT, &saOld, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return LogHas("does not exist, waiting"); })) << ReadFile(strStderr);
    kill(bg.pid, SIGINT);
    EXPECT_EQ(0, bg.WaitExit(5000));
    EXPECT_TRUE(LogHas("Daemon stop by user 2"));
}

TEST_F(VapradProcess, SecondDaemonRetriesThenLeavesTheFirstAlone)
{
    Daemon first(strHome, strLog.c_str(), strStderr, "0.01");
    ASSERT_TRUE(WaitUntil([&] { return LogHas("does not exist, waiting"); })) << ReadFile(strStderr);
    std::string strPid = ReadFile(strConf + "/pid");
    std::string strSetting = ReadFile(strConf + "/vapra_setting.json");
    struct stat stLog;
    ASSERT_EQ(0, stat(strLog.c_str(), &stLog));

    // Same home and the same log path, as a second start by a front end would have.
    std::string strSecondErr = strTop + "/second_stderr.txt";
    // The second daemon gets its own standard error file, which keeps its retry messages apart
    // from the first one's output.
    Daemon second(strHome, strLog.c_str(), strSecondErr, "0.1");
    EXPECT_EQ(0, second.WaitExit(30000));
    std::string strErr = ReadFile(strSecondErr);
    EXPECT_EQ(99, CountOf(strErr, "Lock FD Error: Resource temporarily unavailable retry")) << strErr;
    EXPECT_NE(std::string::npos, strErr.find("leaves it running"));

    EXPECT_TRUE(first.Alive());
    EXPECT_EQ(strPid, ReadFile(strConf + "/pid"));
    EXPECT_EQ(strSetting, ReadFile(strConf + "/vapra_setting.json"));
    struct stat stAfter;
    ASSERT_EQ(0, stat(strLog.c_str(), &stAfter));
    EXPECT_EQ(stLog.st_ino, stAfter.st_ino);  // the first daemon's log was not replaced
    // The first daemon may go on writing, so its log may grow but must not shrink.
    EXPECT_GE(stAfter.st_size, stLog.st_size);

    kill(first.pid, SIGINT);
    EXPECT_EQ(0, first.WaitExit(5000));
}

TEST_F(VapradProcess, WithoutALogArgumentItWritesToItsStandardError)
{
    // With no log argument, argv holds just the program path, and the wait line is looked for in
    // standard error.
    Daemon d(strHome, nullptr, strStderr, "0.01");
    ASSERT_TRUE(
        WaitUntil([&] { return ReadFile(strStderr).find("does not exist, waiting") != std::string::npos; }));
    EXPECT_NE(std::string::npos, ReadFile(strStderr).find("Pid " + std::to_string(d.pid)));
    kill(d.pid, SIGTERM);
    EXPECT_EQ(0, d.WaitExit(5000));
}

TEST_F(VapradProcess, UnusableHomeEndsWithInitializeError)
{
    // HOME is a file: the configuration folder cannot be made or entered.
    std::string strFileHome = strTop + "/plain-file";
    WriteFile(strFileHome, "x");
    Daemon d(strFileHome, strLog.c_str(), strStderr, "0.01");
    // A failed start also exits with 0, so the messages are what tells it from a normal stop.
    EXPECT_EQ(0, d.WaitExit());
    std::string strErr = ReadFile(strStderr);
    EXPECT_NE(std::string::npos, strErr.find("chdir error"));
    EXPECT_NE(std::string::npos, strErr.find("Initialize Error."));
}

}  // namespace
