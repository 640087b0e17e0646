// Transport pieces that need no cloud: the path encoding rule, the expiry texts of storage
// credentials, the staleness window, the transfer callbacks on local files, the no-progress
// abort, redaction of logged answers and the atomic token-file writer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fs_util.h"
#include "live_api_int.h"
#include "vapra_api_int.h"
#include "vapra_errors.h"

namespace {

TEST(UrlEscape, EncodesEverythingButUnreservedBytes)
{
    struct {
        const char *pszSource;
        const char *pszEscaped;  // Url_Escape
        const char *pszPath;     // the storage path rule
    } cases[] = {
        {"/a b/c%2F.txt", "%2Fa%20b%2Fc%252F.txt", "/a%20b/c%252F.txt"},
        {"/Az09-._~", "%2FAz09-._~", "/Az09-._~"},
        {"/q?x#y&z=1+2", "%2Fq%3Fx%23y%26z%3D1%2B2", "/q%3Fx%23y%26z%3D1%2B2"},
        {"/\xC3\xA9t\xC3\xA9", "%2F%C3%A9t%C3%A9", "/%C3%A9t%C3%A9"},
        {"", "", ""},
        {"/", "%2F", "/"},
    };
    for (const auto &c : cases) {
        char sz[4096];
        EXPECT_EQ(Url_Escape(sz, c.pszSource, sizeof(sz)), 0) << c.pszSource;
        EXPECT_STREQ(sz, c.pszEscaped);
        EXPECT_EQ(Url_EscapePath(sz, c.pszSource, sizeof(sz)), 0) << c.pszSource;
        EXPECT_STREQ(sz, c.pszPath);
    }
}

TEST(UrlEscape, CutResultAndBadArguments)
{
    char sz[8];
    EXPECT_EQ(Url_Escape(sz, "abcdefghij", sizeof(sz)), kErrOverflow);
    EXPECT_STREQ(sz, "abcdefg");  // cut, still terminated
    EXPECT_EQ(Url_Escape(sz, "abcde f", sizeof(sz)), kErrOverflow);
    EXPECT_STREQ(sz, "abcde");                            // never half an escape
    EXPECT_EQ(Url_Escape(sz, "abcdefg", sizeof(sz)), 0);  // exactly fits
    EXPECT_EQ(Url_Escape(sz, nullptr, sizeof(sz)), kErrInvalid);
    EXPECT_EQ(Url_Escape(nullptr, "a", 8), kErrInvalid);
    EXPECT_EQ(Url_Escape(sz, "a", 0), kErrInvalid);
    // A long path fills the 4096-byte buffer and is reported as cut.
    std::string strLong(3000, ' ');
    std::vector<char> v(4096);
    EXPECT_EQ(Url_EscapePath(v.data(), strLong.c_str(), (int)v.size()), kErrOverflow);
    EXPECT_EQ(strlen(v.data()), 4095u);
}

TEST(Expires, ZoneIsAppliedAsAbsoluteTime)
{
    const time_t t0 = 1767225600;  // 2026-01-01T00:00:00Z
    struct {
        const char *psz;
        time_t tExpected;
    } ok[] = {
        {"2026-01-01T00:00:00Z", t0},      {"2026-01-01T02:00:00+02:00", t0},   {"2025-12-31T19:00:00-0500", t0},
        {"2026-01-01T05:30:00+05:30", t0}, {"2026-01-01T00:00:00.123456Z", t0}, {"2026-01-01T01:00:00+01", t0},
        {"2026-01-01T00:00:00", t0},  // no zone: UTC
        {"2026-01-01T00:00:00z", t0},
    };
    for (const auto &c : ok) {
        time_t t = 0;
        EXPECT_EQ(Vapra_ParseExpires(c.psz, &t), 0) << c.psz;
        EXPECT_EQ(t, c.tExpected) << c.psz;
    }
    const char *bad[] = {"",
                         "tomorrow",
                         "2026-01-01",
                         "2026-13-01T00:00:00Z",
                         "2026-01-01T00:00:00+2",
                         "2026-01-01T00:00:00Zjunk",
                         "2026-01-01T25:00:00Z"};
    for (const char *psz : bad) {
        time_t t = 0;
        EXPECT_EQ(Vapra_ParseExpires(psz, &t), kErrInvalid) << psz;
    }
    time_t t = 0;
    EXPECT_EQ(Vapra_ParseExpires(nullptr, &t), kErrInvalid);
}

TEST(Expires, StaleFromTwoHoursBefore)
{
    const time_t t0 = 1767225600;  // 2026-01-01T00:00:00Z
    EXPECT_FALSE(LiveAPIInt::CredentialsStale("2026-01-01T00:00:00Z", t0 - 7200));
    EXPECT_TRUE(LiveAPIInt::CredentialsStale("2026-01-01T00:00:00Z", t0 - 7199));
    // The same instant written in other zones gives the same answer, whatever the NAS's zone.
    EXPECT_FALSE(LiveAPIInt::CredentialsStale("2026-01-01T09:00:00+09:00", t0 - 7200));
    EXPECT_TRUE(LiveAPIInt::CredentialsStale("2025-12-31T19:00:00-0500", t0 - 7199));
    EXPECT_TRUE(LiveAPIInt::CredentialsStale("garbage", t0));
}

// A temporary file that is removed at the end of the test.
struct TempFile {
    std::string path;
    TempFile()
    {
        char sz[] = "/tmp/vapra-transport-XXXXXX";
        int fd = mkstemp(sz);
        close(fd);
        path = sz;
    }
    ~TempFile() { unlink(path.c_str()); }
};

TEST(TransferCallbacks, UnlimitedPassThroughAndLocalErrors)
{
    LiveAPI::SetDownloadBandwidth(0);
    LiveAPI::SetUploadBandwidth(0);
    TempFile tf;
    char data[10000];
    for (size_t i = 0; i < sizeof(data); ++i)
        data[i] = (char)i;

    FILE *pf = fopen(tf.path.c_str(), "wb");
    ASSERT_TRUE(pf);
    EXPECT_EQ(LiveAPI::Download_write_callback(data, 1, sizeof(data), pf), sizeof(data));
    fclose(pf);

    // Reading back through the upload callback, then end of file.
    pf = fopen(tf.path.c_str(), "rb");
    char back[20000];
    EXPECT_EQ(LiveAPI::Upload_read_callback(back, 1, sizeof(back), pf), sizeof(data));
    EXPECT_EQ(memcmp(back, data, sizeof(data)), 0);
    EXPECT_EQ(LiveAPI::Upload_read_callback(back, 1, sizeof(back), pf), 0u);
    fclose(pf);

    // A stream that cannot be written ends the download; one that cannot be read ends the
    // upload.
    pf = fopen(tf.path.c_str(), "rb");
    EXPECT_EQ(LiveAPI::Download_write_callback(data, 1, sizeof(data), pf), VAPRA_CURL_ABORT);
    fclose(pf);
    pf = fopen(tf.path.c_str(), "wb");
    EXPECT_EQ(LiveAPI::Upload_read_callback(back, 1, sizeof(back), pf), (size_t)CURL_READFUNC_ABORT);
    fclose(pf);

    // A full disk (unbuffered so the failure shows at once).
    pf = fopen("/dev/full", "wb");
    if (pf) {
        setvbuf(pf, nullptr, _IONBF, 0);
        EXPECT_EQ(LiveAPI::Download_write_callback(data, 1, sizeof(data), pf), VAPRA_CURL_ABORT);
        fclose(pf);
    }
    EXPECT_EQ(LiveAPI::Download_write_callback(data, 1, 10, nullptr), VAPRA_CURL_ABORT);
}

TEST(TransferCallbacks, AnswerBodyStopsAtItsCap)
{
    // A server that keeps sending cannot grow an answer past the cap: the write that would
    // cross it ends the transfer (a short count), and nothing of it is kept.
    std::string strBody;
    std::vector<char> chunk(1024 * 1024, 'x');
    size_t iChunks = VAPRA_MAX_BODY / chunk.size();
    for (size_t i = 0; i < iChunks; ++i)
        ASSERT_EQ(chunk.size(), CallBack_getjsonfromvapra(chunk.data(), 1, chunk.size(), &strBody));
    EXPECT_EQ(0u, CallBack_getjsonfromvapra(chunk.data(), 1, 1, &strBody));
    EXPECT_EQ((size_t)VAPRA_MAX_BODY, strBody.size());
}

TEST(ProgressCallback, SixtyFiveIdleReportsAbort)
{
    ProgressStatus ps;
    EXPECT_EQ(DownloadProgressCallback(&ps, 1000, 10, 0, 0), 0);
    EXPECT_EQ(ps.iTotal, 1000);
    EXPECT_EQ(ps.iCurrent, 10);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(DownloadProgressCallback(&ps, 1000, 10, 0, 0), 0) << i;
    EXPECT_NE(DownloadProgressCallback(&ps, 1000, 10, 0, 0), 0);  // the 65th idle report

    // Any progress resets the count; uploads and downloads add up.
    ProgressStatus ps2;
    for (int i = 0; i < 60; ++i)
        DownloadProgressCallback(&ps2, 0, 0, 0, 0);
    EXPECT_EQ(DownloadProgressCallback(&ps2, 0, 0, 500, 1), 0);
    EXPECT_EQ(ps2.iNoProgressCount, 0);
    EXPECT_EQ(ps2.iTotal, 500);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(DownloadProgressCallback(&ps2, 0, 0, 500, 1), 0);
    EXPECT_NE(DownloadProgressCallback(&ps2, 0, 0, 500, 1), 0);
    EXPECT_EQ(DownloadProgressCallback(nullptr, 1, 1, 1, 1), 0);
}

TEST(Redaction, TokensNeverReachTheLogText)
{
    json_object *p = json_tokener_parse(
        "{\"access_token\":\"AT-secret\",\"refresh_token\":\"RT-secret\",\"error\":\"x\","
        "\"nested\":{\"token\":\"ST-secret\"},\"code\":\"C-secret\",\"list\":[{\"X-Auth-Token\":\"h\"}]}");
    ASSERT_TRUE(p);
    std::string s = Vapra_RedactedJson(p);
    EXPECT_EQ(s.find("secret"), std::string::npos) << s;
    EXPECT_NE(s.find("\"error\""), std::string::npos);
    EXPECT_EQ(s.find("\"h\""), std::string::npos);
    // The original document is untouched.
    EXPECT_NE(std::string(json_object_to_json_string(p)).find("AT-secret"), std::string::npos);
    json_object_put(p);
}

TEST(AtomicWrite, OwnerOnlyAndReplacesWholeFile)
{
    char szDir[] = "/tmp/vapra-atomic-XXXXXX";
    ASSERT_TRUE(mkdtemp(szDir));
    std::string strPath = std::string(szDir) + "/auth.json";
    mode_t oldMask = umask(0);  // even with a permissive umask the file is 0600
    EXPECT_EQ(Vapra_WriteFileAtomic(strPath.c_str(), "{\"a\":1}"), 0);
    umask(oldMask);
    struct stat st;
    ASSERT_EQ(stat(strPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(Vapra_WriteFileAtomic(strPath.c_str(), "{}"), 0);
    FILE *pf = fopen(strPath.c_str(), "r");
    char buf[64] = {0};
    fread(buf, 1, sizeof(buf) - 1, pf);
    fclose(pf);
    EXPECT_STREQ(buf, "{}");
    // A folder that does not exist: failure, nothing left behind.
    EXPECT_LT(Vapra_WriteFileAtomic((std::string(szDir) + "/no/x.json").c_str(), "{}"), 0);
    unlink(strPath.c_str());
    EXPECT_EQ(rmdir(szDir), 0) << "a temporary file was left behind";
}

}  // namespace
