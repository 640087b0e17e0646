// The storage's "/info" answer, which sets the largest object and the segment limits of
// uploads: its text through LargeObject_ParseInfo. Limits read are always usable: a
// positive object size and between 1 and 100,000 segments.
#include "fuzz_support.h"

#include "large_object_int.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t iSize)
{
    std::string strText(reinterpret_cast<const char *>(pData), iSize);
    StoreLimits limits;
    limits.llMaxFile = -1;
    if (LargeObject_ParseInfo(strText.c_str(), &limits) != 0) {
        FUZZ_CHECK(limits.llMaxFile == -1);
        return 0;
    }
    FUZZ_CHECK(limits.llMaxFile > 0);
    FUZZ_CHECK(limits.iMaxSegments >= 1 && limits.iMaxSegments <= 100000);
    return 0;
}
