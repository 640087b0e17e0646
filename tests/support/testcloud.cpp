// Test-side client of the local test cloud: reads cloud.json, drives the emulator's /_test/
// control API and talks to Swift directly with a user's token. Tests only; never starts the
// cloud. Each call uses its own curl handle, so any thread may call; the one shared object,
// the loaded configuration, is built once under std::call_once.
#include "testcloud.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <ftw.h>
#include <json-c/json.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <mutex>

namespace testcloud {
namespace {

// These deleters let unique_ptr own the C handles, so each early return frees them. unique_ptr
// skips the deleter when it holds null, so a failed allocation needs no special case.
struct CurlDeleter {
    void operator()(CURL *p) const { curl_easy_cleanup(p); }
};
struct SlistDeleter {
    void operator()(curl_slist *p) const { curl_slist_free_all(p); }
};
// json_object_put drops one reference and frees the tree only at the last one. Wrap only objects
// whose reference belongs to the caller, such as a parsed document, never a member borrowed from
// inside it.
struct JsonDeleter {
    void operator()(json_object *p) const { json_object_put(p); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;
using JsonPtr = std::unique_ptr<json_object, JsonDeleter>;

// Gives "" alike for a null object, a missing key and a value that is not a string, so callers
// detect failure by testing a field for empty. The value found is borrowed from pObj and is copied
// into the result, so it must not be released here.
std::string JsonStr(json_object *pObj, const char *pszKey)
{
    json_object *pVal = nullptr;
    if (pObj && json_object_object_get_ex(pObj, pszKey, &pVal) && json_object_is_type(pVal, json_type_string))
        return json_object_get_string(pVal);
    return "";
}

// A variable that is set but empty counts as unset and gives the default folder.
std::string CloudDir()
{
    const char *psz = getenv("VAPRA_TESTCLOUD_DIR");
    return (psz && *psz) ? psz : "/tmp/vapra-testcloud";
}

// Written only by LoadCloud under g_once and read after that call_once has returned, which is why
// readers take no lock. Reach it through Config() or after the call_once in Perform.
Cloud g_cloud;
std::once_flag g_once;

// Runs once per process, from whichever of Config() or Perform() comes first. A failed read also
// uses up the once flag: the fields stay empty for the rest of the process, even if the cloud is
// started later.
void LoadCloud()
{
    // Done before the file is read, so curl is initialised even when cloud.json is absent and
    // Http() can still be used with a full URL.
    curl_global_init(CURL_GLOBAL_ALL);
    std::string sFile = CloudDir() + "/cloud.json";
    JsonPtr pDoc(json_object_from_file(sFile.c_str()));
    if (!pDoc) {
        fprintf(stderr, "testcloud: cannot read %s (is testcloud/testcloud.sh start done?)\n", sFile.c_str());
        return;
    }
    json_object *p = pDoc.get();
    g_cloud.dir = JsonStr(p, "dir");
    g_cloud.swift_url = JsonStr(p, "swift_url");
    g_cloud.swift_auth_url = JsonStr(p, "swift_auth_url");
    g_cloud.emulator_url = JsonStr(p, "emulator_url");
    g_cloud.emulator_https_url = JsonStr(p, "emulator_https_url");
    g_cloud.ca_file = JsonStr(p, "ca_file");
    g_cloud.fault_proxy_url = JsonStr(p, "fault_proxy_url");
    g_cloud.deploy_conf = JsonStr(p, "deploy_conf");
    g_cloud.deploy_https_conf = JsonStr(p, "deploy_https_conf");
    g_cloud.client_id = JsonStr(p, "client_id");
    g_cloud.client_credential = JsonStr(p, "client_credential");
    g_cloud.redirect_uri = JsonStr(p, "redirect_uri");
}

// libcurl hands over the body in pieces, size * nmemb bytes each and without a terminating NUL, so
// the length must be passed to append. An exception must not travel through libcurl's C frames;
// returning 0 for a non-empty piece makes the transfer fail with a write error instead.
size_t CollectBody(char *ptr, size_t size, size_t nmemb, void *pUser) noexcept
{
    try {
        static_cast<std::string *>(pUser)->append(ptr, size * nmemb);
        return size * nmemb;
    } catch (...) {
        return 0;
    }
}

// Called once per header line, line ending included. The status line empties the map, so only the
// headers of the last answer remain. The blank line that ends the headers has no colon and is
// skipped.
size_t CollectHeader(char *ptr, size_t size, size_t nmemb, void *pUser) noexcept
{
    try {
        std::string sLine(ptr, size * nmemb);
        auto *pMap = static_cast<std::map<std::string, std::string> *>(pUser);
        if (sLine.compare(0, 5, "HTTP/") == 0) {
            pMap->clear();  // a new answer (after 100 Continue or a redirect)
            return size * nmemb;
        }
        size_t i = sLine.find(':');
        if (i != std::string::npos) {
            // Names are stored in lower case because HttpResult::header() looks them up that way.
            std::string sName = sLine.substr(0, i);
            for (auto &c : sName)
                c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
            // For "ETag: abc\r\n" the colon is at 4, b is 6 and e is 8, which gives the 3
            // characters "abc". With an empty value, as in "X-A:\r\n", b is 4 and e is 3, so e < b
            // selects "".
            size_t b = sLine.find_first_not_of(" \t", i + 1);
            size_t e = sLine.find_last_not_of("\r\n");
            (*pMap)[sName] = (b == std::string::npos || e == std::string::npos || e < b)
                                 ? ""
                                 : sLine.substr(b, e - b + 1);
        }
        return size * nmemb;
    } catch (...) {
        return 0;
    }
}

// A request body held in memory, read out by libcurl.
struct ReadSource {
    const std::string *pData = nullptr;
    // Bytes already handed to libcurl; never exceeds pData->size(), so the subtraction in
    // ReadString cannot wrap.
    size_t iOff = 0;
};

// Copies the next part of the body, at most what libcurl's buffer holds. A 10-byte body read
// through a 4-byte buffer gives 4, 4, 2 and then 0, which tells libcurl that the data has ended. A
// null body ends at once.
size_t ReadString(char *buf, size_t size, size_t nmemb, void *pUser) noexcept
{
    auto *pSrc = static_cast<ReadSource *>(pUser);
    if (!pSrc->pData)
        return 0;
    size_t n = std::min(size * nmemb, pSrc->pData->size() - pSrc->iOff);
    memcpy(buf, pSrc->pData->data() + pSrc->iOff, n);
    pSrc->iOff += n;
    return n;
}

// Everything Perform needs for one transfer. pBody and pUpload are borrowed: the caller keeps the
// string or the open file alive until Perform returns. The body is used for PUT and POST only, and
// pUpload for PUT only, where it takes precedence over pBody.
struct Request {
    std::string sMethod = "GET";
    std::string sUrl;
    std::vector<std::string> listHeaders;
    const std::string *pBody = nullptr;  // sent as the request body when set
    FILE *pUpload = nullptr;             // or this file (with llUploadSize)
    long long llUploadSize = 0;
    // Limit for the whole transfer in seconds, 0 meaning none. This is the value Perform uses;
    // opt.timeout_s has an effect only because Http() copies it here.
    long lTimeoutS = 120;
    HttpOptions opt;
};

// The single path to the network for all calls here. It sets up a fresh handle from the request,
// runs it blocking and returns the result. When setup fails early, the result keeps its default
// curl_code of -1, so ok() is false without a transfer having taken place.
HttpResult Perform(const Request &r)
{
    HttpResult res;
    // Must come before curl_easy_init, since LoadCloud does curl's global initialisation, and
    // before ca_file is read below.
    std::call_once(g_once, LoadCloud);
    CurlPtr pCurl(curl_easy_init());
    if (!pCurl)
        return res;
    CURL *c = pCurl.get();
    SlistPtr pHeaders;
    for (const auto &h : r.listHeaders) {
        // On failure curl_slist_append returns null and leaves the old list intact, so pHeaders
        // still owns it and frees it on return.
        curl_slist *pNew = curl_slist_append(pHeaders.get(), h.c_str());
        if (!pNew)
            return res;
        // Appending to a non-empty list returns the same head. Without release() first, reset()
        // would free the very list that was just extended.
        pHeaders.release();
        pHeaders.reset(pNew);
    }
    // No "Expect: 100-continue" round trip for test uploads.
    curl_slist *pNew = curl_slist_append(pHeaders.get(), "Expect:");
    // A header with nothing after the colon tells libcurl to leave that header out. If the append
    // fails, the request simply goes on with the headers collected so far.
    if (pNew) {
        pHeaders.release();
        pHeaders.reset(pNew);
    }
    curl_easy_setopt(c, CURLOPT_URL, r.sUrl.c_str());
    curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);  // object names with "." or ".." as they are
    // Keeps libcurl from using signals for its timeouts, which would not be sound when several
    // threads run transfers.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, r.lTimeoutS);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, pHeaders.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, CollectBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &res.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, CollectHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &res.headers);
    // CAINFO takes the place of the default bundle for this handle, so with the option on, HTTPS
    // servers are checked against the test authority. Without a loaded ca_file the default stays
    // in force.
    if (r.opt.use_test_ca && !g_cloud.ca_file.empty())
        curl_easy_setopt(c, CURLOPT_CAINFO, g_cloud.ca_file.c_str());
    if (r.opt.low_speed_time_s > 0) {
        // The limit is in bytes per second and the time in seconds: the transfer is aborted once
        // it has stayed below 1 byte/s for that long.
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, r.opt.low_speed_time_s);
    }
    if (r.opt.resume_from > 0)
        curl_easy_setopt(c, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(r.opt.resume_from));
    // Declared outside the branches because libcurl keeps only its address and reads through it
    // during curl_easy_perform.
    ReadSource src;
    if (r.sMethod == "HEAD") {
        // NOBODY makes the request a HEAD. Setting only the method name would leave libcurl
        // waiting for a body that never comes.
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (r.sMethod == "PUT") {
        curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
        if (r.pUpload) {
            // No read function is set here, so libcurl's default one reads from the FILE* with
            // fread.
            curl_easy_setopt(c, CURLOPT_READDATA, r.pUpload);
            curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(r.llUploadSize));
        } else {
            src.pData = r.pBody;
            curl_easy_setopt(c, CURLOPT_READFUNCTION, ReadString);
            curl_easy_setopt(c, CURLOPT_READDATA, &src);
            // Announces the exact length, so even an empty body is sent with a length of 0 rather
            // than an unknown one.
            curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(r.pBody ? r.pBody->size() : 0));
        }
    } else if (r.sMethod == "POST") {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        // libcurl does not copy POSTFIELDS, so the string must live until the transfer ends. The
        // explicit size on the next line lets a body contain NUL bytes, where strlen would stop
        // early.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.pBody ? r.pBody->c_str() : "");
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.pBody ? r.pBody->size() : 0));
    } else if (r.sMethod != "GET") {
        // Replaces only the method word of what is otherwise a GET, for example DELETE; pBody is
        // not sent on this path.
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.sMethod.c_str());
    }
    res.curl_code = curl_easy_perform(c);
    // Asked for even after a failed transfer: an answer cut off in its body still has its status,
    // while status stays 0 if no answer came.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &res.status);
    return res;
}

