// The cloud session against the emulator: login state, access-token reuse and the shared
// cache file, the refresh outcomes ("invalid_grant", whatever its status, drops the tokens
// and nothing else; anything else keeps the login),
// the code exchange, storage credentials and their expiry, the user-information document,
// and that no secret reaches the log.
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cloud_fixture.h"
#include "fs_util.h"
#include "host.h"
#include "live_api_int.h"
#include "testcloud.h"
#include "vapra_api_int.h"
#include "vapra_errors.h"

namespace {

// Every fixed wait a tenth: the user-information limit becomes 3.5 s, the account GET's
// time limit 4.5 s. Read once per process, so set before anything runs.
const int kScaleSet = setenv("VAPRA_TIME_SCALE", "0.1", 1);

// Uses lstat, so a symbolic link counts as present even when its target is gone, and any failure
// of the call reads as absent.
bool Exists(const std::string &strPath)
{
    struct stat st;
    return lstat(strPath.c_str(), &st) == 0;
}

bool WriteText(const std::string &strPath, const std::string &strText)
{
    return Vapra_WriteFileAtomic(strPath.c_str(), strText.c_str()) == 0;
}

// A file that cannot be opened gives the marker "<missing>" and an empty file gives "", so a
// comparison with expected contents tells a deleted file from an emptied one.
std::string ReadText(const std::string &strPath)
{
    std::string strOut;
    FILE *pf = fopen(strPath.c_str(), "re");
    if (!pf)
        return "<missing>";
    char szBuf[4096];
    size_t n;
    while ((n = fread(szBuf, 1, sizeof(szBuf), pf)) > 0)
        strOut.append(szBuf, n);
    fclose(pf);
    return strOut;
}

// Gives "" for a null object, an absent key or a value that is not a string. Callers can therefore
// pass the result of a failed parse straight in and let the comparison fail, without a null check
// of their own.
std::string Str(json_object *p, const char *pszKey)
{
    json_object *v = nullptr;
    if (p && json_object_object_get_ex(p, pszKey, &v) && json_object_is_type(v, json_type_string))
        return json_object_get_string(v);
    return "";
}

// Plays the part of another process that stored a token at tWhen. The ASSERT leaves only this
// helper when the write fails; the calling test goes on and fails at its own checks.
void WriteCache(const std::string &strHome, const char *pszToken, time_t tWhen)
{
    std::string strText = std::string("{\"access_token\":\"") + pszToken +
                          "\",\"time\":" + std::to_string((long long)tWhen) + "}";
    ASSERT_EQ(Vapra_WriteFileAtomic((strHome + "/.vapra/access_token.json").c_str(), strText.c_str()), 0);
}

// "YYYY-MM-DDTHH:MM:SS" of t shifted into a zone iOffsetMin minutes east, with its designator.
std::string ExpiresText(time_t t, int iOffsetMin, const char *pszZone)
{
    // The offset is added before gmtime_r, so the machine's own time zone plays no part. For
    // 12:00:00 UTC, an offset of 120 prints 14:00:00 followed by "+02:00", and -300 prints
    // 07:00:00 followed by "-0500"; both name the same instant.
    time_t tLocal = t + iOffsetMin * 60;
    struct tm tmv;
    gmtime_r(&tLocal, &tmv);
    char sz[64];
    strftime(sz, sizeof(sz), "%Y-%m-%dT%H:%M:%S", &tmv);
    return std::string(sz) + pszZone;
}

class Session : public testcloud::CloudTest
{
protected:
    // This static function hides the base fixture's one of the same name, so gtest runs only this
    // one and the base setup has to be called from here.
    static void SetUpTestSuite()
    {
        (void)kScaleSet;
        testcloud::CloudTest::SetUpTestSuite();
    }
};

// Walks a home without auth.json through token request, Init, user information and Logout. The
// order matters: Logout removes the folder that the earlier checks look into.
TEST_F(Session, NotLoggedInWithoutAuthFile)
{
    testcloud::Home home;
    ASSERT_TRUE(home.ok());
    ASSERT_EQ(mkdir(home.vapra_dir().c_str(), 0700), 0);
    ASSERT_EQ(mkdir((home.vapra_dir() + "/tmp").c_str(), 0700), 0);
    // A file planted in the temporary folder. Init has to clear it even though it goes on to fail
    // for want of a login.
    ASSERT_EQ(Vapra_WriteFileAtomic((home.vapra_dir() + "/tmp/leftover").c_str(), "x"), 0);

    LiveAPI api;
    api.SetHomePath(home.path().c_str());
    std::string strToken;
    EXPECT_EQ(api.GetAccessToken(strToken), kErrNotLoggedIn);
    EXPECT_FALSE(api.IsInit());

    // Init is given no path and finds the home through HOME, so the variable is pointed at the
    // test's folder for the call. It is put back because later tests run in the same process.
    std::string strOldHome = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", home.path().c_str(), 1);
    EXPECT_EQ(api.Init(), kErrNotLoggedIn);
    setenv("HOME", strOldHome.c_str(), 1);
    // The temporary folder was recreated empty before the login was checked.
    EXPECT_TRUE(Exists(home.vapra_dir() + "/tmp"));
    EXPECT_FALSE(Exists(home.vapra_dir() + "/tmp/leftover"));
    EXPECT_FALSE(api.IsInit());

    json_object *p = nullptr;
    // The user-information call reports a missing auth file with its own code, not with
    // kErrNotLoggedIn as GetAccessToken and Init do, and it refuses a null output pointer.
    EXPECT_EQ(api.CGI_UserInfo(&p, home.path().c_str()), kErrNoFile);
    EXPECT_EQ(api.CGI_UserInfo(nullptr, home.path().c_str()), kErrInvalid);
    // The first Logout succeeds without any login and removes the whole folder; the second finds
    // no folder left and reports kErrInvalid.
    EXPECT_EQ(api.Logout(), 0);
    EXPECT_FALSE(Exists(home.vapra_dir()));
    EXPECT_EQ(api.Logout(), kErrInvalid);
}

// A failed Init must leave the object ready for another try: the one fault is used up by the first
// call, the second gets the real answer, and a third on an initialised session still returns 0.
TEST_F(Session, InitTakesTheUserIdAndRetriesAfterFailures)
{
    testcloud::User u = testcloud::NewUser();
    ASSERT_TRUE(u.ok());
    testcloud::Home home(&u);
    std::string strOldHome = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", home.path().c_str(), 1);

    LiveAPI api;
    testcloud::Fault f;
    f.path = "/1.0/account";
    f.status = 503;
    ASSERT_EQ(testcloud::AddFault(u, f), 0);
    EXPECT_EQ(api.Init(), -1);  // a failure other than -126: the daemon tries again
    EXPECT_FALSE(api.IsInit());
    EXPECT_EQ(api.Init(), 0);
    EXPECT_TRUE(api.IsInit());
    // Building a std::string from a null pointer is undefined, so a missing id is turned into an
    // empty string that simply fails the comparison.
    EXPECT_EQ(std::string(api.GetUserID() ? api.GetUserID() : ""), u.email);
    EXPECT_EQ(api.Init(), 0);  // already initialised
    setenv("HOME", strOldHome.c_str(), 1);
}

// The internal GetAccessToken takes the current time as an argument, so ageing is tested without
// sleeping. The refresh counter at the server shows whether a token came from memory, from the
// file or from a new request.
TEST_F(Session, AccessTokenReuseAndTheSharedCache)
{
    testcloud::User u = testcloud::NewUser();
    ASSERT_TRUE(u.ok());
    testcloud::Home home(&u);
    const std::string strCache = home.vapra_dir() + "/access_token.json";
    const time_t tNow = time(nullptr);

    LiveAPI api;
    api.SetHomePath(home.path().c_str());
    std::string t1, t2, t3;
    EXPECT_EQ(LiveAPIInt::GetAccessToken(api, t1, tNow), 0);
    // Fifteen seconds is the last age at which a session reuses its own token: +15 still gives t1
    // with one refresh counted, while +16 below causes the second.
    EXPECT_EQ(LiveAPIInt::GetAccessToken(api, t2, tNow + 15), 0);
    EXPECT_EQ(testcloud::Counter(u, "grant:refresh_token"), 1);
    EXPECT_EQ(t1, t2);
    EXPECT_FALSE(t1.empty());

    // The cache file: two members, owner-only, our token and time.
    struct stat st;
    ASSERT_EQ(stat(strCache.c_str(), &st), 0);
    // The lock file beside the cache must be owner-only too, hence the second stat with the same
    // mask.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((strCache + ".lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    json_object *pCache = json_object_from_file(strCache.c_str());
    EXPECT_EQ(Str(pCache, "access_token"), t1);
    json_object *pTime = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(pCache, "time", &pTime));
    EXPECT_EQ(json_object_get_int64(pTime), (long long)tNow);
    // Exactly two members means nothing else from the server's answer, such as a refresh token, is
    // copied into the cache.
    EXPECT_EQ(json_object_object_length(pCache), 2);
    json_object_put(pCache);

