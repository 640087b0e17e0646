// JSON helpers over json-c objects. Writing a document to a file goes through a temporary
// file in the same folder that is flushed, synced and renamed over the target, so a crash
// leaves either the old or the new file, never a truncated one.
#include "fs_util.h"
#include "host.h"

#include "vapra_util.h"

#include <ctype.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace {

// Builds, queries, parses and prints JSON trees while keeping json-c's reference counts straight.
// The dictionary setters go through AddMember, which hands the new value to the parent. The
// lookups check the type first and lend out pointers that live only as long as the tree holds the
// value. File and string input both end in HostDoc_From_Text, so they share one depth limit and
// one rule about trailing text. No state is kept between calls.
const int kDocPrint = JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_SPACED | JSON_C_TO_STRING_NOSLASHESCAPE;

bool IsDict(json_object *p) { return p && json_object_is_type(p, json_type_object); }
bool IsList(json_object *p) { return p && json_object_is_type(p, json_type_array); }

// Callers build pValue before pDict and the key are checked, so a refused call must release it
// here or it would leak. Adding an existing key replaces the old value and drops the dictionary's
// reference to it, which ends pointers borrowed from that value.
int AddMember(json_object *pDict, const char *pszKey, json_object *pValue)
{
    if (!IsDict(pDict) || !pszKey) {
        json_object_put(pValue);
        return kErrInvalid;
    }
    // Null here means that json-c could not create the value, or that a caller passed a null
    // child. Both are reported as out of memory, and no JSON null is stored.
    if (!pValue)
        return kErrNoMemory;
    return json_object_object_add(pDict, pszKey, pValue) == 0 ? 0 : kErrNoMemory;
}

}  // namespace

json_object *HostDoc_Dict_Init(void) { return json_object_new_object(); }
json_object *HostDoc_List_Init(void) { return json_object_new_array(); }

int HostDoc_Dict_Add_Bool(json_object *pDict, const char *pszKey, bool bValue)
{
    return AddMember(pDict, pszKey, json_object_new_boolean(bValue));
}

int HostDoc_Dict_Add_Int(json_object *pDict, const char *pszKey, int iValue)
{
    return AddMember(pDict, pszKey, json_object_new_int(iValue));
}

int HostDoc_Dict_Add_Int64(json_object *pDict, const char *pszKey, int64_t llValue)
{
    return AddMember(pDict, pszKey, json_object_new_int64(llValue));
}

int HostDoc_Dict_Add_Str(json_object *pDict, const char *pszKey, const char *pszValue)
{
    // A null text is stored as an empty string, so the member still passes the string test in
    // HostDoc_Dict_Find_Str.
    return AddMember(pDict, pszKey, json_object_new_string(pszValue ? pszValue : ""));
}

int HostDoc_Dict_Add_Dict(json_object *pDict, const char *pszKey, json_object *pChild)
{
    return AddMember(pDict, pszKey, pChild);
}

int HostDoc_Dict_Add_List(json_object *pDict, const char *pszKey, json_object *pChild)
{
    return AddMember(pDict, pszKey, pChild);
}

int HostDoc_Dict_Find_Str(json_object *pDict, const char *pszKey, const char **ppszValue)
{
    json_object *pVal = nullptr;
    // A member holding JSON null comes back as a null pVal and fails the type test, so it counts
    // as not found. On failure *ppszValue is left untouched.
    if (!IsDict(pDict) || !pszKey || !ppszValue || !json_object_object_get_ex(pDict, pszKey, &pVal) ||
        !json_object_is_type(pVal, json_type_string))
        return -1;
    *ppszValue = json_object_get_string(pVal);
    return 0;
}

int HostDoc_Dict_Find_Int64(json_object *pDict, const char *pszKey, int64_t *pllValue)
{
    json_object *pVal = nullptr;
    // Only JSON integers match: 5 is accepted, while "5" and 5.0 are refused.
    if (!IsDict(pDict) || !pszKey || !pllValue || !json_object_object_get_ex(pDict, pszKey, &pVal) ||
        !json_object_is_type(pVal, json_type_int))
        return -1;
    *pllValue = json_object_get_int64(pVal);
    return 0;
}

int HostDoc_Dict_Find_List(json_object *pDict, const char *pszKey, json_object **ppList)
{
    json_object *pVal = nullptr;
    if (!IsDict(pDict) || !pszKey || !ppList || !json_object_object_get_ex(pDict, pszKey, &pVal) || !IsList(pVal))
        return -1;
    *ppList = pVal;
    return 0;
}

