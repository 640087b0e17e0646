// The HTTP and JSON transport against the test cloud: the three JSON helpers and how they
// sort answers, the path rule on real Swift object names, stalled and failing transfers,
// and TLS verification against the emulator's HTTPS endpoint.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <stdlib.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "cloud_fixture.h"
#include "host.h"
#include "testcloud.h"
#include "vapra_api_int.h"

namespace {

// Low-speed limit of 3 s instead of 60 s; read once per process, so set before any request.
const int kScaleSet = setenv("VAPRA_TIME_SCALE", "0.05", 1);

// The exact text the JSON helpers leave in g_str_errnomsg for a status outside 2xx. The tests
// compare the whole string, so a change of wording in the transport must be made here too.
const char kNot2xx[] = "RESPONSE CODE not 2XX";

// Deployment settings of the test cloud with some keys replaced, for one scope.
class DeployOverride
{
public:
    // Loads the test cloud's settings, replaces the given keys, writes the result to a new
    // temporary file and makes the library read that file. With an empty list the settings keep
    // their values, and bHttps alone selects which file they come from.
    DeployOverride(std::initializer_list<std::pair<const char *, std::string>> keys, bool bHttps = false)
    {
        json_object *p = json_object_from_file(testcloud::DeployConf(bHttps).c_str());
        // Adding a key that already exists replaces its value and releases the old one, so the
        // remaining settings stay as the test cloud wrote them.
        for (auto &kv : keys)
            json_object_object_add(p, kv.first, json_object_new_string(kv.second.c_str()));
        char sz[] = "/tmp/vapra-deploy-XXXXXX";
        // mkstemp creates the file and fills in the XXXXXX part of sz. The descriptor is closed at
        // once because json_object_to_file opens the file again by name.
        int fd = mkstemp(sz);
        close(fd);
        strPath = sz;
        json_object_to_file(strPath.c_str(), p);
        json_object_put(p);
        setenv("VAPRA_DEPLOY_CONF", strPath.c_str(), 1);
        // The reload must follow setenv, since it is what makes the library take its settings from
        // the path just stored.
        Deploy_Reload();
    }
    // Undoes the constructor: the environment goes back to the test cloud's file first, then the
    // reload picks it up. Two overrides should not overlap, because the end of either one restores
    // the standard settings and not those of the other.
    ~DeployOverride()
    {
        testcloud::UseDeployConf();
        Deploy_Reload();
        unlink(strPath.c_str());
    }

private:
    std::string strPath;
};

// A one-request HTTP server on 127.0.0.1 that answers with what it received as JSON:
// {"body": <request body>, "authorization": <Authorization header>}.
class EchoServer
{
public:
    // The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname
    // reads it back for Url(). The socket is already listening when the constructor returns, so a
    // client that connects before the thread reaches accept waits in the backlog.
    EchoServer()
    {
        fdListen = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fdListen, (sockaddr *)&sa, sizeof(sa));
        socklen_t len = sizeof(sa);
        getsockname(fdListen, (sockaddr *)&sa, &len);
        iPort = ntohs(sa.sin_port);
        listen(fdListen, 1);
        thr = std::thread([this] { Serve(); });
    }
    // Waits for Serve(), which returns after it has handled one connection. A test that creates
    // this server therefore has to send it a request, or the join does not end. The listening
    // socket is closed after the join because the thread still uses it.
    ~EchoServer()
    {
        thr.join();
        close(fdListen);
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(iPort) + "/oauth/token/"; }

private:
    // Reads one request up to the end of its body, then sends back the body and the Authorization
    // value as JSON. It runs on the server's own thread, while the test thread is blocked in the
    // helper being tested.
    void Serve()
    {
        int fd = accept(fdListen, nullptr, nullptr);
        if (fd < 0)
            return;
        std::string strReq;
        char buf[4096];
        size_t nHeaderEnd = std::string::npos;
        size_t nLength = 0;
        for (;;) {
            ssize_t n = read(fd, buf, sizeof(buf));
            if (n <= 0)
                break;
            strReq.append(buf, (size_t)n);
            if (nHeaderEnd == std::string::npos) {
                // The search covers all the data so far, because the blank line that ends the
                // headers may be split between two reads.
                nHeaderEnd = strReq.find("\r\n\r\n");
                if (nHeaderEnd != std::string::npos) {
                    // Header names are case-insensitive, so the search uses a lower-case copy.
                    // Lower() keeps the length, so the offset also fits strReq. The 15 is the
                    // length of "content-length:", and strtoul skips the blank after it.
                    size_t p = Lower(strReq).find("content-length:");
                    if (p != std::string::npos)
                        nLength = strtoul(strReq.c_str() + p + 15, nullptr, 10);
                }
            }
            // The 4 is the length of the blank-line mark. With headers ending at offset 200 and a
            // length of 50, reading stops at 254 bytes. It cannot wait for end of file, as the
            // client keeps the connection open for the answer. Without a length header nLength
            // stays 0 and the headers alone are enough.
            if (nHeaderEnd != std::string::npos && strReq.size() >= nHeaderEnd + 4 + nLength)
                break;
        }
        std::string strAuth;
        // The leading line break ties the match to the start of a header line. It adds 2 to the 14
        // characters of "authorization:", hence the 16 below. The search for the end of the line
        // starts at p + 2 to step over that same line break.
        size_t p = Lower(strReq).find("\r\nauthorization:");
        if (p != std::string::npos) {
            size_t e = strReq.find("\r\n", p + 2);
            strAuth = strReq.substr(p + 16, e - p - 16);
            while (!strAuth.empty() && strAuth[0] == ' ')
                strAuth.erase(0, 1);
        }
        json_object *pAns = json_object_new_object();
        json_object_object_add(
            pAns, "body",
            json_object_new_string(
                strReq.substr(nHeaderEnd == std::string::npos ? strReq.size() : nHeaderEnd + 4).c_str()));
        json_object_object_add(pAns, "authorization", json_object_new_string(strAuth.c_str()));
        // The serialised text belongs to pAns, so it is copied before the document is released.
        std::string strBody = json_object_to_json_string(pAns);
        json_object_put(pAns);
        std::string strOut = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                             "Content-Length: " +
                             std::to_string(strBody.size()) + "\r\n\r\n" + strBody;
        (void)!write(fd, strOut.data(), strOut.size());
        close(fd);
    }
    static std::string Lower(std::string s)
    {
        for (char &c : s)
            c = (char)tolower((unsigned char)c);
        return s;
    }
    int fdListen = -1;
    int iPort = 0;
    std::thread thr;
};