    // 16 s later the token is renewed.
    EXPECT_EQ(LiveAPIInt::GetAccessToken(api, t3, tNow + 16), 0);
    EXPECT_EQ(testcloud::Counter(u, "grant:refresh_token"), 2);
    EXPECT_NE(t3, t1);

    // Another process wrote the cache 10 s ago: adopted without a request ...
    LiveAPI other;
    other.SetHomePath(home.path().c_str());
    // A base time well past the tokens fetched above, so what each new session does depends only
    // on the stamp WriteCache gives the file.
    const time_t tLater = tNow + 100;
    WriteCache(home.path(), "cached-by-another-process", tLater - 10);
    std::string t4;
    EXPECT_EQ(LiveAPIInt::GetAccessToken(other, t4, tLater), 0);
    EXPECT_EQ(t4, "cached-by-another-process");
    EXPECT_EQ(testcloud::Counter(u, "grant:refresh_token"), 2);

    // ... but not one written 15 s ago.
    LiveAPI third;
    third.SetHomePath(home.path().c_str());
    // The limit for a token found in the file is stricter than for one held in memory: an age of
    // exactly 15 s is refused here, though the first session reused its own token at that age.
    WriteCache(home.path(), "too-old", tLater - 15);
    std::string t5;
    EXPECT_EQ(LiveAPIInt::GetAccessToken(third, t5, tLater), 0);
    EXPECT_NE(t5, "too-old");
    EXPECT_EQ(testcloud::Counter(u, "grant:refresh_token"), 3);