// Returns the JSON string literal with its surrounding quotes, so callers paste it straight after
// a colon: a"b becomes "a\"b". The serialised text belongs to the json object and is copied into
// the result before that object is freed.
std::string Quote(const std::string &s)
{
    JsonPtr p(json_object_new_string_len(s.data(), static_cast<int>(s.size())));
    return p ? json_object_to_json_string_ext(p.get(), JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE)
             : "\"\"";
}

// Reduces a control call to 0 or -1 and prints the details of a failure, as the callers pass on
// nothing but that number.
int Post(const std::string &sPath, const std::string &sJson)
{
    HttpResult r = ControlPost(sPath, sJson);
    if (!r.ok()) {
        fprintf(stderr, "testcloud: /_test/%s failed: curl %d status %ld %s\n", sPath.c_str(), r.curl_code,
                r.status, r.body.c_str());
        return -1;
    }
    return 0;
}

// Yields a bare "user":"..." member without braces; each caller adds the braces and any further
// members. It ties a fault or a setting to one user.
std::string UserField(const User &u) { return "\"user\":" + Quote(u.user); }

// Drops one leading slash only: "/a/b" gives "a/b", while "//a" gives "/a", which is a different
// object in Swift.
std::string ObjectName(const std::string &s) { return (!s.empty() && s[0] == '/') ? s.substr(1) : s; }