// Returns a copy, so the caller may release the document afterwards. A null document, a missing
// key and a value that is not a string all give "", so a comparison with real text fails instead
// of crashing.
std::string Str(json_object *p, const char *pszKey)
{
    json_object *v = nullptr;
    if (p && json_object_object_get_ex(p, pszKey, &v) && json_object_is_type(v, json_type_string))
        return json_object_get_string(v);
    return "";
}

class Transport : public testcloud::CloudTest
{
protected:
    // This static function hides the one in the base class, and gtest calls only the most derived
    // one, so the base set-up has to be called by name. Mentioning kScaleSet just marks the
    // constant as used.
    static void SetUpTestSuite()
    {
        (void)kScaleSet;
        testcloud::CloudTest::SetUpTestSuite();
    }
};

// The return value alone does not tell the outcomes apart: 0 covers both a parsed document and a
// status outside 2xx. A caller has to look at the document pointer as well, and g_str_errnomsg
// names the second case.
TEST_F(Transport, TokenPostSortsAnswers)
{
    testcloud::User u = testcloud::NewUser();
    ASSERT_TRUE(u.ok());

    // 2xx JSON.
    json_object *p = nullptr;
    EXPECT_EQ(GetJsonFromVapraTokenPost(&p, "refresh_token=%s&grant_type=%s", u.refresh_token.c_str(),
                                        "refresh_token"),
              0);
    ASSERT_TRUE(p);
    EXPECT_FALSE(Str(p, "access_token").empty());
    json_object_put(p);
    EXPECT_EQ(g_str_errnomsg.str(), "");

    // 2xx that is not JSON: -1, no document, the body in the log.
    testcloud::Fault f;
    f.path = "/oauth/token/";
    f.body_set = true;
    f.body = "<html>maintenance page</html>";
    f.content_type = "text/html";
    ASSERT_EQ(testcloud::AddFault(u, f), 0);
    p = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(GetJsonFromVapraTokenPost(&p, "refresh_token=%s&grant_type=%s", u.refresh_token.c_str(),
                                        "refresh_token"),
              -1);
    std::string strLog = testing::internal::GetCapturedStderr();
    EXPECT_EQ(p, nullptr);
    EXPECT_NE(strLog.find("Parse Json error"), std::string::npos);
    EXPECT_NE(strLog.find("maintenance page"), std::string::npos);

    // 401 and 500: success without a document, and the error text for the login page.
    for (int iStatus : {401, 500}) {
        testcloud::Fault fs;
        fs.path = "/oauth/token/";
        fs.status = iStatus;
        ASSERT_EQ(testcloud::AddFault(u, fs), 0);
        // Cleared in each round, otherwise the text left by the 401 would satisfy the check for
        // the 500.
        g_str_errnomsg = "";
        p = nullptr;
        EXPECT_EQ(GetJsonFromVapraTokenPost(&p, "refresh_token=%s&grant_type=%s", u.refresh_token.c_str(),
                                            "refresh_token"),
                  0)
            << iStatus;
        EXPECT_EQ(p, nullptr) << iStatus;
        EXPECT_EQ(g_str_errnomsg.str(), kNot2xx) << iStatus;
    }
}

