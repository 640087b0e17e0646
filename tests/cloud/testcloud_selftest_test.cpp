// Checks that the local test cloud behaves as the other cloud tests rely on: fresh users with
// their own empty Swift account, the token grants and their error answers, the account API
// against the real Swift, the faults of the emulator and of the fault proxy, quotas and HTTPS.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>

#include "testcloud.h"

namespace {

// Gives unique_ptr the json-c way of freeing: json_object_put drops one reference, and the tree
// goes with the last one. A JsonPtr must therefore hold only a document its holder owns, not a
// member borrowed from another document.
struct JsonDeleter {
    void operator()(json_object *p) const { json_object_put(p); }
};
using JsonPtr = std::unique_ptr<json_object, JsonDeleter>;

// json_tokener_parse returns null for text that is not JSON, so a broken answer becomes an empty
// pointer. Str, Has and Int below accept that and report the member as absent, which lets tests
// pass a body straight in.
JsonPtr Parse(const std::string &s) { return JsonPtr(json_tokener_parse(s.c_str())); }

// Returns the member as text, or "" when the document is empty, the key is absent or the value is
// not a string. A test that expects "" cannot tell these cases apart.
std::string Str(const JsonPtr &p, const char *pszKey)
{
    // The value found is borrowed from the document and must not be released here. It is copied
    // into the returned string, so the result outlives a temporary document as in Str(Parse(body),
    // key).
    json_object *v = nullptr;
    if (p && json_object_object_get_ex(p.get(), pszKey, &v) && json_object_is_type(v, json_type_string))
        return json_object_get_string(v);
    return "";
}

// Tests for the key alone: json-c accepts a null result pointer, and a member whose value is JSON
// null still counts as there.
bool Has(const JsonPtr &p, const char *pszKey) { return p && json_object_object_get_ex(p.get(), pszKey, nullptr); }

// Returns -1 when the member is absent, so a reported 0 stays distinct from no answer. A value
// json-c cannot convert comes back as 0, not -1.
long long Int(const JsonPtr &p, const char *pszKey)
{
    json_object *v = nullptr;
    if (p && json_object_object_get_ex(p.get(), pszKey, &v))
        return json_object_get_int64(v);
    return -1;
}

std::string Escape(const std::string &s) { return testcloud::EscapePath(s); }

// Each test runs on its own fixture object and so on a fresh user. That is why the tests can
// compare exact counters, sizes and listings, and can revoke or expire things without disturbing
// one another.
class TestCloud : public ::testing::Test
{
protected:
    // A failed ASSERT here is fatal, so the test body is not run. A cloud that is not running
    // shows up as a failure with the start command, not as a skipped test.
    void SetUp() override
    {
        ASSERT_TRUE(testcloud::Available()) << "test cloud not running (testcloud/testcloud.sh start)";
        u = testcloud::NewUser();
        ASSERT_TRUE(u.ok());
    }
    const testcloud::Cloud &c() { return testcloud::Config(); }

    // The credential goes out as given after "Basic ", so it must already be in its encoded form.
    // An empty one stands for the configured credential, which means this helper cannot send a
    // blank one.
    testcloud::HttpResult TokenPost(const std::string &sBody, const std::string &sCredential = "")
    {
        return testcloud::Http("POST", c().emulator_url + "/oauth/token/",
                               {"Authorization: Basic " +
                                    (sCredential.empty() ? c().client_credential : sCredential),
                                "Content-Type: application/x-www-form-urlencoded"},
                               sBody);
    }
    // Each call performs a new refresh grant, so it adds to the user's counters and would meet a
    // fault set on the token path. On failure the EXPECT records it and the caller gets "" and
    // carries on.
    std::string AccessToken()
    {
        auto r = TokenPost("refresh_token=" + u.refresh_token + "&grant_type=refresh_token");
        EXPECT_EQ(r.status, 200);
        return Str(Parse(r.body), "access_token");
    }
    // The name needs its leading slash, as in "/usage", because it is appended directly to the
    // path. An empty name asks for the account itself.
    testcloud::HttpResult Account(const std::string &sName, const std::string &sToken)
    {
        return testcloud::Http("GET", c().emulator_url + "/1.0/account" + sName,
                               {"Authorization: Bearer " + sToken});
    }