int HostDoc_List_Size(json_object *pList)
{
    return IsList(pList) ? static_cast<int>(json_object_array_length(pList)) : 0;
}

json_object *HostDoc_List_Child(json_object *pList, int iIndex)
{
    // For a list of 3, indexes 0 to 2 pass. A JSON null element also comes back as null, so
    // compare with HostDoc_List_Size to tell it from a bad index.
    if (!IsList(pList) || iIndex < 0 || static_cast<size_t>(iIndex) >= json_object_array_length(pList))
        return nullptr;
    return json_object_array_get_idx(pList, iIndex);
}

int HostDoc_List_Add_Str(json_object *pList, const char *pszValue)
{
    if (!IsList(pList))
        return kErrInvalid;
    json_object *pVal = json_object_new_string(pszValue ? pszValue : "");
    if (!pVal)
        return kErrNoMemory;
    // The array takes over the reference only when the add succeeds, so a failed add leaves pVal
    // to be released here.
    if (json_object_array_add(pList, pVal) != 0) {
        json_object_put(pVal);
        return kErrNoMemory;
    }
    return 0;
}

int HostDoc_List_Add_Dict(json_object *pList, json_object *pChild)
{
    // The child is consumed on refusal too, so the caller must not release it after any outcome.
    if (!IsList(pList) || !pChild) {
        json_object_put(pChild);
        return kErrInvalid;
    }
    if (json_object_array_add(pList, pChild) != 0) {
        json_object_put(pChild);
        return kErrNoMemory;
    }
    return 0;
}

const char *HostDoc_Get_String(json_object *pObj)
{
    if (!pObj || !json_object_is_type(pObj, json_type_string))
        return nullptr;
    return json_object_get_string(pObj);
}

json_object *HostDoc_From_File(const char *pszPath)
{
    if (!pszPath)
        return nullptr;
    char *pszBuf = nullptr;
    int iLen = Host_Cache_Conf(pszPath, &pszBuf);
    if (iLen < 0)
        return nullptr;
    // Passing the length read, not strlen, lets a NUL byte inside the file be noticed instead of
    // cutting the text short.
    json_object *pObj = HostDoc_From_Text(pszBuf, static_cast<size_t>(iLen));
    free(pszBuf);
    return pObj;
}

json_object *HostDoc_From_String(const char *pszText)
{
    if (!pszText)
        return nullptr;
    return HostDoc_From_Text(pszText, strlen(pszText));
}

json_object *HostDoc_From_Text(const char *pszText, size_t iLen)
{
    // The tokener takes its length as an int, so a larger size must be refused before the cast
    // below.
    if (!pszText || iLen > static_cast<size_t>(INT_MAX))
        return nullptr;
    json_tokener *pTok = json_tokener_new_ex(HOST_JSON_MAX_DEPTH);
    if (!pTok)
        return nullptr;
    json_object *pObj = json_tokener_parse_ex(pTok, pszText, static_cast<int>(iLen));
    // Text that ends too early, such as {"a":1 without its brace, leaves the tokener waiting for
    // more, which is not success either.
    if (json_tokener_get_error(pTok) != json_tokener_success) {
        json_object_put(pObj);
        pObj = nullptr;
    } else {
        // Only a complete document counts: trailing text or a truncated one is an error.
        for (size_t i = json_tokener_get_parse_end(pTok); i < iLen; ++i)
            if (!isspace(static_cast<unsigned char>(pszText[i]))) {
                json_object_put(pObj);
                pObj = nullptr;
                break;
            }
    }
    json_tokener_free(pTok);
    return pObj;
}

int HostDoc_To_File(const char *pszPath, json_object *pObj)
{
    if (!pszPath || !*pszPath || !pObj)
        return kErrInvalid;
    const char *pszText = json_object_to_json_string_ext(pObj, kDocPrint);
    if (!pszText)
        return kErrNoMemory;

    // The new file keeps the mode and owner of the one it replaces.
    std::string strText = std::string(pszText) + "\n";
    return Vapra_ReplaceFile(pszPath, strText.data(), strText.size(), ReplaceMode::kKeepOld);
}

const char *HostDoc_To_String(json_object *pObj)
{
    if (!pObj)
        return "null";
    return json_object_to_json_string_ext(pObj, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

void HostDoc_Free(json_object *pObj)
{
    // This drops one reference, and children go when their last reference does. Use it on the
    // root, not on borrowed elements.
    if (pObj)
        json_object_put(pObj);
}