TEST_F(Transport, AccountGetSortsAnswers)
{
    testcloud::User u = testcloud::NewUser();
    ASSERT_TRUE(u.ok());
    json_object *pTok = nullptr;
    ASSERT_EQ(GetJsonFromVapraTokenPost(&pTok, "refresh_token=%s&grant_type=%s", u.refresh_token.c_str(),
                                        "refresh_token"),
              0);
    std::string strAccess = Str(pTok, "access_token");
    json_object_put(pTok);

    json_object *p = nullptr;
    EXPECT_EQ(GetJsonFromVapraAccountGet(&p, "", strAccess.c_str()), 0);
    EXPECT_EQ(Str(p, "email"), u.email);
    json_object_put(p);
    // The released document's address must not stay in p, or the null checks further down would
    // see a stale pointer.
    p = nullptr;
    EXPECT_EQ(GetJsonFromVapraAccountGet(&p, "/usage", strAccess.c_str()), 0);
    // A null result pointer makes this a pure test that the key exists.
    EXPECT_TRUE(p && json_object_object_get_ex(p, "quota", nullptr));
    json_object_put(p);

    // A refused bearer token (401) and a server error (500): 0 without a document; the
    // status and URL are logged, the token is not.
    p = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(GetJsonFromVapraAccountGet(&p, "", "not-a-valid-token"), 0);
    std::string strLog = testing::internal::GetCapturedStderr();
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(g_str_errnomsg.str(), kNot2xx);
    EXPECT_NE(strLog.find("RESPONSE CODE = 401"), std::string::npos) << strLog;
    EXPECT_NE(strLog.find("szUrl="), std::string::npos);
    EXPECT_EQ(strLog.find("not-a-valid-token"), std::string::npos);

    testcloud::Fault f;
    // The fault path is the account path plus the "/usage" suffix given to the helper. The later
    // fault on "/1.0/account" matches the call with an empty suffix.
    f.path = "/1.0/account/usage";
    f.status = 500;
    ASSERT_EQ(testcloud::AddFault(u, f), 0);
    g_str_errnomsg = "";
    p = nullptr;
    EXPECT_EQ(GetJsonFromVapraAccountGet(&p, "/usage", strAccess.c_str()), 0);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(g_str_errnomsg.str(), kNot2xx);

    // 2xx but not JSON.
    testcloud::Fault fb;
    fb.path = "/1.0/account";
    fb.body_set = true;
    fb.body = "not json at all";
    fb.content_type = "text/plain";
    ASSERT_EQ(testcloud::AddFault(u, fb), 0);
    p = nullptr;
    EXPECT_EQ(GetJsonFromVapraAccountGet(&p, "", strAccess.c_str()), -1);
    EXPECT_EQ(p, nullptr);
}

TEST_F(Transport, RefusedConnectionIsAFailure)
{
    // Port 1 on the loopback address normally has no listener, so the connection fails before
    // there is any HTTP status. That gives -1, unlike the 401 and 500 answers, which give 0.
    DeployOverride d({{"token_endpoint", "http://127.0.0.1:1/oauth/token/"},
                      {"account_api", "http://127.0.0.1:1/1.0/account"}});
    json_object *p = nullptr;
    EXPECT_EQ(GetJsonFromVapraTokenPost(&p, "grant_type=%s", "refresh_token"), -1);
    EXPECT_EQ(GetJsonFromVapraAccountGet(&p, "", "x"), -1);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(g_str_errnomsg.str(), "");  // only a status outside 2xx sets the text
}

TEST_F(Transport, TokenPostBodyIsSentUnchanged)
{
    // The server comes first because the override needs its URL. Destruction runs in reverse, so
    // the settings are restored before the server's thread is joined.
    EchoServer echo;
    DeployOverride d({{"token_endpoint", echo.Url()}});
    json_object *p = nullptr;
    // "%" from the arguments and the encoded redirect URI must reach the server as they are.
    EXPECT_EQ(GetJsonFromVapraTokenPost(&p, "code=%s&redirect_uri=%s&grant_type=%s", "a%2Fb%%c%s",
                                        "https%3A%2F%2Frelay.example%2Fcb", "authorization_code"),
              0);
    ASSERT_TRUE(p);
    EXPECT_EQ(Str(p, "body"),
              "code=a%2Fb%%c%s&redirect_uri=https%3A%2F%2Frelay.example%2Fcb&grant_type=authorization_code");
    EXPECT_EQ(Str(p, "authorization"), "Basic " + testcloud::Config().client_credential);
    json_object_put(p);
}