// The slash is dropped before escaping, so "/docs/a b.txt" ends in "/default/docs/a%20b.txt". It
// builds on storage_url, which goes to Swift directly, so proxy faults do not touch these
// requests.
std::string ObjectUrl(const User &u, const std::string &sObject)
{
    return u.storage_url + "/default/" + EscapePath(ObjectName(sObject));
}

// nftw callback for ~Home. A non-zero return would stop the walk, so it returns 0 even when an
// entry could not be removed.
int RemoveEntry(const char *pszPath, const struct stat *, int, struct FTW *)
{
    remove(pszPath);  // best effort: keep going
    return 0;
}

}  // namespace

std::string HttpResult::header(const std::string &sName) const
{
    std::string s = sName;
    for (auto &c : s)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    auto it = headers.find(s);
    return it == headers.end() ? "" : it->second;
}

const Cloud &Config()
{
    std::call_once(g_once, LoadCloud);
    return g_cloud;
}

// An empty emulator_url means no configuration was loaded, so the answer is no without a request.
// Otherwise the health check gets 10 seconds instead of the usual 120, to keep a hanging emulator
// from blocking the caller for long.
bool Available()
{
    const Cloud &c = Config();
    if (c.emulator_url.empty())
        return false;
    Request r;
    r.sUrl = c.emulator_url + "/_test/health";
    r.lTimeoutS = 10;
    return Perform(r).ok();
}

