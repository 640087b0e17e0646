// What the fuzz targets share: a scratch folder of the process's own (in $VAPRA_FUZZ_SCRATCH,
// which scripts/fuzz.sh makes per target and removes afterwards, else on a memory file system
// when there is one; removed at exit) for every file a target writes, an app folder in it for
// the deployment settings, input split into parts,
// and the check that stops a run when a property of the code under test fails.
#ifndef VAPRA_FUZZ_SUPPORT_H
#define VAPRA_FUZZ_SUPPORT_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace fuzz {

// The scratch folder, made on first use: nothing a target does reaches outside it.
const std::string &Scratch();
// Points the deployment settings at an app folder in the scratch folder ("app_root", with
// its "etc" folder made, and "lock_dir" beside it): the app folder's path.
std::string UseScratchApp();
// Writes n bytes as the file strPath (created or replaced); aborts when it cannot.
void WriteFile(const std::string &strPath, const uint8_t *p, size_t n);
inline void WriteFile(const std::string &strPath, const std::string &str)
{
    WriteFile(strPath, reinterpret_cast<const uint8_t *>(str.data()), str.size());
}
// The input cut at NUL bytes into at most iMax parts (the last one keeps the rest, NULs
// included); missing parts are absent from the result.
std::vector<std::string> Split(const uint8_t *p, size_t n, size_t iMax);

// Stops the run with a report when a property of the code under test does not hold.
[[noreturn]] void Fail(const char *pszFile, int iLine, const char *pszWhat);
#define FUZZ_CHECK(cond)                             \
    do {                                             \
        if (!(cond))                                 \
            ::fuzz::Fail(__FILE__, __LINE__, #cond); \
    } while (0)

}  // namespace fuzz

#endif
