// One element of a container listing, as the storage's answer body arrives: the transport's
// JSON parse, then VapraApiFile::Parse as the lookup takes it (the first element of an array
// answer, or a lone object) and every value the rest of the daemon reads from the entry.
#include "fuzz_support.h"

#include "vapra_api_int.h"
#include "vapra_fsm.h"
#include "vapra_fsm_int.h"

#include <string.h>

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t iSize)
{
    json_object *pDoc = nullptr;
    if (Vapra_ParseJsonAnswer(std::string(reinterpret_cast<const char *>(pData), iSize), &pDoc) != 0)
        return 0;
    JsonPtr doc(pDoc);
    json_object *pElement = json_object_is_type(pDoc, json_type_array) ? json_object_array_get_idx(pDoc, 0) : pDoc;

    VapraApiFile entry;
    if (entry.Parse(pElement, "/") != 0)
        return 0;
    // The path is "/" + name, split into the parent folder and the last component.
    std::string strPath = entry.getFullPath();
    std::string strParent = entry.getParentPath();
    std::string strName = entry.getName();
    FUZZ_CHECK(strPath.size() < sizeof(entry.szPath) && strPath[0] == '/');
    FUZZ_CHECK(strPath == entry.getID());
    // (A name with an empty component, "a//b" or "/a", has no local form; the remote index
    // leaves it out, and its parent is not the path's.)
    if (strPath.find("//") == std::string::npos)
        FUZZ_CHECK(strPath == (strParent == "/" ? "" : strParent) + "/" + strName);
    FUZZ_CHECK(entry.getSha1() != nullptr);
    // No time map here: files and folders alike carry the listing's time.
    FUZZ_CHECK(entry.getTime() == entry.tMTime);
    entry.getModifiedTimeMS();
    IsFileExcluded(&entry);
    VapraFsm_IsSafeRemotePath(entry.getFullPath());
    return 0;
}