// sBody is passed by address, which works because Perform blocks until the transfer is over. It is
// always set, but Perform ignores it for methods other than PUT and POST.
HttpResult Http(const std::string &sMethod, const std::string &sUrl, const std::vector<std::string> &listHeaders,
                const std::string &sBody, const HttpOptions &opt)
{
    Request r;
    r.sMethod = sMethod;
    r.sUrl = sUrl;
    r.listHeaders = listHeaders;
    r.pBody = &sBody;
    r.opt = opt;
    r.lTimeoutS = opt.timeout_s;
    return Perform(r);
}

HttpResult ControlPost(const std::string &sPath, const std::string &sJson)
{
    Request r;
    r.sMethod = "POST";
    r.sUrl = Config().emulator_url + "/_test/" + sPath;
    r.listHeaders.push_back("Content-Type: application/json");
    r.pBody = &sJson;
    return Perform(r);
}

HttpResult ControlGet(const std::string &sPathAndQuery)
{
    Request r;
    r.sUrl = Config().emulator_url + "/_test/" + sPathAndQuery;
    return Perform(r);
}

// An answer that is not 2xx or does not parse leaves every field empty. Fields missing from a
// valid answer become "" one by one, and ok() looks only at the user field.
User NewUser(bool bViaProxy)
{
    User u;
    HttpResult r = ControlPost("user", bViaProxy ? "{\"via_proxy\":true}" : "{}");
    JsonPtr pDoc(r.ok() ? json_tokener_parse(r.body.c_str()) : nullptr);
    if (!pDoc) {
        fprintf(stderr, "testcloud: new user failed: curl %d status %ld %s\n", r.curl_code, r.status,
                r.body.c_str());
        return u;
    }
    json_object *p = pDoc.get();
    u.user = JsonStr(p, "user");
    u.email = JsonStr(p, "email");
    u.code = JsonStr(p, "code");
    u.refresh_token = JsonStr(p, "refresh_token");
    u.auth_json = JsonStr(p, "auth_json");
    u.storage_url = JsonStr(p, "storage_url");
    u.proxy_storage_url = JsonStr(p, "proxy_storage_url");
    u.swift_token = JsonStr(p, "swift_token");
    u.account = JsonStr(p, "account");
    return u;
}

int AddFault(const User &u, const Fault &f)
{
    std::string s = "{" + UserField(u) + ",\"path\":" + Quote(f.path) + ",\"method\":" + Quote(f.method) +
                    ",\"count\":" + std::to_string(f.count) + ",\"skip\":" + std::to_string(f.skip) +
                    ",\"status\":" + std::to_string(f.status) + ",\"delay\":" + std::to_string(f.delay) +
                    ",\"cut_after\":" + std::to_string(f.cut_after) +
                    ",\"content_type\":" + Quote(f.content_type) + (f.global ? ",\"global\":true" : "");
    // Sent only when body_set is true, so replacing the answer with an empty body differs from
    // leaving the body alone.
    if (f.body_set)
        s += ",\"body\":" + Quote(f.body);
    s += "}";
    return Post("fault", s);
}