TEST_F(Transport, StorageGetAndThePathRule)
{
    testcloud::User u = testcloud::NewUser(true);
    ASSERT_TRUE(u.ok());
    testcloud::Home home(&u);
    ASSERT_TRUE(home.ok());
    // The "%2F" here is three literal characters of the object name, not an encoded slash. The "?"
    // and "#" of the second name would end a URL path if they were sent unencoded.
    ASSERT_TRUE(testcloud::SwiftPut(u, "a b/c%2F.txt", "x").ok());
    ASSERT_TRUE(testcloud::SwiftPut(u, "a b/d?#.txt", "y").ok());

    LiveAPI api;
    api.SetHomePath(home.path().c_str());

    // A listing page of the folder "/a b" (its encoded path, then the marker query).
    char szFolder[4096];
    ASSERT_EQ(Url_EscapePath(szFolder, "/a b", sizeof(szFolder)), 0);
    EXPECT_STREQ(szFolder, "/a%20b");
    json_object *p = nullptr;
    ASSERT_EQ(api.GetJsonFromOpenStack(&p, "", "&prefix=a%20b/&delimiter=/"), 0);
    ASSERT_TRUE(p && json_object_is_type(p, json_type_array));
    std::vector<std::string> names;
    for (size_t i = 0; i < json_object_array_length(p); ++i)
        names.push_back(Str(json_object_array_get_idx(p, i), "name"));
    json_object_put(p);
    // The comparison includes the order: Swift lists a container sorted by name, so "c" comes
    // before "d". The names come back decoded.
    EXPECT_EQ(names, (std::vector<std::string>{"a b/c%2F.txt", "a b/d?#.txt"}));

    // One entry: the encoded path without its leading "/" as the prefix.
    char szEntry[4096];
    // The "%" itself must become "%25", which turns "%2F" into "%252F". Left as it is, the server
    // would decode it to a slash and look for "a b/c/.txt".
    ASSERT_EQ(Url_EscapePath(szEntry, "/a b/c%2F.txt", sizeof(szEntry)), 0);
    EXPECT_STREQ(szEntry, "/a%20b/c%252F.txt");
    // szEntry + 1 skips the leading "/", as the object names in the container do not start with
    // one. The query becomes "&prefix=a%20b/c%252F.txt&delimiter=/".
    std::string strQuery = std::string("&prefix=") + (szEntry + 1) + "&delimiter=/";
    p = nullptr;
    ASSERT_EQ(api.GetJsonFromOpenStack(&p, "", strQuery.c_str()), 0);
    ASSERT_EQ(json_object_array_length(p), 1u);
    EXPECT_EQ(Str(json_object_array_get_idx(p, 0), "name"), "a b/c%2F.txt");
    json_object_put(p);

    // 500 and 404 from the storage: -1.
    testcloud::ProxyFault pf;
    pf.prefix = true;
    pf.status = 500;
    ASSERT_EQ(testcloud::AddProxyFault(u, pf), 0);
    p = nullptr;
    g_str_errnomsg = "";
    // The storage helper reports a status outside 2xx as -1, where the token and account helpers
    // return 0 for it. The error text is the same for all three.
    EXPECT_EQ(api.GetJsonFromOpenStack(&p, "", "&limit=50"), -1);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(g_str_errnomsg.str(), kNot2xx);
    p = nullptr;
    EXPECT_EQ(api.GetJsonFromOpenStack(&p, "/no such folder", "&limit=50"), -1);  // container path 404
}

