// The sync root's identity marker (".vapra_root" in the sync folder, a file the user and
// anything syncing into the folder can write): the input as the marker of a root in the
// scratch folder, through Root_ReadMarker as the daemon's root check reads it. An id read is
// a root id (32 lowercase hex digits); a marker past its 4 KiB cap holds none.
#include "fuzz_support.h"

#include "guard.h"
#include "vapra_fsm_int.h"
#include "vapra_util.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t iSize)
{
    static const std::string strRoot = fuzz::Scratch() + "/root";
    static bool bMade = Vapra_MakeDirs(strRoot.c_str()) == 0;
    FUZZ_CHECK(bMade);
    fuzz::WriteFile(strRoot + "/" VAPRA_ROOT_MARKER, pData, iSize);

    std::string strId;
    if (Root_ReadMarker(strRoot.c_str(), strId) != 0) {
        FUZZ_CHECK(strId.empty());
        return 0;
    }
    FUZZ_CHECK(iSize <= 4096);
    FUZZ_CHECK(strId.size() == 32 && strId.find_first_not_of("0123456789abcdef") == std::string::npos);
    return 0;
}
