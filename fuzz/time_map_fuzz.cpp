// The remote modification-time map under a map root in the scratch folder. The input is a
// remote name, a digest and an entry file's content (cut at NUL bytes). The entry reader
// reads the content as the entry of a fixed file; the name, a cloud name, is mapped only
// when it stays below the root, and then records, reads back and removes its own entry.
// Whatever happened, the map holds nothing else afterwards: no file or folder of a name is
// left behind (the map would grow without bound).
#include "fuzz_support.h"

#include "vapra_fsm.h"
#include "vapra_fsm_int.h"

#include <ftw.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

const char kFixedId[] = "/d/e/f.bin";

// The name below the root after "." and ".." steps are applied lexically (false when a ".."
// step would leave the root).
bool StaysBelowRoot(const std::string &strId)
{
    std::vector<std::string> vecParts;
    size_t iPos = 0;
    while (iPos <= strId.size()) {
        size_t iEnd = strId.find('/', iPos);
        if (iEnd == std::string::npos)
            iEnd = strId.size();
        std::string strPart = strId.substr(iPos, iEnd - iPos);
        if (strPart == "..") {
            if (vecParts.empty())
                return false;
            vecParts.pop_back();
        } else if (!strPart.empty() && strPart != ".") {
            vecParts.push_back(strPart);
        }
        iPos = iEnd + 1;
    }
    return true;
}

int s_iNodes = 0;

int CountNode(const char *, const struct stat *, int, struct FTW *)
{
    ++s_iNodes;
    return 0;
}

// Files and folders below the root (the root not counted).
int NodesBelow(const std::string &strRoot)
{
    s_iNodes = 0;
    nftw(strRoot.c_str(), CountNode, 16, FTW_PHYS);
    return s_iNodes - 1;
}

// A digest the map is made to hold: printable, no blank, at most 127 bytes.
bool IsPlainDigest(const std::string &str)
{
    if (str.empty() || str.size() > 127)
        return false;
    for (unsigned char c : str)
        if (c <= ' ' || c >= 0x7f)
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t iSize)
{
    static const std::string strRoot = fuzz::Scratch() + "/time_map";
    static const std::string strFixedDir = strRoot + "/d/e";
    VapraApiFSM::str_TimeMapPath = strRoot;
    std::vector<std::string> vecParts = fuzz::Split(pData, iSize, 3);
    vecParts.resize(3);
    const std::string &strId = vecParts[0];
    const std::string &strHash = vecParts[1];

    FUZZ_CHECK(Vapra_MakeDirs(strFixedDir.c_str()) == 0);
    fuzz::WriteFile(strRoot + kFixedId + "-mtime.txt", vecParts[2]);
    long long tRead = VapraApiFSM::GetRemoteModifyTime(kFixedId, strHash.c_str(), 7);
    struct stat st;
    bool bKept = stat((strRoot + kFixedId + "-mtime.txt").c_str(), &st) == 0;
    // A stored time is used only while the entry stays: a stale entry is removed.
    FUZZ_CHECK(tRead == 7 || bKept);

    if (!strId.empty() && strId[0] == '/' && VapraFsm_IsSafeRemotePath(strId.c_str())) {
        FUZZ_CHECK(StaysBelowRoot(strId));
        if (IsPlainDigest(strHash) &&
            VapraApiFSM::SetRemoteModifyTime(strId.c_str(), strHash.c_str(), 1234567890) == 0) {
            FUZZ_CHECK(VapraApiFSM::GetRemoteModifyTime(strId.c_str(), strHash.c_str(), 7) == 1234567890);
            FUZZ_CHECK(VapraApiFSM::RemoveRemoteModifyTime(strId.c_str()) == 0);
        }
    }
    // At most the fixed entry and its two folders.
    FUZZ_CHECK(NodesBelow(strRoot) <= 3);
    return 0;
}