    testcloud::User u;
};

TEST_F(TestCloud, NewUserHasOwnEmptyContainer)
{
    auto head = testcloud::Http("HEAD", u.storage_url + "/default", {"X-Auth-Token: " + u.swift_token});
    EXPECT_EQ(head.status, 204);
    EXPECT_EQ(head.header("X-Container-Object-Count"), "0");
    EXPECT_TRUE(testcloud::SwiftList(u).empty());

    // The name is chosen to be awkward: the listing must return it without the leading slash, with
    // its space, and with %2F still as three literal characters. Decoding once too often would
    // turn it into a path separator.
    ASSERT_TRUE(testcloud::SwiftPut(u, "/a b/c%2F.txt", "hello").ok());
    EXPECT_EQ(testcloud::SwiftList(u), std::vector<std::string>{"a b/c%2F.txt"});
    auto get = testcloud::SwiftGet(u, "a b/c%2F.txt");
    EXPECT_EQ(get.body, "hello");
    // Swift's etag for a plain object is the MD5 of its content, here that of "hello".
    EXPECT_EQ(get.header("etag"), "5d41402abc4b2a76b9719d911017c592");
    EXPECT_EQ(testcloud::SwiftDelete(u, "a b/c%2F.txt").status, 204);
    // The second delete answers 404, which shows that the first one really removed the object.
    EXPECT_EQ(testcloud::SwiftDelete(u, "a b/c%2F.txt").status, 404);

    // Another user's token is not the owner of this account.
    testcloud::User other = testcloud::NewUser();
    ASSERT_TRUE(other.ok());
    EXPECT_NE(other.account, u.account);
    auto foreign = testcloud::Http("GET", u.storage_url + "/default?format=json",
                                   {"X-Auth-Token: " + other.swift_token});
    EXPECT_EQ(foreign.status, 403);
}

TEST_F(TestCloud, AuthorisationPageRedirectsWithCodeAndState)
{
    std::string sRedirect = c().redirect_uri;
    auto r = testcloud::Http("GET",
                             c().emulator_url + "/oauth/auth/?response_type=code&client_id=" + c().client_id +
                                 "&redirect_uri=" + Escape(sRedirect) + "&state=s%2B1&login_hint=" + u.user);
    ASSERT_EQ(r.status, 302);
    std::string sLoc = r.header("Location");
    ASSERT_EQ(sLoc.compare(0, sRedirect.size() + 1, sRedirect + "?"), 0) << sLoc;
    // The state must come back still encoded. A bare + in a query would be read as a space, and
    // the client's comparison with what it sent would fail.
    EXPECT_NE(sLoc.find("state=s%2B1"), std::string::npos) << sLoc;
    size_t i = sLoc.find("code=");
    ASSERT_NE(i, std::string::npos);
    // Skips the five characters of "code=" and takes everything up to the next &. For
    // "code=abc&state=x" with i = 0, the & is at 8 and the length is 8 - 0 - 5 = 3. If the code
    // comes last, find gives npos, the length is huge and substr stops at the end of the string.
    std::string sCode = sLoc.substr(i + 5, sLoc.find('&', i) - i - 5);
    auto t = TokenPost("code=" + sCode + "&redirect_uri=" + Escape(sRedirect) + "&grant_type=authorization_code");
    EXPECT_EQ(t.status, 200);
    EXPECT_FALSE(Str(Parse(t.body), "refresh_token").empty()) << t.body;

    // An unknown client is answered directly with 400 instead of being redirected to the address
    // it supplied.
    auto bad = testcloud::Http("GET", c().emulator_url +
                                          "/oauth/auth/?client_id=nobody&redirect_uri=" + Escape(sRedirect));
    EXPECT_EQ(bad.status, 400);
}

TEST_F(TestCloud, TokenGrantsAndTheirErrors)
{
    std::string sRedirect = Escape(c().redirect_uri);
    // Code exchange: the answer is what auth.json stores; a code works once.
    auto r = TokenPost("code=" + u.code + "&redirect_uri=" + sRedirect + "&grant_type=authorization_code");
    // Fatal, because the cases below depend on this exchange: it uses up u.code and yields the
    // refresh token they need.
    ASSERT_EQ(r.status, 200);
    auto doc = Parse(r.body);
    std::string sRefresh = Str(doc, "refresh_token");
    EXPECT_FALSE(sRefresh.empty());
    EXPECT_FALSE(Str(doc, "access_token").empty());

    // An empty sCredential means the valid one. The invalid_grant cases come with status 200, so a
    // client has to look for "error" in the body and cannot rely on the status. The wrong
    // credential is paired with a valid refresh token, leaving the credential as the only possible
    // cause.
    struct Case {
        const char *pszName;
        std::string sBody;
        std::string sCredential;
        long lStatus;
        const char *pszError;
    } cases[] = {
        {"code used twice", "code=" + u.code + "&redirect_uri=" + sRedirect + "&grant_type=authorization_code", "",
         200, "invalid_grant"},
        {"unknown code", "code=nothing&redirect_uri=" + sRedirect + "&grant_type=authorization_code", "", 200,
         "invalid_grant"},
        {"unknown refresh token", "refresh_token=nothing&grant_type=refresh_token", "", 200, "invalid_grant"},
        {"wrong client credential", "refresh_token=" + sRefresh + "&grant_type=refresh_token",
         "d3Jvbmc6Y3JlZA==", 401, "invalid_client"},
        {"unsupported grant", "grant_type=password", "", 400, "unsupported_grant_type"},
    };
    for (const auto &k : cases) {
        auto a = TokenPost(k.sBody, k.sCredential);
        auto d = Parse(a.body);
        EXPECT_EQ(a.status, k.lStatus) << k.pszName;
        EXPECT_EQ(Str(d, "error"), k.pszError) << k.pszName;
        EXPECT_FALSE(Str(d, "error_description").empty()) << k.pszName;
    }

    // Refresh works for both refresh tokens until revoked; revoking one leaves the other.
    auto ok = TokenPost("refresh_token=" + sRefresh + "&grant_type=refresh_token");
    EXPECT_FALSE(Str(Parse(ok.body), "access_token").empty()) << ok.body;
    // Naming a token revokes just that one; the call further down without a name ends
    // u.refresh_token. AccessToken() has to run between the two, since it depends on the user's
    // own token still being valid.
    ASSERT_EQ(testcloud::Revoke(u, sRefresh), 0);
    auto revoked = TokenPost("refresh_token=" + sRefresh + "&grant_type=refresh_token");
    EXPECT_EQ(revoked.status, 200);
    EXPECT_EQ(Str(Parse(revoked.body), "error"), "invalid_grant");
    EXPECT_FALSE(AccessToken().empty());
    ASSERT_EQ(testcloud::Revoke(u), 0);
    EXPECT_EQ(Str(Parse(TokenPost("refresh_token=" + u.refresh_token + "&grant_type=refresh_token").body),
                  "error"),
              "invalid_grant");

    auto counters = testcloud::Counters(u);
    // The two are the successful exchange and the repeat of the same code. The request with the
    // code "nothing" is not part of this user's count.
    EXPECT_EQ(counters["grant:authorization_code"], 2);
    // Four refreshes with the right credential belong to this user: sRefresh before and after its
    // revocation, AccessToken(), and the last one with u.refresh_token. The lower bound leaves
    // open whether the request with the wrong credential is counted too.
    EXPECT_GE(counters["grant:refresh_token"], 4);
}

TEST_F(TestCloud, AccountApiAndCredentialsWorkAgainstSwift)
{
    std::string sToken = AccessToken();
    ASSERT_FALSE(sToken.empty());
    auto acct = Parse(Account("", sToken).body);
    EXPECT_EQ(Str(acct, "email"), u.email);
    EXPECT_TRUE(Has(acct, "firstname") && Has(acct, "lastname"));

    ASSERT_TRUE(testcloud::SwiftPut(u, "x.bin", std::string(1000, 'x')).ok());
    auto usage = Parse(Account("/usage", sToken).body);
    // Exact because the account was empty before this one upload of 1000 bytes.
    EXPECT_EQ(Int(usage, "used"), 1000);
    EXPECT_GT(Int(usage, "quota"), 1000);

    auto cred = Parse(Account("/credentials", sToken).body);
    ASSERT_TRUE(Has(cred, "expires"));
    EXPECT_EQ(Str(cred, "endpoint"), u.storage_url);
    auto list = testcloud::Http("GET", Str(cred, "endpoint") + "/default?format=json",
                                {"X-Auth-Token: " + Str(cred, "token")});
    EXPECT_EQ(list.status, 200);
    EXPECT_NE(list.body.find("x.bin"), std::string::npos);

    // The expiry text can be set, and the storage token can be made to expire for real.
    ASSERT_EQ(testcloud::SetCredentialsExpires(u, "2020-01-01T00:00:00-0500"), 0);
    EXPECT_EQ(Str(Parse(Account("/credentials", sToken).body), "expires"), "2020-01-01T00:00:00-0500");
    // The earlier call changed only the text in "expires". This one makes Swift itself refuse the
    // token already handed out, so cred, fetched before it, now gets 401.
    ASSERT_EQ(testcloud::ExpireSwiftToken(u), 0);
    EXPECT_EQ(testcloud::Http("GET", u.storage_url + "/default?format=json",
                              {"X-Auth-Token: " + Str(cred, "token")})
                  .status,
              401);
    // The same access token still works here: asking for credentials again yields a different
    // storage token that Swift accepts.
    auto fresh = Parse(Account("/credentials", sToken).body);
    EXPECT_NE(Str(fresh, "token"), Str(cred, "token"));
    EXPECT_EQ(testcloud::Http("GET", u.storage_url + "/default?format=json",
                              {"X-Auth-Token: " + Str(fresh, "token")})
                  .status,
              200);

    // Expired and unknown access tokens.
    ASSERT_EQ(testcloud::ExpireAccessTokens(u), 0);
    // An expired access token gets status 200 with an "error" member, while an unknown one gets
    // 401. Code that checks only the status would take the first for a valid usage answer.
    auto expired = Account("/usage", sToken);
    EXPECT_EQ(expired.status, 200);
    EXPECT_TRUE(Has(Parse(expired.body), "error"));
    EXPECT_EQ(Account("", "nothing").status, 401);
    // Expiring access tokens leaves the refresh token usable, so a new one can be fetched at once.
    EXPECT_TRUE(Has(Parse(Account("", AccessToken()).body), "email"));

    // Credentials can hand out the fault proxy, which forwards to the same account.
    ASSERT_EQ(testcloud::SetViaProxy(u, true), 0);
    // Only the endpoint handed out changes. x.bin was uploaded to Swift directly and is read back
    // through the proxy with the token from this answer.
    auto viaProxy = Parse(Account("/credentials", AccessToken()).body);
    EXPECT_EQ(Str(viaProxy, "endpoint"), u.proxy_storage_url);
    auto proxied = testcloud::Http("GET", u.proxy_storage_url + "/default/x.bin",
                                   {"X-Auth-Token: " + Str(viaProxy, "token")});
    EXPECT_EQ(proxied.status, 200);
    EXPECT_EQ(proxied.body.size(), 1000u);
}

TEST_F(TestCloud, EmulatorFaultsFireForTheirUserOnly)
{
    std::string sToken = AccessToken();
    testcloud::User other = testcloud::NewUser();
    ASSERT_TRUE(other.ok());

    testcloud::Fault f;
    f.path = "/1.0/account/usage";
    // The fault is used up by two matching requests of this user: r1 and the second usage call get
    // 500, and the third gets 200. The other user's request in between is answered normally and
    // does not consume one.
    f.count = 2;
    f.status = 500;
    f.body_set = true;
    f.body = "oops";
    ASSERT_EQ(testcloud::AddFault(u, f), 0);
    auto r1 = Account("/usage", sToken);
    EXPECT_EQ(r1.status, 500);
    EXPECT_EQ(r1.body, "oops");
    EXPECT_EQ(testcloud::Http(
                  "GET", c().emulator_url + "/1.0/account/usage",
                  {"Authorization: Bearer " +
                   Str(Parse(TokenPost("refresh_token=" + other.refresh_token + "&grant_type=refresh_token").body),
                       "access_token")})
                  .status,
              200);
    EXPECT_EQ(Account("/usage", sToken).status, 500);
    EXPECT_EQ(Account("/usage", sToken).status, 200);

    // A 2xx answer with a given body (a missing member), then a body cut short.
    testcloud::Fault g;
    g.path = "/1.0/account/usage";
    g.body_set = true;
    g.body = "{\"quota\": 100}";
    ASSERT_EQ(testcloud::AddFault(u, g), 0);
    auto r2 = Account("/usage", sToken);
    EXPECT_EQ(r2.status, 200);
    EXPECT_FALSE(Has(Parse(r2.body), "used"));
    testcloud::Fault cut;
    cut.path = "/1.0/account";
    cut.cut_after = 5;
    ASSERT_EQ(testcloud::AddFault(u, cut), 0);
    auto r3 = Account("", sToken);
    // The transfer ends before the announced body is complete, so curl reports an error. The five
    // bytes that did arrive are still in the result.
    EXPECT_NE(r3.curl_code, 0);
    EXPECT_EQ(r3.body.size(), 5u);

    // A delayed token answer, and a 2xx token answer carrying an error.
    testcloud::Fault d;
    d.path = "/oauth/token/";
    d.delay = 1.0;
    d.status = 200;
    d.body_set = true;
    d.body = "{\"error\":\"server_error\",\"error_description\":\"try later\"}";
    ASSERT_EQ(testcloud::AddFault(u, d), 0);
    auto t0 = std::chrono::steady_clock::now();
    auto r4 = TokenPost("refresh_token=" + u.refresh_token + "&grant_type=refresh_token");
    // The bound sits 100 ms below the one second delay to allow for timer tolerance.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
    EXPECT_EQ(Str(Parse(r4.body), "error"), "server_error");
    EXPECT_GE(testcloud::Counter(u, "/oauth/token/"), 2);
    // The four are r1, the two usage calls that follow it and r2, so requests answered by a fault
    // count as well. The other user's call does not.
    EXPECT_EQ(testcloud::Counter(u, "/1.0/account/usage"), 4);
    ASSERT_EQ(testcloud::ResetCounters(u), 0);
    EXPECT_EQ(testcloud::Counter(u, "/1.0/account/usage"), 0);
}

TEST_F(TestCloud, FaultProxyCutsStallsAndAnswers)
{
    // The content is then overwritten with a repeating alphabet so that a wrongly joined download
    // shows. Byte 100000 must be 'e', since 100000 % 26 = 4; identical bytes would hide a shifted
    // resume.
    std::string sData(200000, 'a');
    for (size_t i = 0; i < sData.size(); ++i)
        sData[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(testcloud::SwiftPut(u, "dir/big file.bin", sData).ok());
    std::string sUrl = u.proxy_storage_url + "/default/" + Escape("dir/big file.bin");
    std::vector<std::string> listAuth = {"X-Auth-Token: " + u.swift_token};

    testcloud::ProxyFault cut;
    // Proxy faults take the plain object name, not the escaped one in the URL. The leading slash
    // is optional: the stall fault below names the same object without it.
    cut.object = "/dir/big file.bin";
    cut.cut_after = 100000;
    ASSERT_EQ(testcloud::AddProxyFault(u, cut), 0);
    auto r1 = testcloud::Http("GET", sUrl, listAuth);
    EXPECT_EQ(r1.status, 200);
    // The status line had been sent before the cut, so the status still says 200 and only curl's
    // code shows that the download is incomplete.
    EXPECT_NE(r1.curl_code, 0);
    ASSERT_EQ(r1.body.size(), 100000u);
    testcloud::HttpOptions resume;
    // Asks for the part from byte 100000 on, hence 206 and not 200. Joined to the first 100000
    // bytes it must give the whole content.
    resume.resume_from = 100000;
    auto r2 = testcloud::Http("GET", sUrl, listAuth, "", resume);
    EXPECT_EQ(r2.status, 206);
    EXPECT_EQ(r1.body + r2.body, sData);

    testcloud::ProxyFault stall;
    stall.object = "dir/big file.bin";
    stall.stall_after = 1000;
    // The stall is far longer than the two seconds of low speed the client tolerates. Finishing
    // within 20 seconds therefore proves that the client gave up, not that the proxy resumed.
    stall.stall_seconds = 30;
    ASSERT_EQ(testcloud::AddProxyFault(u, stall), 0);
    testcloud::HttpOptions lowSpeed;
    lowSpeed.low_speed_time_s = 2;
    auto t0 = std::chrono::steady_clock::now();
    auto r3 = testcloud::Http("GET", sUrl, listAuth, "", lowSpeed);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    EXPECT_NE(r3.curl_code, 0);
    EXPECT_EQ(r3.body.size(), 1000u);

    // The second listing request fails; objects are not touched by a container fault.
    testcloud::ProxyFault listing;
    listing.container = true;
    // One matching request passes before the fault fires: the first listing gets 200, the second
    // 503 and the third 200 again. The object download between them must neither fail nor use up
    // the skip.
    listing.skip = 1;
    listing.status = 503;
    ASSERT_EQ(testcloud::AddProxyFault(u, listing), 0);
    std::string sList = u.proxy_storage_url + "/default?format=json&limit=1";
    EXPECT_EQ(testcloud::Http("GET", sList, listAuth).status, 200);
    EXPECT_EQ(testcloud::Http("GET", sUrl, listAuth).status, 200);
    EXPECT_EQ(testcloud::Http("GET", sList, listAuth).status, 503);
    EXPECT_EQ(testcloud::Http("GET", sList, listAuth).status, 200);

    testcloud::ProxyFault status;
    status.object = "";
    // With an empty object name and prefix set, the fault also catches a request for the container
    // itself. The proxy then answers with the body and content type given here in place of Swift's
    // real listing.
    status.prefix = true;
    status.method = "";
    status.status = 200;
    status.body = "[{\"name\": \"x\"}]";
    status.content_type = "application/json; charset=utf-8";
    ASSERT_EQ(testcloud::AddProxyFault(u, status), 0);
    auto doctored = testcloud::Http("GET", u.proxy_storage_url + "/default?format=json", listAuth);
    EXPECT_EQ(doctored.status, 200);
    EXPECT_EQ(doctored.body, status.body);
    EXPECT_EQ(doctored.header("content-type"), status.content_type);

    // An upload cut after part of its body never becomes an object.
    testcloud::ProxyFault up;
    up.object = "up.bin";
    up.method = "PUT";
    up.cut_after = 50000;
    // Makes cut_after count the bytes of the client's upload instead of those of the answer, so
    // 50000 of the 200000 bytes pass before the cut.
    up.direction = "request";
    ASSERT_EQ(testcloud::AddProxyFault(u, up), 0);
    auto r4 = testcloud::Http("PUT", u.proxy_storage_url + "/default/up.bin", listAuth, sData);
    EXPECT_FALSE(r4.ok());
    // Asks Swift directly, past the proxy, so the 404 tells what is really stored.
    EXPECT_EQ(testcloud::SwiftHead(u, "up.bin").status, 404);
    // The same upload succeeds once the fault is used up, so the failure before came from the
    // fault alone.
    EXPECT_EQ(testcloud::Http("PUT", u.proxy_storage_url + "/default/up.bin", listAuth, sData).status, 201);

    // The downloads are r1, r2, r3 and the one between the listings. Listings are not counted
    // under the object's name, and the direct SwiftPut and SwiftHead calls do not pass the proxy.
    EXPECT_EQ(testcloud::Counter(u, "proxy:GET dir/big file.bin"), 4);
    EXPECT_EQ(testcloud::Counter(u, "proxy:PUT up.bin"), 2);
}

TEST_F(TestCloud, QuotasAnswer413)
{
    ASSERT_EQ(testcloud::SetQuota(u, 100), 0);
    auto r = testcloud::SwiftPut(u, "too-big.bin", std::string(1000, 'q'));
    EXPECT_EQ(r.status, 413);
    auto usage = Parse(Account("/usage", AccessToken()).body);
    EXPECT_EQ(Int(usage, "quota"), 100);
    // The refused upload must leave nothing behind that counts as used space.
    EXPECT_EQ(Int(usage, "used"), 0);
    // -1 lifts the quota. It has to go before the next part, or the 413 there could still come
    // from the account quota.
    ASSERT_EQ(testcloud::SetQuota(u, -1), 0);

    // The container quota stands in for a maximum object size: usage does not show it.
    ASSERT_EQ(testcloud::SetContainerQuota(u, 500), 0);
    EXPECT_EQ(testcloud::SwiftPut(u, "too-big.bin", std::string(1000, 'q')).status, 413);
    EXPECT_GT(Int(Parse(Account("/usage", AccessToken()).body), "quota"), 1000);
    ASSERT_EQ(testcloud::SetContainerQuota(u, -1), 0);
    // The upload refused twice above now gets through, which ties both refusals to the quotas.
    EXPECT_EQ(testcloud::SwiftPut(u, "too-big.bin", std::string(1000, 'q')).status, 201);
}

TEST_F(TestCloud, HttpsNeedsTheTestCa)
{
    ASSERT_FALSE(c().emulator_https_url.empty());
    auto trusted = testcloud::Http("GET", c().emulator_https_url + "/_test/health");
    EXPECT_EQ(trusted.curl_code, 0);
    EXPECT_EQ(trusted.status, 200);
    testcloud::HttpOptions noCa;
    noCa.use_test_ca = false;
    auto untrusted = testcloud::Http("GET", c().emulator_https_url + "/_test/health", {}, "", noCa);
    EXPECT_NE(untrusted.curl_code, 0);
    // The certificate check fails during the TLS handshake, before any HTTP is exchanged, so there
    // is no status to report and it stays 0.
    EXPECT_EQ(untrusted.status, 0);
}

TEST_F(TestCloud, HomeHoldsAuthJsonAsALoginWrites)
{
    // Copied out of the block because the path is needed after the Home object is gone: its
    // destructor must have removed the directory, so the stat below has to fail.
    std::string sPath;
    {
        testcloud::Home home(&u);
        ASSERT_TRUE(home.ok());
        sPath = home.path();
        struct stat st;
        ASSERT_EQ(stat(home.auth_file().c_str(), &st), 0);
        // The mask drops the file type bits that st_mode also carries. What remains must be
        // exactly owner read and write, as the file holds the refresh token.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        ASSERT_EQ(stat(home.vapra_dir().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        JsonPtr doc(json_object_from_file(home.auth_file().c_str()));
        EXPECT_EQ(Str(doc, "refresh_token"), u.refresh_token);
    }
    struct stat st;
    EXPECT_NE(stat(sPath.c_str(), &st), 0);

    // An unreadable or malformed file gives a null document, for which Str returns "", so both
    // checks below fail cleanly without a crash.
    JsonPtr deploy(json_object_from_file(testcloud::DeployConf().c_str()));
    EXPECT_EQ(Str(deploy, "token_endpoint"), c().emulator_url + "/oauth/token/");
    EXPECT_EQ(Str(deploy, "client_credential").size(), 144u);
}

}  // namespace