    // Nor one stamped ahead of now (the clock went back): it would pass for fresh until then.
    LiveAPI fourth;
    fourth.SetHomePath(home.path().c_str());
    // With this stamp the age comes out as -600 s, which a plain "younger than 15 s" test would
    // accept. The check needs a lower bound as well.
    WriteCache(home.path(), "from-the-future", tLater + 600);
    std::string t6;
    EXPECT_EQ(LiveAPIInt::GetAccessToken(fourth, t6, tLater), 0);
    EXPECT_NE(t6, "from-the-future");
    EXPECT_EQ(testcloud::Counter(u, "grant:refresh_token"), 4);
}

// Two child processes refresh against one folder while the parent keeps parsing the cache file.
// This covers the lock between processes, the whole-file replacement and the clean-up of temporary
// files in one run.
TEST_F(Session, TwoProcessesRefreshingNeverBreakTheCache)
{
    testcloud::User u = testcloud::NewUser();
    ASSERT_TRUE(u.ok());
    testcloud::Home home(&u);
    const std::string strCache = home.vapra_dir() + "/access_token.json";
    const int kRounds = 60;
    pid_t pids[2];
    for (pid_t &pid : pids) {
        pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            LiveAPI api;
            api.SetHomePath(home.path().c_str());
            int iBad = 0;
            // Passing -1 makes each call go to the server even when the cache is fresh; the total
            // of 2 * 60 = 120 requests checked below depends on none being answered from the
            // cache.
            for (int i = 0; i < kRounds; ++i)
                if (api.RefreshAccessToken(-1) != 0)
                    ++iBad;
            // _exit ends the child at once, without the exit handlers and buffered output
            // inherited from the parent and without running on into the rest of the test. The exit
            // status is the only report it gives.
            _exit(iBad == 0 ? 0 : 1);
        }
    }
    // Meanwhile every read of the file finds a whole document, as a third process would.
    int iReads = 0, iBroken = 0;
    // Only pids[0] is polled. When it ends, the other child moves into its place and -1 fills the
    // gap: {A, B} becomes {B, -1}, then {-1, -1}, which ends the loop. If B ends first, its status
    // simply waits until A has been collected.
    for (;;) {
        int iStatus = 0;
        bool bDone = waitpid(pids[0], &iStatus, WNOHANG) == pids[0];
        if (bDone) {
            EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0);
            pids[0] = pids[1];
            pids[1] = -1;
            if (pids[0] < 0)
                break;
        }
        // Until the first refresh is stored there is no file, which is not an error. Once it
        // exists, a failed parse or an empty token counts as broken, because a replacement must
        // never show a half-written or absent file.
        if (Exists(strCache)) {
            json_object *p = json_object_from_file(strCache.c_str());
            ++iReads;
            if (!p || Str(p, "access_token").empty())
                ++iBroken;
            json_object_put(p);
        }
    }
    // Without at least one read, the zero count of broken documents would prove nothing.
    EXPECT_GT(iReads, 0);
    EXPECT_EQ(iBroken, 0);
    EXPECT_EQ(testcloud::Counter(u, "grant:refresh_token"), 2 * kRounds);
    // No temporary file is left in the folder.
    std::string strListing;
    for (const char *psz : {"access_token.json", "access_token.json.lock", "auth.json"})
        EXPECT_TRUE(Exists(home.vapra_dir() + "/" + psz)) << psz;
    // The -A option lists names that begin with a dot but leaves out "." and "..", so a hidden
    // temporary file would raise the count above the three expected names.
    FILE *pls = popen(("ls -A '" + home.vapra_dir() + "'").c_str(), "r");
    char buf[256];
    int iEntries = 0;
    while (fgets(buf, sizeof(buf), pls))
        ++iEntries;
    pclose(pls);
    EXPECT_EQ(iEntries, 3);
}

