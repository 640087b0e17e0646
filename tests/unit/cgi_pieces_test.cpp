// The CGI's request decoding, the login-log session records, the script escape of the login
// window, the two error tables and the sign-in's one-time states.
#include "host.h"
#include "vapra_cgi.h"
#include "vapra_errors.h"

#include <gtest/gtest.h>

#include "ctl_support.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(CgiFormDecode, Table)
{
    struct Case {
        const char *pszText;
        Pairs expected;
    } cases[] = {
        {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
        {"a=x+y%20z%2Fw", {{"a", "x y z/w"}}},
        {"a=%2", {{"a", "%2"}}},  // an incomplete escape stays as it is
        {"a=%zz%4", {{"a", "%zz%4"}}},
        {"a=%00b&c=1", {{"c", "1"}}},  // a NUL byte drops the pair
        {"%00=1&d=2", {{"d", "2"}}},
        {"=v&k", {{"k", ""}}},  // no name: dropped; no "=": empty value
        {"&&a=1&", {{"a", "1"}}},
        {"a=1=2", {{"a", "1=2"}}},
        {"sid=abc&sid=def", {{"sid", "abc"}, {"sid", "def"}}},
        {"", {}},
    };
    for (const Case &c : cases) {
        Pairs got;
        Host_Form_Decode(c.pszText, got);
        EXPECT_EQ(got, c.expected) << c.pszText;
    }
}

TEST(CgiScriptEscape, Table)
{
    struct Case {
        const char *pszText;
        const char *pszExpected;
    } cases[] = {
        {"plain text", "plain text"},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"back\\slash", "back\\\\slash"},
        {"a\r\nb", "a\\r\\nb"},
        {"</script><script>x", "\\u003c/script>\\u003cscript>x"},
        {"line\xE2\x80\xA8sep\xE2\x80\xA9"
         "end",
         "line\\u2028sep\\u2029end"},
        {"caf\xC3\xA9 \xE2\x80\x99", "caf\xC3\xA9 \xE2\x80\x99"},  // other UTF-8 untouched
        {"", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(jsStringEscape(c.pszText), c.pszExpected) << c.pszText;
    EXPECT_EQ(jsStringEscape(nullptr), "");
}

std::string Answer(json_object *pObj)
{
    std::string str = pObj ? json_object_to_json_string_ext(pObj, JSON_C_TO_STRING_PLAIN) : "null";
    json_object_put(pObj);
    return str;
}

TEST(CgiErrorTables, Table)
{
    struct Case {
        bool bSet;
        int iError;
        const char *pszExpected;
    } cases[] = {
        {false, kErrNotRunning,
         R"({"success":false,"error_code":3201,"error_msg":"Deamon isn't running, please enable vapra."})"},
        {false, kErrAccountInfo,
         R"({"success":false,"error_code":5042,"error_msg":"Server response error data."})"},
        {false, kErrNotLoggedIn,
         R"({"success":false,"error_code":5028,"error_msg":"Authentication file is not found. User is not login!"})"},
        {false, kErrNoFile,
         R"({"success":false,"error_code":5028,"error_msg":"Authentication file is not found. User is not login!"})"},
        {false, kErrHostLock,
         R"({"success":false,"error_code":5022,"error_msg":"Can't lock the configuration file."})"},
        {false, kErrNoMemory, R"({"success":false,"error_code":5402,"error_msg":"Out-of-memory!"})"},
        {false, -1, R"({"success":false,"error_code":5006,"error_msg":"Operation not permitted (-1)."})"},
        {false, kErrNoRefreshToken,
         R"({"success":false,"error_code":5006,"error_msg":"Key was rejected by service (-129)."})"},
        {true, kErrNoRefreshToken,
         R"({"success":false,"error_code":5501,"error_msg":"Key was rejected by service"})"},
        {true, kErrNotLoggedIn,
         R"({"success":false,"error_code":5028,"error_msg":"Authentication file is not found. User is not login!"})"},
        {true, kErrNoFile,
         R"({"success":false,"error_code":5028,"error_msg":"Authentication file is not found. User is not login!"})"},
        {true, kErrHostLock,
         R"({"success":false,"error_code":5022,"error_msg":"Can't lock the configuration file."})"},
        {true, kErrNoMemory, R"({"success":false,"error_code":5402,"error_msg":"Out-of-memory!"})"},
        {true, kErrInvalid, R"({"success":false,"error_code":5401,"error_msg":"Invalid argument (-22)."})"},
        {true, kErrNotRunning, R"({"success":false,"error_code":5401,"error_msg":"Unknown error 301 (-301)."})"},
    };
    for (const Case &c : cases) {
        json_object *pObj = c.bSet ? Error_Response_of_Set(c.iError) : Error_Response_of_Get(c.iError);
        EXPECT_EQ(Answer(pObj), c.pszExpected) << (c.bSet ? "set " : "get ") << c.iError;
    }
}

// A login log and deployment file in a temporary folder, selected for the test's duration.
class LoginLogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char szDir[] = "/tmp/vapra-loginlog.XXXXXX";
        ASSERT_NE(mkdtemp(szDir), nullptr);
        dir_ = szDir;
        log_ = dir_ + "/login.log";
        std::string deploy = dir_ + "/deploy.json";
        std::ofstream(deploy) << "{\"login_log\": \"" << log_ << "\"}";
        const char *old = getenv("VAPRA_DEPLOY_CONF");
        had_env_ = old != nullptr;
        if (old)
            old_env_ = old;
        setenv("VAPRA_DEPLOY_CONF", deploy.c_str(), 1);
        Deploy_Reload();
    }
    void TearDown() override
    {
        if (had_env_)
            setenv("VAPRA_DEPLOY_CONF", old_env_.c_str(), 1);
        else
            unsetenv("VAPRA_DEPLOY_CONF");
        Deploy_Reload();
        unlink(log_.c_str());
        unlink((dir_ + "/deploy.json").c_str());
        rmdir(dir_.c_str());
    }
    std::string dir_, log_, old_env_;
    bool had_env_ = false;
};

TEST_F(LoginLogTest, FindSessionTable)
{
    std::string future = std::to_string(time(nullptr) + 3600);
    std::string past = std::to_string(time(nullptr) - 10);
    std::string sid64(64, 'a');
    {
        std::ofstream log(log_);
        log << "s1 root " << future << "\n"
            << "s2 root " << past << "\n"
            << "s3 vt_no_such_user_x " << future << "\n"
            << "s4 root soon\n"
            << "s5 root\n"
            << sid64 << " root " << future << "\n"
            << "s6 root " << future << " " << std::string(5000, 'x') << "\n"
            << "s7 root " << future << "\n"
            << "s8 root " << future << "\n"
            << "s8 root " << past << "\n"
            << "s9 root " << past << "\n"
            << "s9 root " << future << "\n"
            << "   \n"
            << "s10 root " << future;  // the last line may lack its line feed
    }
    struct Case {
        const char *pszSid;
        int iExpected;
    } cases[] = {
        {"s1", 0},         {"s2", -ENOENT},  // expired
        {"s3", -ENOENT},                     // no such user
        {"s4", -ENOENT},                     // expiry not a number
        {"s5", -ENOENT},                     // no expiry
        {"s6", -ENOENT},                     // over-long line: not a record
        {"s7", 0},                           // the line after an over-long one is still read
        {"s8", -ENOENT},                     // the newest record of an id decides
        {"s9", 0},         {"s10", 0},           {"s11", -ENOENT},      {sid64.c_str(), kErrInvalid},
        {"", kErrInvalid}, {"s1 ", kErrInvalid}, {"s1\n", kErrInvalid}, {"../s1", kErrInvalid},
    };
    for (const Case &c : cases) {
        HostLoginLog log;
        EXPECT_EQ(log.FindSession(c.pszSid), c.iExpected) << c.pszSid;
        EXPECT_STREQ(log.GetUser(), c.iExpected == 0 ? "root" : "") << c.pszSid;
    }
}

TEST_F(LoginLogTest, OpenedSessionsAreFoundUntilTheyExpire)
{
    std::string sid, expired;
    ASSERT_EQ(Host_Session_Open("root", 600, sid), 0);
    ASSERT_EQ(Host_Session_Open("root", -1, expired), 0);
    EXPECT_EQ(sid.size(), 32u);
    EXPECT_NE(sid, expired);
    HostLoginLog log;
    EXPECT_EQ(log.FindSession(sid.c_str()), 0);
    EXPECT_STREQ(log.GetUser(), "root");
    EXPECT_EQ(log.FindSession(expired.c_str()), -ENOENT);

    std::string none;
    for (const char *pszUser : {"vt_no_such_user_x", "", "root x", "a/b"}) {
        EXPECT_EQ(Host_Session_Open(pszUser, 600, none), kErrInvalid) << pszUser;
        EXPECT_TRUE(none.empty());
    }
    struct stat st;
    ASSERT_EQ(stat(log_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // the ids are secrets
}

}  // namespace

// The sign-in's one-time states: handed out per NAS session (the same one again while it has
// more than half its life left), taken once, never after they expire, never for another
// session. Time is an input: "now" moves as the cases say.
TEST(LoginState, OneSessionOneUseWithinItsLife)
{
    ctltest::AppRoot root;
    ASSERT_TRUE(root.ok()) << root.error();
    const long long t0 = 1700000000;  // the default life is 600 s
    std::string a1, a2, a3, b, sid, user;
    ASSERT_EQ(0, LoginState_Issue("sidA", "ann", t0, a1));
    EXPECT_EQ(64u, a1.size());
    ASSERT_EQ(0, LoginState_Issue("sidA", "ann", t0 + 299, a2));
    EXPECT_EQ(a1, a2);  // the page polls while its window is open
    ASSERT_EQ(0, LoginState_Issue("sidA", "ann", t0 + 301, a3));
    EXPECT_NE(a1, a3);  // less than half its life left: a new one, the old one still holds
    ASSERT_EQ(0, LoginState_Issue("sidB", "bob", t0, b));
    EXPECT_NE(a1, b);
    struct stat st;
    ASSERT_EQ(0, stat((root.path() + "/etc/login_state.json").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);

    struct Case {
        std::string state;
        long long now;
        int rc;
        const char *sid;
        const char *user;
    } cases[] = {
        {a1, t0 + 599, 0, "sidA", "ann"},
        {a1, t0 + 599, -ENOENT, "", ""},  // once only
        {b, t0 + 600, -ENOENT, "", ""},   // expired
        {b, t0 + 10, -ENOENT, "", ""},    // and gone for good, even for an earlier clock
        {std::string(64, '0'), t0, -ENOENT, "", ""},
        {a3.substr(0, 63), t0 + 301, -ENOENT, "", ""},
        {a3, t0 + 302, 0, "sidA", "ann"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.rc, LoginState_Take(c.state.c_str(), c.now, sid, user)) << c.state << " at " << c.now;
        EXPECT_EQ(c.sid, sid) << c.state;
        EXPECT_EQ(c.user, user) << c.state;
    }
    EXPECT_EQ(kErrInvalid, LoginState_Issue("", "ann", t0, a1));
}

// A damaged store (a hand edit, a disk fault) never signs in a session that was not given the
// state: an entry with a state this file never makes is not handed out again, and a state kept
// twice is taken by no one.
TEST(LoginState, DamagedStoreHandsOutNoOtherSessionsState)
{
    ctltest::AppRoot root;
    ASSERT_TRUE(root.ok()) << root.error();
    const long long t0 = 1700000000;
    const std::string twice(64, 'b'), good(64, 'c');
    std::ofstream(root.path() + "/etc/login_state.json")
        << "{\"states\": [{\"state\": \"short\", \"sid\": \"sidA\", \"user\": \"ann\", \"expiry\": 1700000500},"
        << "{\"state\": \"" << std::string(64, 'A')
        << "\", \"sid\": \"sidA\", \"user\": \"ann\", \"expiry\": 1700000500},"
        << "{\"state\": \"" << twice << "\", \"sid\": \"sidB\", \"user\": \"bob\", \"expiry\": 1700000500},"
        << "{\"state\": \"" << twice << "\", \"sid\": \"sidC\", \"user\": \"root\", \"expiry\": 1700000500},"
        << "{\"state\": \"" << good << "\", \"sid\": \"sidD\", \"user\": \"dan\", \"expiry\": 1700000500}]}";
    std::string state, sid, user;
    ASSERT_EQ(0, LoginState_Issue("sidA", "ann", t0, state));
    EXPECT_EQ(64u, state.size());
    EXPECT_EQ(std::string::npos, state.find_first_not_of("0123456789abcdef")) << state;
    EXPECT_EQ(0, LoginState_Take(state.c_str(), t0, sid, user));
    EXPECT_EQ("sidA", sid);
    EXPECT_EQ(-ENOENT, LoginState_Take(twice.c_str(), t0, sid, user));
    EXPECT_EQ("", user);
    EXPECT_EQ(0, LoginState_Take(good.c_str(), t0, sid, user));
    EXPECT_EQ("dan", user);
}