// The flags prefix and container and the query filter are sent only when set; the other members
// always go out, with the defaults from ProxyFault.
int AddProxyFault(const User &u, const ProxyFault &f)
{
    std::string s = "{" + UserField(u) + ",\"object\":" + Quote(f.object) + (f.prefix ? ",\"prefix\":true" : "") +
                    (f.container ? ",\"container\":true" : "") + ",\"skip\":" + std::to_string(f.skip) +
                    ",\"method\":" + Quote(f.method) + ",\"count\":" + std::to_string(f.count) +
                    ",\"status\":" + std::to_string(f.status) + ",\"body\":" + Quote(f.body) +
                    ",\"content_type\":" + Quote(f.content_type) +
                    ",\"cut_after\":" + std::to_string(f.cut_after) +
                    ",\"stall_after\":" + std::to_string(f.stall_after) +
                    ",\"stall_seconds\":" + std::to_string(f.stall_seconds) +
                    ",\"direction\":" + Quote(f.direction) + ",\"hold\":" + Quote(f.hold) +
                    ",\"hold_after\":" + std::to_string(f.hold_after) +
                    (f.query.empty() ? "" : ",\"query\":" + Quote(f.query)) + "}";
    return Post("proxy_fault", s);
}

int ReleaseProxyGate(const User &u, const std::string &sGate)
{
    return Post("proxy_release", "{" + UserField(u) + ",\"gate\":" + Quote(sGate) + "}");
}

// The proxy's gate count is read as an ordinary counter, so gate "g1" is looked up as "hold:g1". A
// test can poll this until a transfer has arrived and then call ReleaseProxyGate.
long long Held(const User &u, const std::string &sGate) { return Counter(u, "hold:" + sGate); }

int Revoke(const User &u, const std::string &sRefreshToken)
{
    return Post("revoke", "{" + UserField(u) + ",\"refresh_token\":" + Quote(sRefreshToken) + "}");
}

int ExpireAccessTokens(const User &u) { return Post("expire", "{" + UserField(u) + ",\"what\":\"access\"}"); }

int ExpireSwiftToken(const User &u) { return Post("expire", "{" + UserField(u) + ",\"what\":\"swift\"}"); }

int SetCredentialsExpires(const User &u, const std::string &sExpires)
{
    // The empty string is sent as a bare JSON null, not as a quoted "", to ask for the real expiry
    // again.
    return Post("credentials",
                "{" + UserField(u) + ",\"expires\":" + (sExpires.empty() ? "null" : Quote(sExpires)) + "}");
}

int SetViaProxy(const User &u, bool bViaProxy)
{
    return Post("credentials", "{" + UserField(u) + ",\"via_proxy\":" + (bViaProxy ? "true" : "false") + "}");
}

int SetQuota(const User &u, long long llBytes)
{
    return Post("quota", "{" + UserField(u) + ",\"bytes\":" + std::to_string(llBytes) + "}");
}

int SetContainerQuota(const User &u, long long llBytes)
{
    return Post("quota", "{" + UserField(u) + ",\"container_bytes\":" + std::to_string(llBytes) + "}");
}

// An empty map stands for a user without counters as well as for a failed request or an unusable
// answer.
std::map<std::string, long long> Counters(const User &u)
{
    std::map<std::string, long long> m;
    // The id goes into a query string, so characters such as & must be escaped. curl allocates the
    // result, hence curl_free once the URL has been built.
    char *pszUser = curl_escape(u.user.c_str(), static_cast<int>(u.user.size()));
    if (!pszUser)
        return m;
    HttpResult r = ControlGet(std::string("counters?user=") + pszUser);
    curl_free(pszUser);
    JsonPtr pDoc(r.ok() ? json_tokener_parse(r.body.c_str()) : nullptr);
    if (!pDoc || !json_object_is_type(pDoc.get(), json_type_object))
        return m;
    json_object_object_foreach(pDoc.get(), key, val) { m[key] = json_object_get_int64(val); }
    return m;
}

// Fetches all the user's counters on each call and picks one. A failed request also gives 0,
// because Counters() then returns an empty map.
long long Counter(const User &u, const std::string &sKey)
{
    auto m = Counters(u);
    auto it = m.find(sKey);
    return it == m.end() ? 0 : it->second;
}

// Uses the same "counters" path as Counters(); here it is a POST, there a GET.
int ResetCounters(const User &u) { return Post("counters", "{" + UserField(u) + "}"); }