// A refused refresh token ("invalid_grant", with the 200 of the test service or the 400
// servers commonly send) drops the tokens only: the sync database, settings and filters in
// the same folder stay, and the session asks nothing more of the server.
TEST_F(Session, InvalidGrantDropsOnlyTheTokens)
{
    for (int iStatus : {0, 400}) {
        SCOPED_TRACE(iStatus);
        testcloud::User u = testcloud::NewUser();
        ASSERT_TRUE(u.ok());
        testcloud::Home home(&u);
        for (const char *psz : {"test.db", "vapra_setting.json", "time_map"})
            ASSERT_TRUE(WriteText(home.vapra_dir() + "/" + psz, "kept"));
        LiveAPI api;
        api.SetHomePath(home.path().c_str());
        std::string strToken;
        ASSERT_EQ(api.GetAccessToken(strToken), 0);  // a cache file now exists
        ASSERT_TRUE(Exists(home.vapra_dir() + "/access_token.json"));
        testcloud::Fault f;
        f.path = "/oauth/token/";
        f.status = iStatus;
        f.body_set = true;
        f.body = "{\"error\":\"invalid_grant\",\"error_description\":\"revoked\"}";
        ASSERT_EQ(testcloud::AddFault(u, f), 0);
        EXPECT_EQ(api.RefreshAccessToken(-1), kErrNotLoggedIn);
        EXPECT_FALSE(Exists(home.auth_file()));
        EXPECT_FALSE(Exists(home.vapra_dir() + "/access_token.json"));
        for (const char *psz : {"test.db", "vapra_setting.json", "time_map"})
            EXPECT_EQ(ReadText(home.vapra_dir() + "/" + psz), "kept") << psz;
        EXPECT_FALSE(api.HasRefreshToken());
        EXPECT_FALSE(api.IsInit());
        // Taken after the refusal as a baseline. The three calls that follow must fail from local
        // state alone, so the count has to stay the same; a session that kept its token in memory
        // would raise it.
        long long llRequests = testcloud::Counter(u, "grant:refresh_token");
        EXPECT_EQ(api.GetAccessToken(strToken), kErrNotLoggedIn);
        EXPECT_EQ(api.RefreshAccessToken(-1), kErrNotLoggedIn);
        std::string s1, s2;
        EXPECT_EQ(api.GetCredentials(s1, s2), kErrNotLoggedIn);
        EXPECT_EQ(testcloud::Counter(u, "grant:refresh_token"), llRequests);  // nothing more sent
    }
}

// A sign-in that stored a new refresh token while the old one was being refused keeps it.
TEST_F(Session, AFreshSignInSurvivesTheRefusalOfTheOldToken)
{
    testcloud::User u = testcloud::NewUser();
    ASSERT_TRUE(u.ok());
    testcloud::Home home(&u);
    LiveAPI api;
    api.SetHomePath(home.path().c_str());  // holds the old token in memory
    // The new file differs from the old one only in the refresh token, so the refusal can be told
    // apart from a fresh sign-in by that value alone. The session still holds the old one, which
    // is then revoked at the server.
    std::string strNew = ReadText(home.auth_file());
    size_t iPos = strNew.find(u.refresh_token);
    // std::string::replace throws when given npos as its position, so the test stops here if the
    // token is not in the file.
    ASSERT_NE(iPos, std::string::npos);
    strNew.replace(iPos, u.refresh_token.size(), "a-newer-refresh-token");
    ASSERT_TRUE(WriteText(home.auth_file(), strNew));
    ASSERT_EQ(testcloud::Revoke(u), 0);
    EXPECT_EQ(api.RefreshAccessToken(-1), kErrNotLoggedIn);
    // The session itself still reports that it is not logged in; what must survive is the file,
    // byte for byte, for the next session to read.
    EXPECT_EQ(ReadText(home.auth_file()), strNew);
}

// Each case spoils one refresh. The result must be -1, not kErrNotLoggedIn, with auth.json still
// in place, and the same session must succeed on its next call.
TEST_F(Session, OtherRefreshFailuresKeepTheLogin)
{
    testcloud::User u = testcloud::NewUser();
    ASSERT_TRUE(u.ok());
    testcloud::Home home(&u);
    struct {
        int status;
        const char *body;
    } cases[] = {
        {0, "{\"error\":\"temporarily_unavailable\"}"},  // 2xx, another error
        {400, "{\"error\":\"invalid_client\"}"},         // non-2xx, another error
        {503, "Service Unavailable"},                    // non-2xx, no JSON
        {502, ""},
        {0, "{\"token_type\":\"Bearer\"}"},  // 2xx without a token
    };
    for (const auto &c : cases) {
        testcloud::Fault f;
        f.path = "/oauth/token/";
        f.status = c.status;
        f.body_set = true;
        f.body = c.body;
        ASSERT_EQ(testcloud::AddFault(u, f), 0);
        // The successful call at the end of the previous round left a token only moments old. A
        // new session would adopt it, return 0 and never meet the fault.
        unlink((home.vapra_dir() + "/access_token.json").c_str());  // no token to adopt
        LiveAPI api;
        api.SetHomePath(home.path().c_str());
        std::string strToken;
        EXPECT_EQ(api.GetAccessToken(strToken), -1) << c.status << " " << c.body;
        EXPECT_TRUE(Exists(home.auth_file())) << c.body;
        EXPECT_TRUE(api.IsInit());
        // The refresh token was kept: the next call succeeds.
        EXPECT_EQ(api.GetAccessToken(strToken), 0) << c.body;
        EXPECT_FALSE(strToken.empty());
    }
}

