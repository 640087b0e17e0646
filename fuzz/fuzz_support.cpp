// Shared pieces of the fuzz targets (see fuzz_support.h).
#include "fuzz_support.h"

#include "host.h"
#include "vapra_fsm_int.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fuzz {

namespace {

// Empty until Scratch() has made the folder, so it also tells whether there is anything to remove.
std::string s_strScratch;

void RemoveScratch()
{
    int iStatus = 0;
    if (!s_strScratch.empty())
        Host_Run_Command(&iStatus, "rm -rf -- %s", Host_Shell_Quote(s_strScratch.c_str()).c_str());
}

}  // namespace

const std::string &Scratch()
{
    if (s_strScratch.empty()) {
        struct stat st;
        const char *pszParent = getenv("VAPRA_FUZZ_SCRATCH");
        std::string strTemplate = (pszParent && *pszParent)                             ? pszParent
                                  : (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode)) ? "/dev/shm"
                                                                                        : "/tmp";
        strTemplate += "/vapra-fuzz.XXXXXX";
        // mkdtemp writes the final name over the X's, so it needs the string's own writable
        // buffer.
        if (!mkdtemp(&strTemplate[0])) {
            perror("mkdtemp");
            abort();
        }
        s_strScratch = strTemplate;
        // Registered once, on the call that made the folder; later calls return above.
        atexit(RemoveScratch);
    }
    return s_strScratch;
}

std::string UseScratchApp()
{
    std::string strApp = Scratch() + "/app";
    if (Vapra_MakeDirs((strApp + "/etc").c_str()) != 0) {
        perror(strApp.c_str());
        abort();
    }
    std::string strDeploy = Scratch() + "/deploy.json";
    WriteFile(strDeploy, "{\"app_root\": \"" + strApp + "\", \"lock_dir\": \"" + Scratch() + "/locks\"}");
    setenv("VAPRA_DEPLOY_CONF", strDeploy.c_str(), 1);
    Deploy_Reload();
    return strApp;
}

void WriteFile(const std::string &strPath, const uint8_t *p, size_t n)
{
    FILE *pf = fopen(strPath.c_str(), "we");
    // Buffered bytes may reach the file only at fclose, so its result counts as a write error too.
    if (!pf || (n > 0 && fwrite(p, 1, n, pf) != n) || fclose(pf) != 0) {
        perror(strPath.c_str());
        abort();
    }
}

std::vector<std::string> Split(const uint8_t *p, size_t n, size_t iMax)
{
    std::vector<std::string> vec;
    const char *pc = reinterpret_cast<const char *>(p);
    size_t iPos = 0;
    // One place stays free for the rest: with iMax 2, "a NUL b NUL c" is cut once, into "a" and "b
    // NUL c".
    while (iPos <= n && vec.size() + 1 < iMax) {
        const void *pNul = memchr(pc + iPos, '\0', n - iPos);
        if (!pNul)
            break;
        size_t iEnd = static_cast<size_t>(static_cast<const char *>(pNul) - pc);
        vec.emplace_back(pc + iPos, iEnd - iPos);
        iPos = iEnd + 1;
    }
    // iPos equals n for empty input or after a closing NUL, which adds an empty last part. With
    // iMax above 0 the result thus has at least one part, and callers may use back().
    if (iPos <= n && iMax > 0)
        vec.emplace_back(pc + iPos, n - iPos);
    return vec;
}

void Fail(const char *pszFile, int iLine, const char *pszWhat)
{
    fprintf(stderr, "%s:%d: property failed: %s\n", pszFile, iLine, pszWhat);
    // The abort is what makes the fuzzer keep the input as a crash.
    abort();
}

}  // namespace fuzz
