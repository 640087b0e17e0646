// Header lines of an object answer (a download), one line at a time as the HTTP library
// hands them to the header callback: each in a buffer of its exact size, not terminated, so
// a read past the line shows.
#include "fuzz_support.h"

#include "vapra_fsm_int.h"

#include <string.h>

#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t iSize)
{
    const char *p = reinterpret_cast<const char *>(pData);
    const char *pEnd = p + iSize;
    while (p < pEnd) {
        const char *pNl = static_cast<const char *>(memchr(p, '\n', (size_t)(pEnd - p)));
        size_t n = pNl ? (size_t)(pNl - p) + 1 : (size_t)(pEnd - p);
        std::unique_ptr<char[]> line(new char[n]);
        memcpy(line.get(), p, n);
        long lCode = VapraFsm_StatusOfHeader(line.get(), n);
        FUZZ_CHECK(lCode < 0 || (n > 5 && memcmp(line.get(), "HTTP/", 5) == 0));
        p += n;
    }
    return 0;
}