// SetAuthFile trades a code for tokens and stores the answer. The refusals come first, while no
// auth file exists, so that its absence afterwards shows that a refused exchange writes nothing.
TEST_F(Session, CodeExchange)
{
    testcloud::User u = testcloud::NewUser();
    ASSERT_TRUE(u.ok());
    testcloud::Home home;
    ASSERT_EQ(mkdir(home.vapra_dir().c_str(), 0700), 0);

    // No refresh token but a reason: -129 and the reason for the login page; no file.
    testcloud::Fault f;
    f.path = "/oauth/token/";
    f.body_set = true;
    f.body = "{\"error\":\"invalid_request\",\"error_description\":\"The code has expired.\"}";
    f.count = 1;
    ASSERT_EQ(testcloud::AddFault(u, f), 0);
    EXPECT_EQ(SetAuthFile(u.code.c_str(), home.auth_file().c_str()), kErrNoRefreshToken);
    EXPECT_EQ(g_str_errnomsg.str(), "The code has expired.");
    EXPECT_FALSE(Exists(home.auth_file()));

    // A used or unknown code: the server's description too.
    EXPECT_EQ(SetAuthFile("no-such-code", home.auth_file().c_str()), kErrNoRefreshToken);
    EXPECT_NE(g_str_errnomsg.str().find("invalid"), std::string::npos);

    // A good code (the first one was used up by the refused exchange): the whole answer
    // stored, owner-only, and the session logs in with it.
    testcloud::User u2 = testcloud::NewUser();
    ASSERT_TRUE(u2.ok());
    // With the mask cleared, no permission bits are removed by the environment, so the 0600 found
    // below must come from the code that creates the file. The mask belongs to the whole process
    // and is restored straight after the call.
    mode_t oldMask = umask(0);
    EXPECT_EQ(SetAuthFile(u2.code.c_str(), home.auth_file().c_str()), 0);
    umask(oldMask);
    struct stat st;
    ASSERT_EQ(stat(home.auth_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    json_object *p = json_object_from_file(home.auth_file().c_str());
    EXPECT_FALSE(Str(p, "refresh_token").empty());
    EXPECT_EQ(Str(p, "token_type"), "Bearer");
    // The returned string belongs to the caller and is released with free. A null path and a file
    // that does not exist both give a null pointer.
    char *pszRt = GetRefreshToken(home.auth_file().c_str());
    ASSERT_TRUE(pszRt);
    EXPECT_EQ(std::string(pszRt), Str(p, "refresh_token"));
    free(pszRt);
    json_object_put(p);
    EXPECT_EQ(GetRefreshToken(nullptr), nullptr);
    EXPECT_EQ(GetRefreshToken((home.path() + "/nothing.json").c_str()), nullptr);

    LiveAPI api;
    api.SetHomePath(home.path().c_str());
    std::string strToken;
    EXPECT_EQ(api.GetAccessToken(strToken), 0);
}

// Counts requests to the credentials address to tell reuse from a new fetch. The clock is passed
// in, so each case is judged against the same tNow that its expiry text was built from.
TEST_F(Session, CredentialsCachedUntilStale)
{
    testcloud::User u = testcloud::NewUser();
    ASSERT_TRUE(u.ok());
    testcloud::Home home(&u);
    const time_t tNow = time(nullptr);
    const char *kCred = "/1.0/account/credentials";

    // Expiry texts in three zones, each naming an instant 3 h ahead (fresh) or 1 h ahead
    // (inside the two-hour margin: fetched again at every call).
    struct {
        // The three fields must agree for the text to name the intended instant. With tNow at
        // 12:00 UTC, the case {-300, "-0500", 3 h} gives 10:00:00-0500, which is 15:00 UTC.
        // Ignoring the designator would read it as already past.
        int iOffsetMin;
        const char *pszZone;
        long lAhead;
        bool bFresh;
    } cases[] = {
        {0, "Z", 3 * 3600, true},        {120, "+02:00", 3 * 3600, true}, {-300, "-0500", 3 * 3600, true},
        {0, "Z", 3600, false},           {120, "+02:00", 3600, false},    {-300, "-0500", 3600, false},
        {540, "+09:00", 3 * 3600, true},
    };
    for (const auto &c : cases) {
        std::string strExpires = ExpiresText(tNow + c.lAhead, c.iOffsetMin, c.pszZone);
        ASSERT_EQ(testcloud::SetCredentialsExpires(u, strExpires), 0);
        ASSERT_EQ(testcloud::ResetCounters(u), 0);
        LiveAPI api;
        api.SetHomePath(home.path().c_str());
        std::string strTok, strEnd;
        // Three calls one second apart: 10800 s ahead stays outside the 7200 s margin, so one
        // fetch serves them all, while 3600 s ahead is inside it and each call fetches, giving 3.
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(LiveAPIInt::GetCredentials(api, strTok, strEnd, tNow + i), 0) << strExpires;
        }
        EXPECT_EQ(testcloud::Counter(u, kCred), c.bFresh ? 1 : 3) << strExpires;
        EXPECT_EQ(strEnd, u.storage_url);
    }

    // The default answer: one fetch, reused; stale from two hours before it expires.
    ASSERT_EQ(testcloud::SetCredentialsExpires(u, ""), 0);
    ASSERT_EQ(testcloud::ResetCounters(u), 0);
    LiveAPI api;
    api.SetHomePath(home.path().c_str());
    std::string strTok, strEnd, strTok2;
    ASSERT_EQ(api.GetCredentials(strTok, strEnd), 0);
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(api.GetCredentials(strTok2, strEnd), 0);
    EXPECT_EQ(testcloud::Counter(u, kCred), 1);
    EXPECT_EQ(strTok2, strTok);
    // The default answer is good for a day, so it turns stale 86400 - 7200 = 79200 s after it was
    // issued. The extra 60 s covers the time that passed between reading tNow and the actual
    // fetch.
    EXPECT_EQ(LiveAPIInt::GetCredentials(api, strTok2, strEnd, tNow + 86400 - 7200 + 60), 0);
    EXPECT_EQ(testcloud::Counter(u, kCred), 2);
}

// A storage refusal is not retried within the call: it returns -1 and drops the cached
// credentials, and the next call fetches new ones. Two credentials requests in all show that the
// drop caused exactly one more.
TEST_F(Session, StorageRefusalForcesNewCredentials)
{
    testcloud::User u = testcloud::NewUser();
    ASSERT_TRUE(u.ok());
    testcloud::Home home(&u);
    LiveAPI api;
    api.SetHomePath(home.path().c_str());
    json_object *p = nullptr;
    ASSERT_EQ(api.GetJsonFromOpenStack(&p, "", "&limit=50"), 0);
    json_object_put(p);
    ASSERT_EQ(testcloud::Counter(u, "/1.0/account/credentials"), 1);

    ASSERT_EQ(testcloud::ExpireSwiftToken(u), 0);
    p = nullptr;
    EXPECT_EQ(api.GetJsonFromOpenStack(&p, "", "&limit=50"), -1);  // 401 from Swift
    EXPECT_FALSE(LiveAPIInt::HasCredentials(api));
    EXPECT_EQ(api.GetJsonFromOpenStack(&p, "", "&limit=50"), 0);
    json_object_put(p);
    EXPECT_EQ(testcloud::Counter(u, "/1.0/account/credentials"), 2);
}

// The cases lack the token, the endpoint or the expiry, carry an expiry that cannot be read, pair
// a complete body with status 500, or send an array in place of an object. None may leave anything
// in the cache.
TEST_F(Session, IncompleteCredentialsAreNotCached)
{
    testcloud::User u = testcloud::NewUser();
    ASSERT_TRUE(u.ok());
    testcloud::Home home(&u);
    struct {
        int status;
        const char *body;
    } cases[] = {
        {0, "{\"endpoint\":\"http://127.0.0.1:18080/v1/AUTH_x\",\"expires\":\"2099-01-01T00:00:00Z\"}"},
        {0, "{\"token\":\"t\",\"expires\":\"2099-01-01T00:00:00Z\"}"},
        {0, "{\"token\":\"t\",\"endpoint\":\"http://127.0.0.1:18080/v1/AUTH_x\"}"},
        {0, "{\"token\":\"t\",\"endpoint\":\"e\",\"expires\":\"next week\"}"},
        {500, "{\"token\":\"t\",\"endpoint\":\"e\",\"expires\":\"2099-01-01T00:00:00Z\"}"},
        {0, "[]"},
    };
    for (const auto &c : cases) {
        testcloud::Fault f;
        f.path = "/1.0/account/credentials";
        f.status = c.status;
        f.body_set = true;
        f.body = c.body;
        ASSERT_EQ(testcloud::AddFault(u, f), 0);
        LiveAPI api;
        api.SetHomePath(home.path().c_str());
        // Marker values: after a failure the endpoint must still hold its marker, which shows that
        // a partial answer is not handed out piece by piece.
        std::string strTok = "unchanged", strEnd = "unchanged";
        EXPECT_LT(api.GetCredentials(strTok, strEnd), 0) << c.body;
        EXPECT_FALSE(LiveAPIInt::HasCredentials(api)) << c.body;
        EXPECT_EQ(strEnd, "unchanged");
        // The next call fetches again and succeeds.
        EXPECT_EQ(api.GetCredentials(strTok, strEnd), 0) << c.body;
        EXPECT_EQ(strEnd, u.storage_url);
    }
}

// The account call that meets the expired token still fails, but it replaces the token before
// returning. The caller's next try therefore succeeds without a further refresh, and the total is
// 2: the first login and this replacement.
TEST_F(Session, ExpiredAccessTokenIsRenewedByTheAccountAnswer)
{
    testcloud::User u = testcloud::NewUser();
    ASSERT_TRUE(u.ok());
    testcloud::Home home(&u);
    LiveAPI api;
    api.SetHomePath(home.path().c_str());
    json_object *p = nullptr;
    ASSERT_EQ(api.GetUserData(&p), 0);
    json_object_put(p);
    ASSERT_EQ(testcloud::ExpireAccessTokens(u), 0);
    p = nullptr;
    EXPECT_EQ(api.GetUserData(&p), -1);  // the answer carried `error`: token replaced at once
    json_object_put(p);
    p = nullptr;
    EXPECT_EQ(api.GetUserData(&p), 0);
    EXPECT_EQ(Str(p, "email"), u.email);
    json_object_put(p);
    EXPECT_EQ(testcloud::Counter(u, "grant:refresh_token"), 2);
    EXPECT_EQ(api.GetUserData(nullptr), kErrInvalid);
    EXPECT_EQ(api.GetAvailableSize(nullptr), kErrInvalid);
}

TEST_F(Session, UserInfoDocument)
{
    testcloud::User u = testcloud::NewUser();
    ASSERT_TRUE(u.ok());
    testcloud::Home home(&u);
    ASSERT_EQ(testcloud::SetQuota(u, 5000000), 0);
    ASSERT_TRUE(testcloud::SwiftPut(u, "f.bin", std::string(1000, 'x')).ok());

    // Both answers delayed 2 s: only requests made in parallel fit the 3.5-s limit.
    for (const char *pszPath : {"/1.0/account", "/1.0/account/usage"}) {
        testcloud::Fault f;
        f.path = pszPath;
        f.delay = 2;
        ASSERT_EQ(testcloud::AddFault(u, f), 0);
    }
    // No SetHomePath here: CGI_UserInfo is given the home folder as an argument and loads the
    // login itself.
    LiveAPI api;
    json_object *p = nullptr;
    ASSERT_EQ(api.CGI_UserInfo(&p, home.path().c_str()), 0);
    ASSERT_TRUE(p);
    // json-c walks an object in the order its members were added, so comparing the vector checks
    // the order of the keys as well as their names.
    std::vector<std::string> keys;
    json_object_object_foreach(p, k, v)
    {
        (void)v;
        keys.push_back(k);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"first_name", "last_name", "link", "name", "quota", "available"}));
    EXPECT_EQ(Str(p, "name"), u.email);
    EXPECT_EQ(Str(p, "first_name"), "Test");
    EXPECT_EQ(Str(p, "link"), Deploy_GetString("file_browser_link"));
    json_object *q = nullptr, *a = nullptr;
    json_object_object_get_ex(p, "quota", &q);
    json_object_object_get_ex(p, "available", &a);
    EXPECT_EQ(json_object_get_int64(q), 5000000);
    // Works back from the free space to the used space: an answer of 4999000 gives 1000, the size
    // of the uploaded object, and 5000000 gives 0.
    int64_t llUsed = 5000000 - json_object_get_int64(a);
    EXPECT_TRUE(llUsed == 0 || llUsed == 1000) << llUsed;  // Swift's usage may lag a moment
    json_object_put(p);
}

