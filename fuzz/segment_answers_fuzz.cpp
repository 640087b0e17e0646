// The store's answers about large objects: a page of the segment container's listing, a
// manifest's list of segments, the report of a deletion with segments and the header lines
// of a HEAD answer (the content digest read from them), each the input's text (or, with a
// NUL byte, the marker the page was asked after, then the page). A page read holds only
// names past its marker, and asking after its last name again gives nothing (the listing
// ends); a manifest read names the group of each of its segments; a digest read from
// headers holds no blank, quote or line end.
#include "fuzz_support.h"

#include "large_object.h"
#include "large_object_int.h"

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t iSize)
{
    std::vector<std::string> vecParts = fuzz::Split(pData, iSize, 2);
    std::string strMarker, strBody;
    if (vecParts.size() == 2) {
        strMarker = vecParts[0];
        strBody = vecParts[1];
    } else if (vecParts.size() == 1) {
        strBody = vecParts[0];
    }

    std::vector<SegmentEntry> vec;
    if (LargeObject_ParseSegmentPage(strBody, strMarker, vec) > 0) {
        FUZZ_CHECK(!vec.empty());
        for (const SegmentEntry &e : vec)
            FUZZ_CHECK(e.strName > strMarker);
        std::vector<SegmentEntry> vecAgain;
        FUZZ_CHECK(LargeObject_ParseSegmentPage(strBody, vec.back().strName, vecAgain) < 0);
    }

    std::string strGroups;
    bool bOnlyOurs = false;
    std::vector<std::string> vecNames;
    if (LargeObject_ParseManifest(strBody, &strGroups, &bOnlyOurs, &vecNames)) {
        for (const std::string &strName : vecNames) {
            size_t iSlash = strName.rfind('/');
            std::string strGroup = iSlash == std::string::npos ? std::string() : strName.substr(0, iSlash);
            FUZZ_CHECK(("\n" + strGroups).find("\n" + strGroup + "\n") != std::string::npos);
        }
        std::string strGroupsAlone;
        bool bOnlyOursAlone = false;
        FUZZ_CHECK(LargeObject_ParseManifest(strBody, &strGroupsAlone, &bOnlyOursAlone, nullptr));
        FUZZ_CHECK(strGroupsAlone == strGroups && bOnlyOursAlone == bOnlyOurs);
    }

    LargeObject_DeleteReportStatus(strBody);

    // A value is read within its line, without blanks or quotes.
    std::string strDigest = LargeObject_HeadDigest(strBody);
    FUZZ_CHECK(strDigest.find_first_of(" \t\r\n\"") == std::string::npos);
    return 0;
}