int ResetFaults(const User &u) { return Post("reset", "{" + UserField(u) + "}"); }

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes: C3 A9 gives
// "%C3%A9". The slash stays as it is, to keep folder separators in object URLs.
std::string EscapePath(const std::string &sName)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string s;
    // The unsigned type matters: a negative char would be invalid for isalnum and would give a
    // wrong index into kHex. For a space, 0x20, the high half is 2 and the low half 0, so "%20".
    for (unsigned char c : sName) {
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            s += static_cast<char>(c);
        } else {
            s += '%';
            s += kHex[c >> 4];
            s += kHex[c & 15];
        }
    }
    return s;
}

HttpResult SwiftPut(const User &u, const std::string &sObject, const std::string &sData,
                    const std::string &sContentType)
{
    Request r;
    r.sMethod = "PUT";
    r.sUrl = ObjectUrl(u, sObject);
    r.listHeaders.push_back("X-Auth-Token: " + u.swift_token);
    if (!sContentType.empty())
        r.listHeaders.push_back("Content-Type: " + sContentType);
    r.pBody = &sData;
    return Perform(r);
}

// A file that cannot be opened or examined gives the default result, curl_code -1 and status 0,
// without any request.
HttpResult SwiftPutFile(const User &u, const std::string &sObject, const std::string &sFile)
{
    HttpResult res;
    FILE *pFile = fopen(sFile.c_str(), "rb");
    if (!pFile)
        return res;
    // Closes the file on every return, and only after Perform has finished reading from it.
    std::unique_ptr<FILE, int (*)(FILE *)> apFile(pFile, fclose);
    struct stat st;
    if (fstat(fileno(pFile), &st) != 0)
        return res;
    Request r;
    r.sMethod = "PUT";
    r.sUrl = ObjectUrl(u, sObject);
    r.listHeaders.push_back("X-Auth-Token: " + u.swift_token);
    r.pUpload = pFile;
    // The size announced to Swift is taken once, before the transfer, so the file should not
    // change while it is being sent.
    r.llUploadSize = st.st_size;
    r.lTimeoutS = 3600;
    return Perform(r);
}

HttpResult SwiftMkdir(const User &u, const std::string &sObject)
{
    // The folder is a zero-byte object marked by its content type.
    return SwiftPut(u, sObject, "", "application/directory");
}

static HttpResult SwiftSimple(const char *pszMethod, const User &u, const std::string &sObject)
{
    Request r;
    r.sMethod = pszMethod;
    r.sUrl = ObjectUrl(u, sObject);
    r.listHeaders.push_back("X-Auth-Token: " + u.swift_token);
    r.lTimeoutS = 3600;
    return Perform(r);
}

HttpResult SwiftGet(const User &u, const std::string &sObject) { return SwiftSimple("GET", u, sObject); }
HttpResult SwiftHead(const User &u, const std::string &sObject) { return SwiftSimple("HEAD", u, sObject); }
HttpResult SwiftDelete(const User &u, const std::string &sObject) { return SwiftSimple("DELETE", u, sObject); }

// Pages of 10000 names (Swift's maximum) until an empty page.
static bool ListPages(const User &u, const std::string &sPrefix, std::vector<JsonPtr> &listPages)
{
    std::string sMarker;
    // With 10001 names there are three requests: 10000 names, 1 name, then the empty page. The
    // bound keeps the loop finite if an empty page never comes.
    for (int iPage = 0; iPage < 100000; ++iPage) {
        Request r;
        r.sUrl = u.storage_url + "/default?format=json&limit=10000";
        if (!sPrefix.empty())
            r.sUrl += "&prefix=" + EscapePath(sPrefix);
        if (!sMarker.empty())
            r.sUrl += "&marker=" + EscapePath(sMarker);
        r.listHeaders.push_back("X-Auth-Token: " + u.swift_token);
        HttpResult res = Perform(r);
        if (!res.ok())
            return false;
        JsonPtr pPage(json_tokener_parse(res.body.c_str()));
        if (!pPage || !json_object_is_type(pPage.get(), json_type_array))
            return false;
        size_t n = json_object_array_length(pPage.get());
        if (n == 0)
            return true;
        // Swift lists the names that sort after the marker, so the last name of this page starts
        // the next. It must be read before the page is moved into the vector.
        sMarker = JsonStr(json_object_array_get_idx(pPage.get(), n - 1), "name");
        listPages.push_back(std::move(pPage));
    }
    return false;
}