// A missing email is tolerated and replaced by a fixed name, but a missing first name, last name,
// quota or used size fails the whole call, and then no document is handed out.
TEST_F(Session, UserInfoFailures)
{
    testcloud::User u = testcloud::NewUser();
    ASSERT_TRUE(u.ok());
    testcloud::Home home(&u);
    struct {
        const char *path;
        const char *body;
        int result;
        const char *name;  // expected "name" when the call succeeds
    } cases[] = {
        {"/1.0/account", "{\"firstname\":\"A\",\"lastname\":\"B\"}", 0, "Unknow"},
        {"/1.0/account/usage", "{\"quota\":100}", kErrAccountInfo, nullptr},
        {"/1.0/account/usage", "{\"used\":100}", kErrAccountInfo, nullptr},
        {"/1.0/account", "{\"email\":\"e\",\"lastname\":\"B\"}", kErrAccountInfo, nullptr},
        {"/1.0/account", "{\"email\":\"e\",\"firstname\":\"A\"}", kErrAccountInfo, nullptr},
    };
    for (const auto &c : cases) {
        testcloud::Fault f;
        f.path = c.path;
        f.body_set = true;
        f.body = c.body;
        ASSERT_EQ(testcloud::AddFault(u, f), 0);
        LiveAPI api;
        json_object *p = nullptr;
        EXPECT_EQ(api.CGI_UserInfo(&p, home.path().c_str()), c.result) << c.body;
        // A null name marks the cases that are expected to fail. For those the output pointer must
        // stay null, and json_object_put below accepts null.
        if (c.name) {
            EXPECT_EQ(Str(p, "name"), c.name);
        } else {
            EXPECT_EQ(p, nullptr);
        }
        json_object_put(p);
    }
    // A status outside 2xx from either request.
    testcloud::Fault f;
    f.path = "/1.0/account/usage";
    f.status = 500;
    ASSERT_EQ(testcloud::AddFault(u, f), 0);
    LiveAPI api;
    json_object *p = nullptr;
    EXPECT_EQ(api.CGI_UserInfo(&p, home.path().c_str()), kErrAccountInfo);
}