TEST_F(Transport, StalledListingEndsWithinTheLowSpeedLimit)
{
    testcloud::User u = testcloud::NewUser(true);
    ASSERT_TRUE(u.ok());
    testcloud::Home home(&u);
    ASSERT_TRUE(testcloud::SwiftPut(u, "f", "x").ok());
    LiveAPI api;
    api.SetHomePath(home.path().c_str());
    std::string strToken, strEndpoint;
    ASSERT_EQ(api.GetCredentials(strToken, strEndpoint), 0);  // credentials before the stall

    testcloud::ProxyFault pf;
    pf.prefix = true;
    pf.stall_after = 0;
    pf.stall_seconds = 120;
    ASSERT_EQ(testcloud::AddProxyFault(u, pf), 0);
    auto t0 = std::chrono::steady_clock::now();
    json_object *p = nullptr;
    EXPECT_EQ(api.GetJsonFromOpenStack(&p, "", "&limit=50"), -1);
    double dSec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    printf("stalled listing ended after %.1f s (low-speed limit %ld s, stall 120 s)\n", dSec,
           Vapra_ScaledMs(VAPRA_LOW_SPEED_TIME_MS) / 1000);
    // The bound is the length of the stall and not the 3 s limit, so a slow machine does not fail
    // the test, while a request that sat out the stall does.
    EXPECT_LT(dSec, 120.0) << "the request waited for the stall to end";
    EXPECT_EQ(p, nullptr);
}

TEST_F(Transport, DownloadThroughTheWriteCallback)
{
    testcloud::User u = testcloud::NewUser();
    ASSERT_TRUE(u.ok());
    std::string strData(600 * 1024, '\0');
    // i * 7 alone repeats every 256 bytes. The i / 1000 term shifts the pattern, so byte 0 is 0
    // but byte 1024 is 1, and a lost or swapped chunk shows in the comparison.
    for (size_t i = 0; i < strData.size(); ++i)
        strData[i] = (char)(i * 7 + i / 1000);
    ASSERT_TRUE(testcloud::SwiftPut(u, "big.bin", strData).ok());

    auto Download = [&](FILE *pf) {
        CurlEasyPtr curl(curl_easy_init());
        // libcurl does not copy the header list, so it must live until the transfer has ended.
        // Both holders release their objects when the lambda returns.
        CurlSlistPtr headers(AppendHeader(nullptr, "X-Auth-Token: %s", u.swift_token.c_str()));
        std::string strUrl = u.storage_url + "/default/big.bin";
        Vapra_CurlCommonOptions(curl.get(), false);
        curl_easy_setopt(curl.get(), CURLOPT_URL, strUrl.c_str());
        curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, LiveAPI::Download_write_callback);
        curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, pf);
        return curl_easy_perform(curl.get());
    };

    // With a limit the whole object arrives intact (chunks are never dropped).
    LiveAPI::SetDownloadBandwidth(512 * 1024);
    FILE *pf = tmpfile();
    ASSERT_TRUE(pf);
    EXPECT_EQ(Download(pf), CURLE_OK);
    // The limit is set through a static function and outlives this transfer, so it is lifted here
    // before the next download and the tests that follow.
    LiveAPI::SetDownloadBandwidth(0);
    rewind(pf);
    // One byte more than expected, so a file that is too long makes fread return 614401 instead of
    // 614400 and fails the check.
    std::string strBack(strData.size() + 1, '\0');
    EXPECT_EQ(fread(&strBack[0], 1, strBack.size(), pf), strData.size());
    strBack.resize(strData.size());
    EXPECT_TRUE(strBack == strData);
    fclose(pf);

    // A local write error ends the transfer.
    pf = fopen("/dev/full", "wb");
    ASSERT_TRUE(pf);
    // /dev/full refuses every write with "no space left". Without a stdio buffer the error appears
    // inside the write callback, where it can stop the transfer, and not at a later flush.
    setvbuf(pf, nullptr, _IONBF, 0);
    EXPECT_EQ(Download(pf), CURLE_WRITE_ERROR);
    fclose(pf);
}

TEST_F(Transport, HttpsVerifiesTheServerCertificate)
{
    testcloud::User u = testcloud::NewUser();
    ASSERT_TRUE(u.ok());
    {
        // The test CA trusted through "ca_bundle".
        DeployOverride d({}, true);
        json_object *p = nullptr;
        EXPECT_EQ(GetJsonFromVapraTokenPost(&p, "refresh_token=%s&grant_type=%s", u.refresh_token.c_str(),
                                            "refresh_token"),
                  0);
        EXPECT_TRUE(p != nullptr);
        // json_object_put accepts null, so this line is harmless even when the check above has
        // failed.
        json_object_put(p);
    }
    {
        // The same server without the test CA: the certificate is not trusted.
        DeployOverride d({{"ca_bundle", ""}}, true);
        json_object *p = nullptr;
        EXPECT_EQ(GetJsonFromVapraTokenPost(&p, "refresh_token=%s&grant_type=%s", u.refresh_token.c_str(),
                                            "refresh_token"),
                  -1);
        // The handshake fails before a request is sent, so there is no answer to parse and p keeps
        // its null.
        EXPECT_EQ(p, nullptr);
    }
}

}  // namespace