// The prefix loses one leading slash like an object name, so "/" lists the whole container. A
// failure on any page gives an empty list, never a partial one.
std::vector<std::string> SwiftList(const User &u, const std::string &sPrefix)
{
    std::vector<std::string> listNames;
    std::vector<JsonPtr> listPages;
    if (!ListPages(u, ObjectName(sPrefix), listPages))
        return listNames;
    for (const auto &p : listPages) {
        size_t n = json_object_array_length(p.get());
        for (size_t i = 0; i < n; ++i)
            listNames.push_back(JsonStr(json_object_array_get_idx(p.get(), i), "name"));
    }
    return listNames;
}

std::string SwiftListJson(const User &u, const std::string &sPrefix)
{
    std::vector<JsonPtr> listPages;
    if (!ListPages(u, ObjectName(sPrefix), listPages))
        return "";
    JsonPtr pAll(json_object_new_array());
    if (!pAll)
        return "";
    for (const auto &p : listPages) {
        size_t n = json_object_array_length(p.get());
        // The array takes over the reference it is given, while the page keeps its own.
        // json_object_get adds the second reference; without it the element would be released
        // twice.
        for (size_t i = 0; i < n; ++i)
            json_object_array_add(pAll.get(), json_object_get(json_object_array_get_idx(p.get(), i)));
    }
    return json_object_to_json_string_ext(pAll.get(), JSON_C_TO_STRING_PLAIN);
}

// Writes a temporary file and renames it over auth.json, so a reader finds either the old content
// or the complete new one. An existing .vapra folder is accepted and its mode left alone.
int WriteAuthJson(const std::string &sHome, const User &u, int iUid, int iGid)
{
    std::string sDir = sHome + "/.vapra";
    if (mkdir(sDir.c_str(), 0700) != 0 && errno != EEXIST)
        return -errno;
    std::string sFile = sDir + "/auth.json";
    std::string sTmp = sFile + ".tmp";
    int fd = open(sTmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return -errno;
    const std::string &s = u.auth_json;
    size_t iOff = 0;
    while (iOff < s.size()) {
        // write may take fewer bytes than offered, so the loop goes on from iOff; an interrupted
        // call is simply repeated.
        ssize_t n = write(fd, s.data() + iOff, s.size() - iOff);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // errno is saved first because close and unlink may change it.
            int e = errno;
            close(fd);
            unlink(sTmp.c_str());
            return -e;
        }
        iOff += static_cast<size_t>(n);
    }
    // close can report a write error that came late, so the rename happens only after it succeeds.
    // The descriptor is not closed again on this error path.
    if (close(fd) != 0 || rename(sTmp.c_str(), sFile.c_str()) != 0) {
        int e = errno;
        unlink(sTmp.c_str());
        return -e;
    }
    // A negative id reaches chown as -1, which leaves that owner or group unchanged, so one of the
    // two can be set alone.
    if (iUid >= 0 || iGid >= 0) {
        if (chown(sDir.c_str(), iUid, iGid) != 0 || chown(sFile.c_str(), iUid, iGid) != 0)
            return -errno;
    }
    return 0;
}

// ok() tells only that the folder was created. A failed chown or auth.json write is printed to
// stderr and the home stays usable as a path.
Home::Home(const User *pUser, int iUid, int iGid)
{
    const char *pszTmp = getenv("TMPDIR");
    std::string sTemplate = std::string((pszTmp && *pszTmp) ? pszTmp : "/tmp") + "/vapra-home-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, NUL-terminated buffer.
    std::vector<char> buf(sTemplate.begin(), sTemplate.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        return;
    // Set only after mkdtemp succeeded; an empty sPath is what makes ok() false and the destructor
    // do nothing.
    sPath = buf.data();
    if (iUid >= 0 || iGid >= 0) {
        if (chown(sPath.c_str(), iUid, iGid) != 0)
            fprintf(stderr, "testcloud: chown %s failed\n", sPath.c_str());
    }
    if (pUser && WriteAuthJson(sPath, *pUser, iUid, iGid) != 0) {
        fprintf(stderr, "testcloud: writing auth.json under %s failed\n", sPath.c_str());
    }
}

Home::~Home()
{
    if (!sPath.empty())
        nftw(sPath.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string DeployConf(bool bHttps) { return bHttps ? Config().deploy_https_conf : Config().deploy_conf; }

void UseDeployConf(bool bHttps) { setenv("VAPRA_DEPLOY_CONF", DeployConf(bHttps).c_str(), 1); }

}  // namespace testcloud