// The usage answer arrives only after the 3.5 s limit for the whole call. The call must return an
// error without a document, and the late request must not spoil the session for the account
// request that follows.
TEST_F(Session, UserInfoGivesUpOnALateAnswer)
{
    testcloud::User u = testcloud::NewUser();
    ASSERT_TRUE(u.ok());
    testcloud::Home home(&u);
    testcloud::Fault f;
    f.path = "/1.0/account/usage";
    f.delay = 4;  // the 40-s delay at a tenth of the time
    ASSERT_EQ(testcloud::AddFault(u, f), 0);
    LiveAPI api;
    json_object *p = nullptr;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(api.CGI_UserInfo(&p, home.path().c_str()), kErrAccountInfo);
    // The elapsed time is printed for the reader and not asserted, so a slow machine does not fail
    // the test; the error code is what shows that the wait was cut short.
    double dSec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    printf("user information gave up after %.2f s (limit %.1f s, answer delayed 4 s)\n", dSec,
           Vapra_ScaledMs(35000) / 1000.0);
    EXPECT_EQ(p, nullptr);
    // The session is usable afterwards.
    json_object *q = nullptr;
    EXPECT_EQ(api.GetUserData(&q), 0);
    json_object_put(q);
}

// Collects each token as it is issued, drives the session through successes and failures while
// stderr is captured, and searches the captured text for every collected value at the end. Results
// of the calls are mostly ignored, since only the log matters here.
TEST_F(Session, NoSecretReachesTheLog)
{
    testcloud::User u = testcloud::NewUser(true);
    ASSERT_TRUE(u.ok());
    testcloud::Home home(&u);
    std::vector<std::string> secrets = {u.refresh_token, testcloud::Config().client_credential};

    testing::internal::CaptureStderr();
    {
        // The inner block destroys the session before the captured text is taken, so anything
        // logged during destruction is searched too.
        LiveAPI api;
        api.SetHomePath(home.path().c_str());
        const time_t tNow = time(nullptr);
        // Steps of 20 s exceed the 15 s for which a token is reused, so the rounds at 0, 20, 40
        // and 60 s each ask for a new one.
        for (int i = 0; i < 4; ++i) {  // several refreshes
            std::string strAccess;
            LiveAPIInt::GetAccessToken(api, strAccess, tNow + 20 * i);
            secrets.push_back(strAccess);
        }
        std::string strTok, strEnd;
        api.GetCredentials(strTok, strEnd);
        secrets.push_back(strTok);
        json_object *p = nullptr;
        api.GetJsonFromOpenStack(&p, "", "&limit=50");
        json_object_put(p);
        // Failures log answers and URLs: an expired token, a refused storage token, an
        // answer with an unexpected shape, a code exchange.
        testcloud::ExpireAccessTokens(u);
        p = nullptr;
        api.GetUserData(&p);
        json_object_put(p);
        testcloud::ExpireSwiftToken(u);
        p = nullptr;
        api.GetJsonFromOpenStack(&p, "", "&limit=50");
        json_object_put(p);
        testcloud::Fault f;
        f.path = "/oauth/token/";
        f.body_set = true;
        // The access token is a number where a string is expected, so the answer is rejected,
        // while the real refresh token sits in the same body. Logging the raw answer would put it
        // in the log.
        f.body = "{\"access_token\":5,\"refresh_token\":\"" + u.refresh_token + "\"}";
        testcloud::AddFault(u, f);
        api.RefreshAccessToken(-1);
        // The exchange is stored under a second name so that the session's own auth.json stays in
        // use for the calls that follow.
        SetAuthFile(u.code.c_str(), (home.vapra_dir() + "/auth2.json").c_str());
        json_object *pAuth2 = json_object_from_file((home.vapra_dir() + "/auth2.json").c_str());
        secrets.push_back(Str(pAuth2, "refresh_token"));
        secrets.push_back(Str(pAuth2, "access_token"));
        json_object_put(pAuth2);
        std::string strAccess;
        api.GetAccessToken(strAccess);
        secrets.push_back(strAccess);
        api.GetCredentials(strTok, strEnd);
        secrets.push_back(strTok);
    }
    std::string strLog = testing::internal::GetCapturedStderr();
    // Shows that the log really was captured; an empty text would pass every search below.
    EXPECT_NE(strLog.find("Getting new AccessToken"), std::string::npos);
    for (const std::string &s : secrets) {
        // A call that failed may have added an empty string, which find reports at position 0 of
        // any text. Very short values could also match by chance, so neither kind is searched for.
        if (s.size() < 8)
            continue;
        EXPECT_EQ(strLog.find(s), std::string::npos) << "a secret was logged";
    }
}

}  // namespace
