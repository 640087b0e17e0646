// Test-side client of the local test cloud (testcloud/testcloud.sh): a real Swift on
// 127.0.0.1 plus our emulator of the OAuth server and account API, and a fault proxy in
// front of Swift. Everything here is for tests only; it reads the cloud's description from
// $VAPRA_TESTCLOUD_DIR/cloud.json (default /tmp/vapra-testcloud) and never starts the cloud.
// Every test should take its own user (NewUser) so that tests can run in parallel.
// All calls are blocking, thread-safe (one curl handle per call) and never throw.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace testcloud {

// What cloud.json says about the running cloud.
struct Cloud {
    std::string dir;                 // the state folder
    std::string swift_url;           // http://127.0.0.1:18080
    std::string swift_auth_url;      // <swift_url>/auth/v1.0
    std::string emulator_url;        // http://127.0.0.1:18090
    std::string emulator_https_url;  // https://127.0.0.1:18443 (certificate from ca_file)
    std::string ca_file;             // PEM of the test certificate authority
    std::string fault_proxy_url;     // http://127.0.0.1:18095, forwards to swift_url
    std::string deploy_conf;         // deployment settings pointing at emulator_url
    std::string deploy_https_conf;   // the same over HTTPS with "ca_bundle" = ca_file
    std::string client_id;
    std::string client_credential;  // Base64 of "id:secret", as the token endpoint expects
    std::string redirect_uri;
};

// True when cloud.json is readable and the emulator answers its health check.
bool Available();
// The loaded cloud.json (empty strings when unavailable).
const Cloud &Config();

// One cloud user bound to its own fresh Swift account with an empty container `default`.
struct User {
    std::string user;  // emulator user id (also used to scope faults and counters)
    std::string email;
    std::string code;               // an unused authorisation code (for code-exchange tests)
    std::string refresh_token;      // a valid refresh token issued for this user
    std::string auth_json;          // the token endpoint's answer that issued refresh_token (auth.json)
    std::string storage_url;        // direct Swift storage URL (…/v1/AUTH_…)
    std::string proxy_storage_url;  // the same account through the fault proxy
    std::string swift_token;        // a valid Swift token for the account
    std::string account;            // AUTH_… account name
    bool ok() const { return !user.empty(); }
};
// Creates a user. bViaProxy: the credentials answer hands out the fault-proxy URL.
// Returns a User with ok() false on failure (the reason is printed to stderr).
User NewUser(bool bViaProxy = false);

struct HttpResult {
    int curl_code = -1;  // CURLcode of the transfer (0 = transfer done)
    long status = 0;     // HTTP status, 0 when no answer
    std::string body;
    std::map<std::string, std::string> headers;  // names in lower case, last value wins
    bool ok() const { return curl_code == 0 && status >= 200 && status < 300; }
    std::string header(const std::string &sName) const;  // "" when absent (name any case)
};

// Any HTTP request (for tests of the emulator itself). Redirects are not followed.
struct HttpOptions {
    bool use_test_ca = true;    // trust the test CA (false: only the system's default bundle)
    long timeout_s = 120;       // total time limit, 0 = none
    long low_speed_time_s = 0;  // abort when under 1 byte/s for this long, 0 = off
    long long resume_from = 0;  // sends Range: bytes=N-
};
HttpResult Http(const std::string &sMethod, const std::string &sUrl,
                const std::vector<std::string> &listHeaders = {}, const std::string &sBody = "",
                const HttpOptions &opt = HttpOptions());

// Raw control API: POST <emulator>/_test/<pszPath> with a JSON body / GET with a query.
HttpResult ControlPost(const std::string &sPath, const std::string &sJson);
HttpResult ControlGet(const std::string &sPathAndQuery);

// Emulator fault: the next `count` requests of `user` to `path` (e.g. "/oauth/token/",
// "/1.0/account/usage") get the given answer. status 0 = normal answer; body_set = replace the
// body by `body` (JSON text or anything); delay = seconds to wait before answering;
// cut_after >= 0 = announce the whole body but send only that many bytes and close.
struct Fault {
    std::string path;
    std::string method;  // "" = any
    int count = 1;
    int skip = 0;  // matching requests answered normally before the fault fires
    int status = 0;
    bool body_set = false;
    std::string body;
    std::string content_type;  // "" = application/json
    double delay = 0;
    long long cut_after = -1;
    bool global = false;  // match every user's requests (and requests of no user)
};
int AddFault(const User &u, const Fault &f);  // 0 or -1

