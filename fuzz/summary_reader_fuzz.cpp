// What a user's summary socket sends, as the front ends take it: the bytes through the real
// checker (Summary_Parse), then the re-built document through it again and into words for a
// terminal. Properties: a taken document is taken again unchanged (only known members, valid
// UTF-8, within the caps), and its words hold no control character but the line feed and no
// bidirectional control: nothing a daemon sends can steer a terminal or reorder a line.
#include "fuzz_support.h"

#include "host.h"
#include "vapra_summary.h"

#include <errno.h>
#include <string.h>

#include <string>

#include <json-c/json.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t iSize)
{
    json_object *pDoc = nullptr;
    int iRet = Summary_Parse(reinterpret_cast<const char *>(pData), iSize, &pDoc);
    if (iRet != 0) {
        FUZZ_CHECK(iRet == -EBADMSG);
        FUZZ_CHECK(pDoc == nullptr);
        return 0;
    }
    FUZZ_CHECK(iSize <= VAPRA_MAX_SUMMARY);
    std::string strOnce = HostDoc_To_String(pDoc);
    json_object *pProblems = nullptr;
    FUZZ_CHECK(json_object_object_get_ex(pDoc, "problems", &pProblems));
    FUZZ_CHECK(json_object_array_length(pProblems) <= VAPRA_SUMMARY_MAX_PROBLEMS);

    json_object *pAgain = nullptr;
    FUZZ_CHECK(Summary_Parse(strOnce.data(), strOnce.size(), &pAgain) == 0);
    FUZZ_CHECK(strOnce == HostDoc_To_String(pAgain));
    json_object_put(pAgain);

    std::string strText = Summary_Text(pDoc, "fuzz-user");
    for (size_t i = 0; i < strText.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(strText[i]);
        FUZZ_CHECK(c >= 0x20 || c == '\n');
        FUZZ_CHECK(c != 0x7f);
        // C1 controls (U+0080..U+009F) and the bidirectional controls in UTF-8.
        if (c == 0xc2 && i + 1 < strText.size())
            FUZZ_CHECK(static_cast<unsigned char>(strText[i + 1]) >= 0xa0);
        if (c == 0xe2 && i + 2 < strText.size()) {
            unsigned char c1 = static_cast<unsigned char>(strText[i + 1]);
            unsigned char c2 = static_cast<unsigned char>(strText[i + 2]);
            FUZZ_CHECK(!(c1 == 0x80 && ((c2 >= 0xaa && c2 <= 0xae) || c2 == 0x8e || c2 == 0x8f)));
            FUZZ_CHECK(!(c1 == 0x81 && c2 >= 0xa6 && c2 <= 0xa9));
        }
    }
    json_object_put(pDoc);
    return 0;
}
