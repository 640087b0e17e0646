// The transport and the session shared by many threads, as the daemon's task threads share
// them: concurrent failures leave the last-error text whole, one session hands the same
// token and credentials to every thread, and parallel user-information requests are safe.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host.h"
#include "live_api_int.h"
#include "testcloud.h"
#include "vapra_api_int.h"

namespace {

class SessionThreads : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        curl_global_init(CURL_GLOBAL_ALL);
        testcloud::UseDeployConf();
        Deploy_Reload();
    }
    void SetUp() override { ASSERT_TRUE(testcloud::Available()) << "the test cloud is not running"; }
};

TEST_F(SessionThreads, ConcurrentFailuresLeaveTheErrorTextWhole)
{
    testcloud::User u = testcloud::NewUser();
    ASSERT_TRUE(u.ok());
    const std::string strDesc(300, 'd');  // a long text, so a torn copy would show
    testcloud::Fault f;
    f.path = "/oauth/token/";
    f.body_set = true;
    f.body = "{\"error\":\"invalid_request\",\"error_description\":\"" + strDesc + "\"}";
    f.count = 1000;  // every exchange below; scoped to this user so parallel tests are untouched
    ASSERT_EQ(testcloud::AddFault(u, f), 0);

    g_str_errnomsg = "";
    std::atomic<bool> bStop{false};
    std::atomic<int> iBad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                if (t % 2 == 0) {
                    json_object *p = nullptr;
                    GetJsonFromVapraAccountGet(&p, "", "no-such-token");  // 401
                    json_object_put(p);
                } else {
                    char szPath[64];
                    snprintf(szPath, sizeof(szPath), "/tmp/vapra-mt-auth-%d-%d.json", t, getpid());
                    SetAuthFile(u.code.c_str(), szPath);  // -129 with the description
                }
            }
        });
    std::thread reader([&] {
        while (!bStop) {
            std::string s = g_str_errnomsg;
            if (!(s.empty() || s == "RESPONSE CODE not 2XX" || s == strDesc))
                ++iBad;
        }
    });
    for (auto &th : threads)
        th.join();
    bStop = true;
    reader.join();
    testcloud::ResetFaults(u);
    EXPECT_EQ(iBad.load(), 0);
    std::string s = g_str_errnomsg;
    EXPECT_TRUE(s == "RESPONSE CODE not 2XX" || s == strDesc);
    testcloud::ResetFaults(u);
}

TEST_F(SessionThreads, OneSessionServesManyThreads)
{
    testcloud::User u = testcloud::NewUser();
    ASSERT_TRUE(u.ok());
    testcloud::Home home(&u);
    LiveAPI api;
    api.SetHomePath(home.path().c_str());

    const int kThreads = 8;
    std::vector<std::string> tokens(kThreads), endpoints(kThreads), access(kThreads);
    std::vector<int> results(kThreads, 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            int r = api.GetAccessToken(access[t]);
            if (r == 0)
                r = api.GetCredentials(tokens[t], endpoints[t]);
            json_object *p = nullptr;
            if (r == 0)
                r = api.GetJsonFromOpenStack(&p, "", "&limit=50");
            json_object_put(p);
            results[t] = r;
        });
    for (auto &th : threads)
        th.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(results[t], 0) << t;
        EXPECT_EQ(tokens[t], tokens[0]);
        EXPECT_EQ(endpoints[t], u.storage_url);
        EXPECT_EQ(access[t], access[0]);
    }
    // One refresh and one credentials request served all of them.
    EXPECT_EQ(testcloud::Counter(u, "grant:refresh_token"), 1);
    EXPECT_EQ(testcloud::Counter(u, "/1.0/account/credentials"), 1);

    // A refused storage token seen by many threads at once: each retry finds fresh
    // credentials, and few fetches are made.
    ASSERT_EQ(testcloud::ExpireSwiftToken(u), 0);
    threads.clear();
    std::atomic<int> iOk{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 3; ++i) {
                json_object *p = nullptr;
                int r = api.GetJsonFromOpenStack(&p, "", "&limit=50");
                json_object_put(p);
                if (r == 0) {
                    ++iOk;
                    break;
                }
            }
        });
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(iOk.load(), kThreads);
    EXPECT_LE(testcloud::Counter(u, "/1.0/account/credentials"), 3);
}

TEST_F(SessionThreads, UserInfoRepeatedly)
{
    testcloud::User u = testcloud::NewUser();
    ASSERT_TRUE(u.ok());
    testcloud::Home home(&u);
    for (int i = 0; i < 5; ++i) {
        LiveAPI api;
        json_object *p = nullptr;
        EXPECT_EQ(api.CGI_UserInfo(&p, home.path().c_str()), 0);
        json_object_put(p);
    }
}

}  // namespace