// Fault-proxy fault for requests of `user` to `object` in container `default` (a leading "/"
// is dropped; "" with prefix=true matches the whole account; container=true matches listings
// and other requests to the container itself). Only requests sent through
// proxy_storage_url are seen. cut_after: close after that many body bytes; stall_after:
// stop forwarding after that many body bytes for stall_seconds, then close. direction
// "response" (download) or "request" (upload body).
struct ProxyFault {
    std::string object;
    bool prefix = false;
    bool container = false;      // match requests to the container itself (listing pages)
    std::string method = "GET";  // "" = any
    int count = 1;
    int skip = 0;              // matching requests forwarded untouched before the fault fires
    int status = 0;            // answer this status instead of forwarding (0 = forward)
    std::string body;          // with status: the answer's body (e.g. a doctored listing)
    std::string content_type;  // with status: "" = text/plain
    long long cut_after = -1;
    long long stall_after = -1;
    double stall_seconds = 0;
    std::string direction = "response";
    // A gate name: the transfer pauses after hold_after body bytes in `direction` (-1: before
    // the request reaches Swift, or before the answer reaches the client) until ReleaseProxyGate.
    std::string hold;
    long long hold_after = -1;
    // Only requests whose decoded query contains this ("prefix=a.txt&": the lookup of one path);
    // "" = any.
    std::string query;
};
int AddProxyFault(const User &u, const ProxyFault &f);  // 0 or -1
// Lets the transfers held at the gate go on; later ones pass it at once. 0 or -1.
int ReleaseProxyGate(const User &u, const std::string &sGate);
// How many transfers have reached the gate ("hold:<gate>").
long long Held(const User &u, const std::string &sGate);

int Revoke(const User &u, const std::string &sRefreshToken = "");  // "" = all of the user's
int ExpireAccessTokens(const User &u);  // account API then answers with an `error` member
int ExpireSwiftToken(const User &u);    // Swift answers 401; credentials then give a new one
// Text of `expires` in the credentials answer; "" = back to the real expiry.
int SetCredentialsExpires(const User &u, const std::string &sExpires);
int SetViaProxy(const User &u, bool bViaProxy);
// Account quota in bytes (reported by /1.0/account/usage and enforced by Swift: 413);
// negative removes it.
int SetQuota(const User &u, long long llBytes);
// Quota of container `default` (Swift answers 413 "Upload exceeds quota." above it, while
// the usage answer does not show it): stands in for a maximum object size. Negative removes.
int SetContainerQuota(const User &u, long long llBytes);
// Request counters of this user: keys are request paths ("/oauth/token/", "/1.0/account",
// "/1.0/account/usage", "/1.0/account/credentials"), "grant:refresh_token",
// "grant:authorization_code", and "proxy:<METHOD> <object>" for the fault proxy.
std::map<std::string, long long> Counters(const User &u);
long long Counter(const User &u, const std::string &sKey);  // 0 when absent
int ResetCounters(const User &u);
int ResetFaults(const User &u);  // emulator and proxy faults of this user

// Direct Swift requests with the user's token (never through the fault proxy).
// Object names as stored in the container; a single leading "/" is dropped.
std::string EscapePath(const std::string &sName);  // percent-encodes all but "/" and unreserved
HttpResult SwiftPut(const User &u, const std::string &sObject, const std::string &sData,
                    const std::string &sContentType = "");
HttpResult SwiftPutFile(const User &u, const std::string &sObject, const std::string &sFile);
HttpResult SwiftMkdir(const User &u, const std::string &sObject);  // application/directory
HttpResult SwiftGet(const User &u, const std::string &sObject);
HttpResult SwiftHead(const User &u, const std::string &sObject);
HttpResult SwiftDelete(const User &u, const std::string &sObject);
// Every object name in `default` (all pages), optionally under a prefix. Empty on failure.
std::vector<std::string> SwiftList(const User &u, const std::string &sPrefix = "");
// The whole listing as raw JSON pages joined into one array text ("" on failure).
std::string SwiftListJson(const User &u, const std::string &sPrefix = "");

// A temporary HOME for one test: <tmp>/vapra-home-XXXXXX, removed by the destructor.
// With a user, writes .vapra/auth.json (mode 0600, folder 0700) exactly as a login would;
// uid/gid >= 0 give the folder and file to that owner.
class Home
{
public:
    explicit Home(const User *pUser = nullptr, int iUid = -1, int iGid = -1);
    ~Home();
    Home(const Home &) = delete;
    Home &operator=(const Home &) = delete;
    bool ok() const { return !sPath.empty(); }
    const std::string &path() const { return sPath; }
    std::string vapra_dir() const { return sPath + "/.vapra"; }
    std::string auth_file() const { return sPath + "/.vapra/auth.json"; }

private:
    std::string sPath;
};
// Writes <home>/.vapra/auth.json for the user (creating .vapra/). 0 or -errno.
int WriteAuthJson(const std::string &sHome, const User &u, int iUid = -1, int iGid = -1);

// Path of the deployment settings pointing at the emulator (set VAPRA_DEPLOY_CONF to it).
std::string DeployConf(bool bHttps = false);
// setenv("VAPRA_DEPLOY_CONF", DeployConf(bHttps)); the caller re-reads (Deploy_Reload()).
void UseDeployConf(bool bHttps = false);

}  // namespace testcloud
