// The sync summary for the front ends: reading what the daemon's summary socket sends as
// hostile input, the states the front ends answer themselves when no daemon serves one, and
// the document in words for a terminal (vapractl summary USER --text).
#include "vapra_summary.h"
#include "vapra_errors.h"
#include "vapra_owners.h"

#include "host.h"
#include "vapra_lib.h"
#include "vapra_lib_int.h"
#include "vapra_util.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <memory>
#include <set>
#include <string>

namespace {

// Numbers a page's script still holds exactly.
const int64_t kMaxCount = (int64_t(1) << 53) - 1;
// Caps of the strings of a document (bytes): a path (and a conflict copy's name) longer
// than the system's paths is no path; texts are cut.
const size_t kMaxPath = 4096;
// Applies to a problem's "text" and to "halt_reason". The cap is measured after the repair to
// valid UTF-8, where one bad byte grows to three.
const size_t kMaxText = 1024;

// Summary_Parse refuses a document whose state is not in this list. A state added here also needs
// its line in Words, or the terminal shows "Unknown state".
const char *const kStates[] = {"in_sync", "syncing", "waiting_for_folder", "halted", "held", "signed_out",
                               "stopped", "error"};
// A problem of a kind outside this list is counted as not listed. A kind added here needs a row in
// kKindWords too, or Summary_Text calls it "a problem" and gives no advice.
const char *const kKinds[] = {"too_large",  "name_not_allowed", "link_skipped", "no_space",
                              "unreadable", "refused_by_cloud", "conflict_copy"};

// N is deduced from the array, so the loop follows a list's length when entries are added. The
// match is exact and case counts; psz must not be null.
template <size_t N>
bool OneOf(const char *psz, const char *const (&apsz)[N])
{
    for (const char *p : apsz)
        if (strcmp(psz, p) == 0)
            return true;
    return false;
}

// These two names are also what limits the held deletions to two entries in Summary_Parse.
bool IsSide(const char *psz) { return strcmp(psz, "nas") == 0 || strcmp(psz, "cloud") == 0; }

// Length of the valid UTF-8 sequence at p (at most n bytes), 0 when it is not one (overlong
// forms, surrogates and code points above U+10FFFF are not).
size_t Utf8Len(const unsigned char *p, size_t n, uint32_t *pCode)
{
    // The caller must pass n of at least 1, since the first byte is read before any length check.
    // *pCode is written only on success, so callers set their own variable beforehand.
    unsigned char c = p[0];
    size_t iLen;
    uint32_t cp;
    if (c < 0x80) {
        *pCode = c;
        return 1;
    } else if (c >= 0xc2 && c <= 0xdf) {
        // Lead bytes 0xc0 and 0xc1 are left out above because they could only start overlong forms
        // of ASCII. The mask keeps the payload bits of the lead byte.
        iLen = 2;
        cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
        iLen = 3;
        cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        iLen = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the buffer counts as invalid, and the continuation bytes
    // are not read past the end.
    if (n < iLen)
        return 0;
    for (size_t i = 1; i < iLen; ++i) {
        if ((p[i] & 0xc0) != 0x80)
            return 0;
        // Each continuation byte adds six bits. For e2 82 ac, cp goes from 0x2 to 0x82 to 0x20ac,
        // the euro sign.
        cp = (cp << 6) | (p[i] & 0x3f);
    }
    // The lead byte alone does not rule these out: e0 80 80 has a correct shape but decodes to 0,
    // which is below the 0x800 that needs three bytes.
    if ((iLen == 3 && cp < 0x800) || (iLen == 4 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff))
        return 0;
    *pCode = cp;
    return iLen;
}

// A copy that is valid UTF-8: every byte that starts no valid sequence, and every NUL,
// becomes U+FFFD.
std::string ValidUtf8(const char *psz, size_t n)
{
    std::string str;
    // A starting size, not a limit: each replaced byte takes three bytes in the result, so the
    // string can outgrow n.
    str.reserve(n);
    const unsigned char *p = reinterpret_cast<const unsigned char *>(psz);
    for (size_t i = 0; i < n;) {
        uint32_t cp = 0;
        size_t iLen = Utf8Len(p + i, n - i, &cp);
        // A NUL decodes as a valid one-byte sequence, so it has to be tested for separately. With
        // NULs gone, the later comparisons through c_str() see the whole string: "held" followed
        // by a NUL and more text does not pass as "held".
        if (iLen == 0 || cp == 0) {
            str += "\xef\xbf\xbd";
            // Moving on by one byte, not by the length the lead byte announced, keeps good text
            // after a bad byte: e2 41 becomes U+FFFD followed by "A".
            i += 1;
        } else {
            str.append(psz + i, iLen);
            i += iLen;
        }
    }
    return str;
}

// Cut to at most cbMax bytes at a character boundary, with "..." marking the cut.
std::string CutText(std::string str, size_t cbMax)
{
    if (str.size() <= cbMax)
        return str;
    // Leaves room for the three dots, so cbMax must be at least 3. With a cap of 1024, i starts at
    // 1021. If a three-byte character starts at 1020, byte 1021 is a continuation byte, i steps
    // back to 1020 and the result is 1023 bytes long.
    size_t i = cbMax - 3;
    while (i > 0 && (static_cast<unsigned char>(str[i]) & 0xc0) == 0x80)
        --i;
    str.resize(i);
    return str + "...";
}

// The result is borrowed from pObj and must not be released. json-c represents a JSON null as a
// null pointer, so an absent member and a null one look the same here.
json_object *Member(json_object *pObj, const char *pszKey)
{
    json_object *p = nullptr;
    return json_object_object_get_ex(pObj, pszKey, &p) ? p : nullptr;
}

// The type test on its own would do for a null pointer as well, but both forms are spelled out.
// Callers use this to let optional members be missing or null alike.
bool IsNull(json_object *p) { return p == nullptr || json_object_is_type(p, json_type_null); }

// A count: absent or null is 0 (bNullable: stays null); a whole number 0..2^53-1 is taken;
// anything else makes the document invalid (false).
bool TakeCount(json_object *pFrom, const char *pszKey, bool bNullable, json_object *pTo)
{
    json_object *p = Member(pFrom, pszKey);
    json_object *pOut;
    if (IsNull(p)) {
        pOut = bNullable ? nullptr : json_object_new_int64(0);
    } else if (json_object_is_type(p, json_type_int)) {
        int64_t ll = json_object_get_int64(p);
        // json-c keeps numbers beyond 64 bits at the limit: those fail the range too.
        if (ll < 0 || ll > kMaxCount)
            return false;
        pOut = json_object_new_int64(ll);
    } else {
        return false;
    }
    // For a nullable member a null pOut is the JSON null to be stored; for a plain count it can
    // only mean that the allocation failed.
    if (!bNullable && !pOut)
        return false;
    return json_object_object_add(pTo, pszKey, pOut) == 0;
}

// A string member: false when it is absent or not a string; else strOut, made valid UTF-8.
bool StringOf(json_object *pFrom, const char *pszKey, std::string &strOut)
{
    json_object *p = Member(pFrom, pszKey);
    if (!p || !json_object_is_type(p, json_type_string))
        return false;
    // The length comes from json-c and not from strlen, because a JSON string may hold an escaped
    // NUL in its middle.
    strOut = ValidUtf8(json_object_get_string(p), static_cast<size_t>(json_object_get_string_len(p)));
    return true;
}

bool AddString(json_object *pTo, const char *pszKey, const std::string &str)
{
    // json-c copies the bytes, so str may be a temporary, as the result of CutText is.
    json_object *p = json_object_new_string_len(str.data(), static_cast<int>(str.size()));
    return p && json_object_object_add(pTo, pszKey, p) == 0;
}

// One problem as the front ends pass it on, or null when it is malformed.
json_object *TakeProblem(json_object *pIn)
{
    // A JSON null inside the array arrives as a null pointer, hence the first test.
    if (!pIn || !json_object_is_type(pIn, json_type_object))
        return nullptr;
    std::string strPath, strSide, strKind, strText, strCopy;
    // The path cap is checked on the repaired string, and a longer path is refused, not cut: a
    // shortened path would name another file.
    if (!StringOf(pIn, "path", strPath) || strPath.empty() || strPath.size() > kMaxPath ||
        !StringOf(pIn, "side", strSide) || !IsSide(strSide.c_str()) || !StringOf(pIn, "kind", strKind) ||
        !OneOf(strKind.c_str(), kKinds))
        return nullptr;
    // The text is optional and becomes an empty string when absent or null, but a value of another
    // type makes the whole problem malformed.
    json_object *pText = Member(pIn, "text");
    if (!IsNull(pText) && !StringOf(pIn, "text", strText))
        return nullptr;
    // Only a conflict copy must name its second file. A "copy" member on another kind is ignored
    // and not passed on.
    bool bCopy = strKind == "conflict_copy";
    if (bCopy && (!StringOf(pIn, "copy", strCopy) || strCopy.empty() || strCopy.size() > kMaxPath))
        return nullptr;
    JsonPtr pOut(json_object_new_object());
    if (!pOut || !AddString(pOut.get(), "path", strPath) || !AddString(pOut.get(), "side", strSide) ||
        !AddString(pOut.get(), "kind", strKind) || !AddString(pOut.get(), "text", CutText(strText, kMaxText)) ||
        !TakeCount(pIn, "since", true, pOut.get()) || (bCopy && !AddString(pOut.get(), "copy", strCopy)))
        return nullptr;
    // The caller now owns the object: it goes into an array or has to be released with
    // json_object_put.
    return pOut.release();
}

const char *Words(const char *pszState)
{
    static const struct {
        const char *pszState;
        const char *pszWords;
    } aWords[] = {
        {"in_sync", "Up to date"},
        {"syncing", "Syncing"},
        {"waiting_for_folder", "Waiting for the sync folder: it does not exist yet"},
        {"halted", "Halted: the sync folder was lost or replaced"},
        {"held", "Waiting for you: deletions are held"},
        {"signed_out", "Signed out of the cloud account"},
        {"stopped", "The sync is off"},
        {"error", "The sync is on but not running (it may have stopped unexpectedly)"},
    };
    // pszState must not be null; Summary_Text has returned before this call when the document has
    // no state.
    for (const auto &w : aWords)
        if (strcmp(w.pszState, pszState) == 0)
            return w.pszWords;
    return "Unknown state";
}

// One row per kind: pszWhat goes in the problem's own line, pszDo in the "What to do" line below
// it.
struct KindWords {
    const char *pszKind;
    const char *pszWhat;
    const char *pszDo;
};
const KindWords kKindWords[] = {
    {"too_large", "too large to sync",
     "Raise the largest file size in the settings, or keep the file out of the sync folder."},
    {"name_not_allowed", "its name is not allowed on the other side", "Rename it."},
    {"link_skipped", "a link: links are not synced",
     "Nothing, or put the file or folder it points to in its place."},
    {"no_space", "no space left", "Free some space, or get more."},
    {"unreadable", "cannot be read", "Check that you may read it."},
    {"refused_by_cloud", "the cloud refused it", "It is tried again later; if this stays, rename or move it."},
    {"conflict_copy", "changed on both sides",
     "Compare the two files, keep the one you want and delete the other."},
};

// Null for a kind without a row; pszKind itself must not be null, so Summary_Text passes an empty
// string in place of a missing kind.
const KindWords *WordsOfKind(const char *pszKind)
{
    for (const KindWords &k : kKindWords)
        if (strcmp(k.pszKind, pszKind) == 0)
            return &k;
    return nullptr;
}

// Text from the document for a terminal: control characters (C0, DEL, C1) and the
// bidirectional controls as escapes, a backslash doubled, bytes that are no UTF-8 as \xNN.
std::string ForTerminal(const char *psz)
{
    std::string str;
    if (!psz)
        return str;
    size_t n = strlen(psz);
    const unsigned char *p = reinterpret_cast<const unsigned char *>(psz);
    char szEsc[16];
    for (size_t i = 0; i < n;) {
        uint32_t cp = 0;
        size_t iLen = Utf8Len(p + i, n - i, &cp);
        if (iLen == 0) {
            snprintf(szEsc, sizeof(szEsc), "\\x%02x", p[i]);
            str += szEsc;
            i += 1;
            continue;
        }
        // Without the doubling, a file name that really contains the four characters \x1b would
        // look the same as an escaped control byte.
        if (cp == '\\') {
            str += "\\\\";
        } else if (cp < 0x20 || cp == 0x7f) {
            // An escape byte in a file name comes out as the text \x1b, so it cannot move the
            // cursor or change colours. A line feed becomes \x0a, which keeps a name from faking
            // further lines of the summary.
            snprintf(szEsc, sizeof(szEsc), "\\x%02x", static_cast<unsigned>(cp));
            str += szEsc;
        } else if ((cp >= 0x80 && cp <= 0x9f) || (cp >= 0x200e && cp <= 0x200f) ||
                   (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069)) {
            snprintf(szEsc, sizeof(szEsc), "\\u%04x", static_cast<unsigned>(cp));
            str += szEsc;
        } else {
            str.append(psz + i, iLen);
        }
        i += iLen;
    }
    return str;
}

// Gives 0 for an absent, null or mistyped member, so Summary_Text can print a document that lacks
// some of its counts.
int64_t CountOf(json_object *pObj, const char *pszKey)
{
    json_object *p = Member(pObj, pszKey);
    return p && json_object_is_type(p, json_type_int) ? json_object_get_int64(p) : 0;
}

// The pointer belongs to the document and is good only as long as that object lives. A missing
// member and one of another type both give null.
const char *StrOf(json_object *pObj, const char *pszKey)
{
    json_object *p = Member(pObj, pszKey);
    return p && json_object_is_type(p, json_type_string) ? json_object_get_string(p) : nullptr;
}

// Decimal units, as a person reads sizes: "512 bytes", "3.4 MB", "12 GB".
std::string Bytes(int64_t ll)
{
    static const char *const apszUnit[] = {"kB", "MB", "GB", "TB", "PB"};
    if (ll < 1000)
        return std::to_string(ll) + (ll == 1 ? " byte" : " bytes");
    double d = static_cast<double>(ll) / 1000;
    size_t i = 0;
    // Divides until the number is below the threshold or the last unit is reached, so very large
    // sizes stay in PB. For 3400000 bytes, d starts at 3400 kB, is divided once to 3.4 and prints
    // as "3.4 MB".
    while (d >= 999.95 && i + 1 < sizeof(apszUnit) / sizeof(apszUnit[0])) {
        d /= 1000;
        ++i;
    }
    char sz[64];
    // The limit is 9.95 and not 10 because one decimal would round 9.96 up to "10.0"; it prints as
    // "10" instead.
    snprintf(sz, sizeof(sz), d < 9.95 ? "%.1f %s" : "%.0f %s", d, apszUnit[i]);
    return sz;
}

std::string Files(int64_t ll, const char *pszWhat)
{
    return std::to_string(ll) + (ll == 1 ? " file " : " files ") + pszWhat;
}

std::string LocalTime(int64_t ll)
{
    time_t t = static_cast<time_t>(ll);
    struct tm tmLocal;
    char sz[64];
    // A time that cannot be converted or formatted is shown as its plain number of seconds, so the
    // line is not lost.
    if (!localtime_r(&t, &tmLocal) || strftime(sz, sizeof(sz), "%Y-%m-%d %H:%M:%S", &tmLocal) == 0)
        return std::to_string(ll);
    return sz;
}

// Any side other than "cloud", and a missing one too, reads as the NAS.
const char *SideWords(const char *pszSide)
{
    return pszSide && strcmp(pszSide, "cloud") == 0 ? "in the cloud" : "on the NAS";
}

}  // namespace

// The caller owns the result. The state is not checked against kStates, so the caller has to pass
// one of those names.
json_object *Summary_Empty(const char *pszState)
{
    JsonPtr pDoc(json_object_new_object());
    JsonPtr pProgress(json_object_new_object());
    if (!pDoc || !pProgress || !pszState)
        return nullptr;
    for (const char *psz : {"files_done", "files_total", "bytes_done", "bytes_total"})
        if (json_object_object_add(pProgress.get(), psz, json_object_new_int64(0)) != 0)
            return nullptr;
    // json-c keeps members in the order they are added, so the order of these calls is the
    // documented order of the document. After the first failure bOk skips the remaining additions.
    bool bOk = AddString(pDoc.get(), "state", pszState);
    for (const char *psz : {"files_in_sync", "pending_upload", "pending_download", "bytes_pending"})
        bOk = bOk && json_object_object_add(pDoc.get(), psz, json_object_new_int64(0)) == 0;
    // A null value is stored as a JSON null: no time or reason is known.
    bOk = bOk && json_object_object_add(pDoc.get(), "last_in_sync", nullptr) == 0 &&
          json_object_object_add(pDoc.get(), "progress", pProgress.release()) == 0 &&
          json_object_object_add(pDoc.get(), "problems", json_object_new_array()) == 0 &&
          json_object_object_add(pDoc.get(), "problems_more", json_object_new_int64(0)) == 0 &&
          json_object_object_add(pDoc.get(), "held_deletions", json_object_new_array()) == 0 &&
          json_object_object_add(pDoc.get(), "halt_reason", nullptr) == 0 &&
          json_object_object_add(pDoc.get(), "updated", nullptr) == 0;
    return bOk ? pDoc.release() : nullptr;
}

int Summary_Parse(const char *pszText, size_t cbText, json_object **ppDoc)
{
    if (!ppDoc)
        return -EINVAL;
    *ppDoc = nullptr;
    // The size is checked before the parser runs, so oversized text costs no parsing.
    if (!pszText || cbText > VAPRA_MAX_SUMMARY)
        return kErrBadMessage;
    JsonPtr pIn(HostDoc_From_Text(pszText, cbText));
    if (!pIn || !json_object_is_type(pIn.get(), json_type_object))
        return kErrBadMessage;
    std::string strState;
    // The state has no default: without a known one the document is refused as a whole.
    if (!StringOf(pIn.get(), "state", strState) || !OneOf(strState.c_str(), kStates))
        return kErrBadMessage;

    // Nothing is copied over wholesale from pIn: members this function does not ask for are
    // dropped. *ppDoc stays null until the end, so an error return leaves the caller nothing to
    // release.
    JsonPtr pOut(json_object_new_object());
    if (!pOut || !AddString(pOut.get(), "state", strState))
        return kErrNoMemory;
    for (const char *psz : {"files_in_sync", "pending_upload", "pending_download", "bytes_pending"})
        if (!TakeCount(pIn.get(), psz, false, pOut.get()))
            return kErrBadMessage;
    // A time is checked like a count, but null is kept, since 0 would be shown as a date in 1970
    // and not as "never".
    if (!TakeCount(pIn.get(), "last_in_sync", true, pOut.get()))
        return kErrBadMessage;

    json_object *pProgressIn = Member(pIn.get(), "progress");
    // Stands in for a missing "progress", so that TakeCount fills in four zeros by its usual rule.
    // It lives to the end of the function because pProgressIn may point into it.
    JsonPtr pEmptyProgress(json_object_new_object());
    if (IsNull(pProgressIn))
        pProgressIn = pEmptyProgress.get();
    else if (!json_object_is_type(pProgressIn, json_type_object))
        return kErrBadMessage;
    JsonPtr pProgress(json_object_new_object());
    if (!pProgress || !pProgressIn)
        return kErrNoMemory;
    for (const char *psz : {"files_done", "files_total", "bytes_done", "bytes_total"})
        if (!TakeCount(pProgressIn, psz, false, pProgress.get()))
            return kErrBadMessage;
    if (json_object_object_add(pOut.get(), "progress", pProgress.release()) != 0)
        return kErrNoMemory;

    // Problems: the malformed ones and those beyond the cap are counted, not listed.
    json_object *pMoreIn = Member(pIn.get(), "problems_more");
    // Starts from the sender's own number and grows by what is dropped here. With "problems_more"
    // 5 and 1003 entries, two malformed ones near the front and one past the cap of 1000 give 8.
    int64_t llMore = 0;
    if (!IsNull(pMoreIn)) {
        if (!json_object_is_type(pMoreIn, json_type_int))
            return kErrBadMessage;
        llMore = json_object_get_int64(pMoreIn);
        if (llMore < 0 || llMore > kMaxCount)
            return kErrBadMessage;
    }
    json_object *pProblemsIn = Member(pIn.get(), "problems");
    if (!IsNull(pProblemsIn) && !json_object_is_type(pProblemsIn, json_type_array))
        return kErrBadMessage;
    JsonPtr pProblems(json_object_new_array());
    if (!pProblems)
        return kErrNoMemory;
    size_t iCount = pProblemsIn ? json_object_array_length(pProblemsIn) : 0;
    size_t iListed = 0;
    for (size_t i = 0; i < iCount; ++i) {
        // Once the list is full, entries are no longer examined and go straight to the count. The
        // cap is on the problems listed, so malformed ones do not use up places.
        json_object *pProblem = iListed < VAPRA_SUMMARY_MAX_PROBLEMS
                                    ? TakeProblem(json_object_array_get_idx(pProblemsIn, i))
                                    : nullptr;
        if (!pProblem) {
            // Stops at the top of the range, so the total written out is still one that TakeCount
            // would accept.
            if (llMore < kMaxCount)
                ++llMore;
            continue;
        }
        if (json_object_array_add(pProblems.get(), pProblem) != 0) {
            // The array takes ownership only when the addition succeeds; after a failure the
            // problem must be released here.
            json_object_put(pProblem);
            return kErrNoMemory;
        }
        ++iListed;
    }
    if (json_object_object_add(pOut.get(), "problems", pProblems.release()) != 0 ||
        json_object_object_add(pOut.get(), "problems_more", json_object_new_int64(llMore)) != 0)
        return kErrNoMemory;

    // Held deletions: one entry per side at most; malformed entries are left out.
    json_object *pHeldIn = Member(pIn.get(), "held_deletions");
    if (!IsNull(pHeldIn) && !json_object_is_type(pHeldIn, json_type_array))
        return kErrBadMessage;
    JsonPtr pHeld(json_object_new_array());
    if (!pHeld)
        return kErrNoMemory;
    std::set<std::string> setSides;
    iCount = pHeldIn ? json_object_array_length(pHeldIn) : 0;
    // Stops once both sides have an entry. For a side that appears twice the first good entry wins
    // and later ones are skipped.
    for (size_t i = 0; i < iCount && setSides.size() < 2; ++i) {
        json_object *pEntry = json_object_array_get_idx(pHeldIn, i);
        std::string strSide;
        if (!pEntry || !json_object_is_type(pEntry, json_type_object) || !StringOf(pEntry, "side", strSide) ||
            !IsSide(strSide.c_str()) || setSides.count(strSide))
            continue;
        // TakeCount would turn a missing count into 0, which would report a hold of no deletions;
        // this test skips such an entry instead.
        json_object *pCount = Member(pEntry, "count");
        if (!pCount || !json_object_is_type(pCount, json_type_int))
            continue;
        JsonPtr pOne(json_object_new_object());
        if (!pOne || !AddString(pOne.get(), "side", strSide) || !TakeCount(pEntry, "count", false, pOne.get()))
            continue;
        if (json_object_array_add(pHeld.get(), pOne.get()) != 0)
            return kErrNoMemory;
        // Ownership is given up only after the array has accepted the object. The side is noted
        // last, so a malformed entry does not block a later good one for the same side.
        pOne.release();
        setSides.insert(strSide);
    }
    if (json_object_object_add(pOut.get(), "held_deletions", pHeld.release()) != 0)
        return kErrNoMemory;

    // An empty string is kept as a reason and differs from null: Summary_Text prints its "Halted"
    // lines for the first even when the state is another one.
    json_object *pReason = Member(pIn.get(), "halt_reason");
    if (IsNull(pReason)) {
        if (json_object_object_add(pOut.get(), "halt_reason", nullptr) != 0)
            return kErrNoMemory;
    } else {
        std::string strReason;
        if (!StringOf(pIn.get(), "halt_reason", strReason))
            return kErrBadMessage;
        if (!AddString(pOut.get(), "halt_reason", CutText(strReason, kMaxText)))
            return kErrNoMemory;
    }
    if (!TakeCount(pIn.get(), "updated", true, pOut.get()))
        return kErrBadMessage;
    *ppDoc = pOut.release();
    return 0;
}

int Summary_Get(const char *pszUser, json_object **ppDoc)
{
    if (!ppDoc || !pszUser)
        return -EINVAL;
    *ppDoc = nullptr;
    CStr pszHome;
    // Runs first so that a user whose home cannot be found gives that error and is not reported as
    // signed out.
    int iRet = Get_Home_By_User(pszUser, pszHome);
    if (iRet != 0)
        return iRet;
    // A missing or unreadable auth.json (-1) is a user who is not signed in.
    bool bLogin = false;
    iRet = Check_Login(pszUser, &bLogin);
    if (iRet != 0 && iRet != -1)
        return iRet;
    const char *pszState = nullptr;
    // Decided before the socket is tried: for a user who is not signed in, no document from a
    // daemon is read.
    if (!bLogin) {
        pszState = "signed_out";
    } else {
        std::string strText;
        // A failed read is not returned as an error. It means no document could be had, and the
        // state is then worked out from the checks below.
        iRet = Read_User_Socket(pszUser, VAPRA_SUMMARY_SOCKET, vapralib::StatusTimeoutMs(), VAPRA_MAX_SUMMARY,
                                strText);
        if (iRet == 0) {
            // A refused document is logged and treated like a missing one. Summary_Parse leaves
            // *ppDoc null in that case, so setting it again further down loses nothing.
            iRet = Summary_Parse(strText.data(), strText.size(), ppDoc);
            if (iRet == 0)
                return 0;
            DIAG_LOG("Summary of %s refused: %d\n", pszUser, iRet);
        }
        bool bListed = false;
        iRet = Check_User(pszUser, &bListed);
        if (iRet != 0)
            return iRet;
        // Asked before bListed is looked at, so a running daemon gives "syncing" whatever the user
        // list says. When none runs, a listed user gets "error" and an unlisted one "stopped".
        if (Is_Daemon_Enabled(pszUser, nullptr))
            pszState = "syncing";
        else
            pszState = bListed ? "error" : "stopped";
    }
    *ppDoc = Summary_Empty(pszState);
    return *ppDoc ? 0 : kErrNoMemory;
}

std::string Summary_Text(json_object *pDoc, const char *pszUser)
{
    std::string str;
    const char *pszState = StrOf(pDoc, "state");
    // Every later line depends on a state being there, so a document without one gets this single
    // line.
    if (!pszState)
        return "No summary\n";
    // Escaped once here because the name goes into each of the commands offered below.
    std::string strUser = ForTerminal(pszUser ? pszUser : "USER");
    str += Words(pszState);
    int64_t llUp = CountOf(pDoc, "pending_upload");
    int64_t llDown = CountOf(pDoc, "pending_download");
    int64_t llBytes = CountOf(pDoc, "bytes_pending");
    std::string strLeft;
    // The parts are joined with commas and zero counts are left out. With 3 uploads, 1 download
    // and 3400000 bytes while syncing, the line is "Syncing: 3 files to upload, 1 file to
    // download, 3.4 MB".
    if (llUp > 0)
        strLeft = Files(llUp, "to upload");
    if (llDown > 0)
        strLeft += (strLeft.empty() ? "" : ", ") + Files(llDown, "to download");
    if (llBytes > 0)
        strLeft += (strLeft.empty() ? "" : ", ") + Bytes(llBytes);
    if (!strLeft.empty())
        str += ": " + strLeft;
    str += "\n";

    json_object *pProgress = Member(pDoc, "progress");
    // Both totals are 0 when there is no progress to show, and the line is then left out.
    int64_t llFilesTotal = CountOf(pProgress, "files_total");
    int64_t llBytesTotal = CountOf(pProgress, "bytes_total");
    if (llFilesTotal > 0 || llBytesTotal > 0)
        str += "Progress: " + std::to_string(CountOf(pProgress, "files_done")) + " of " +
               std::to_string(llFilesTotal) + " files, " + Bytes(CountOf(pProgress, "bytes_done")) + " of " +
               Bytes(llBytesTotal) + "\n";
    str += "Files in sync: " + std::to_string(CountOf(pDoc, "files_in_sync")) + "\n";
    json_object *pLast = Member(pDoc, "last_in_sync");
    str += "Last up to date: " +
           (pLast && json_object_is_type(pLast, json_type_int) ? LocalTime(json_object_get_int64(pLast))
                                                               : std::string("never")) +
           "\n";

    const char *pszReason = StrOf(pDoc, "halt_reason");
    // A reason is enough to show these lines under any state, and the state "halted" is enough
    // without a reason.
    if (strcmp(pszState, "halted") == 0 || pszReason) {
        str += "Halted";
        if (pszReason && *pszReason)
            str += ": " + ForTerminal(pszReason);
        str += "\n  If the sync folder is the right one: vapractl root " + strUser + " adopt\n";
    }
    json_object *pHeld = Member(pDoc, "held_deletions");
    // Anything but an array counts as empty, so json_object_array_length is not called on another
    // type.
    size_t iHeld = pHeld && json_object_is_type(pHeld, json_type_array) ? json_object_array_length(pHeld) : 0;
    for (size_t i = 0; i < iHeld; ++i) {
        json_object *pEntry = json_object_array_get_idx(pHeld, i);
        int64_t llCount = CountOf(pEntry, "count");
        str += "Deletions held: " + std::to_string(llCount) + (llCount == 1 ? " deletion " : " deletions ") +
               SideWords(StrOf(pEntry, "side")) + "\n";
    }
    // The commands take no side, so they are offered once after the list and not for each entry.
    if (iHeld > 0)
        str += "  Restore the files: vapractl deletions " + strUser + " restore\n" +
               "  Carry the deletions out: vapractl deletions " + strUser + " carry\n";

    json_object *pProblems = Member(pDoc, "problems");
    size_t iProblems = pProblems && json_object_is_type(pProblems, json_type_array)
                           ? json_object_array_length(pProblems)
                           : 0;
    int64_t llMore = CountOf(pDoc, "problems_more");
    // The total covers listed and unlisted problems: 1000 listed and 8 more print as 1008.
    if (iProblems > 0 || llMore > 0)
        str += "Problems: " + std::to_string(static_cast<int64_t>(iProblems) + llMore) + "\n";
    for (size_t i = 0; i < iProblems; ++i) {
        json_object *pProblem = json_object_array_get_idx(pProblems, i);
        const char *pszKind = StrOf(pProblem, "kind");
        const KindWords *pWords = WordsOfKind(pszKind ? pszKind : "");
        // Path, copy and text come from the document and pass through ForTerminal; the side and
        // kind are replaced by fixed words, so their raw strings are not printed.
        str += "  " + ForTerminal(StrOf(pProblem, "path")) + " (" + SideWords(StrOf(pProblem, "side")) +
               "): " + (pWords ? pWords->pszWhat : "a problem");
        const char *pszCopy = StrOf(pProblem, "copy");
        if (pszCopy)
            str += "; the other version is " + ForTerminal(pszCopy);
        const char *pszText = StrOf(pProblem, "text");
        if (pszText && *pszText)
            str += " (" + ForTerminal(pszText) + ")";
        // "since" may be null, and the time is then left out of the line.
        json_object *pSince = Member(pProblem, "since");
        if (pSince && json_object_is_type(pSince, json_type_int))
            str += ", since " + LocalTime(json_object_get_int64(pSince));
        str += "\n";
        if (pWords)
            str += std::string("    What to do: ") + pWords->pszDo + "\n";
    }
    if (llMore > 0)
        str += "  ... and " + std::to_string(llMore) + " more not listed\n";
    return str;
}
