// A whole listing page as the storage sends it: the bytes through the transport's answer
// buffer (in the chunks the HTTP library hands over), then every element of the page's text
// through the real paging iterator, which parses one element at a time, plain and delimited
// ("subdir" elements are folders), and each entry's name as the next page's marker.
#include "fuzz_support.h"

#include "vapra_api_int.h"
#include "vapra_fsm.h"
#include "vapra_fsm_int.h"

#include <algorithm>
#include <memory>
#include <string>

namespace {

const size_t kChunk = 16 * 1024;  // the HTTP library's receive buffer

void WalkPage(const std::string &strPage, const char *pszExtraQuery)
{
    std::unique_ptr<VapraApiFileList> pList(VapraApiFileListInt::OfPage(strPage, pszExtraQuery));
    if (!pList)
        return;
    while (pList->HasNext()) {
        VapraApiFile *pEntry = pList->GetFileInfo();
        FUZZ_CHECK(pEntry != nullptr);
        std::string strPath = pEntry->getFullPath();
        std::string strParent = pEntry->getParentPath();
        FUZZ_CHECK(strPath[0] == '/');
        if (strPath.find("//") == std::string::npos)  // no local form: left out of the index
            FUZZ_CHECK(strPath == (strParent == "/" ? "" : strParent) + "/" + pEntry->getName());
        // Only regular entries are filtered; prefix folders pass unfiltered.
        FUZZ_CHECK(!pEntry->isRegularFile() || !IsFileExcluded(pEntry));
        char szMarker[4096 * 3];
        Url_EscapePath(szMarker, pEntry->szID, sizeof(szMarker));
        if (pList->Next() < 0)
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t iSize)
{
    std::string strBody;
    for (size_t i = 0; i < iSize; i += kChunk) {
        size_t n = std::min(kChunk, iSize - i);
        char *p = const_cast<char *>(reinterpret_cast<const char *>(pData + i));
        if (CallBack_getjsonfromvapra(p, 1, n, &strBody) != n)
            return 0;
    }
    WalkPage(strBody, nullptr);
    WalkPage(strBody, "&prefix=&delimiter=/");
    return 0;
}
