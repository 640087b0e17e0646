// The daemon's status board: eight HTML rows printed as one table for the status socket.
// Messages are formatted once when added; PrintMsg rebuilds the table for every client.
// tLock is the last lock in the order: nothing else is taken while it is held (the log and
// the output stream's own lock excepted).
#include "vapra_errors.h"
#include "vapra_util.h"

#include <stdlib.h>

// Keeps up to eight preformatted rows and turns them into one HTML table on request. vAdd puts a
// row into the lowest free slot and writes its number to the caller's variable, which Remove later
// uses to free it. A non-null apszMsg entry marks a slot as used, so text, position and progress
// pointer change together under tLock. PrintMsg holds that lock for the whole table and reads
// progress objects through stored pointers, so a row must be removed before its ProgressStatus is
// destroyed.
StatusManagement::StatusManagement()
{
    for (int i = 0; i < STATUS_SLOTS; ++i) {
        apszMsg[i] = nullptr;
        pProgressStatuss[i] = nullptr;
        aPos[i] = Mid;
    }
    pthread_mutex_init(&tLock, nullptr);
}

StatusManagement::~StatusManagement()
{
    for (int i = 0; i < STATUS_SLOTS; ++i) {
        free(apszMsg[i]);
        apszMsg[i] = nullptr;
    }
    pthread_mutex_destroy(&tLock);
}

int StatusManagement::Remove(int *piSID)
{
    if (!piSID)
        return -1;
    Lock lock(&tLock);
    int iSID = *piSID;
    if (iSID >= 0 && iSID < STATUS_SLOTS) {
        if (apszMsg[iSID]) {
            free(apszMsg[iSID]);
            apszMsg[iSID] = nullptr;
            // Once Remove has returned, PrintMsg can no longer reach the progress object through
            // this slot.
            pProgressStatuss[iSID] = nullptr;
        } else {
            DIAG_LOG("Remove Empty Status %d\n", iSID);
        }
    }
    *piSID = -1;
    // -1 is also the "no row" number, so the result says nothing about whether a row was there.
    return -1;
}

int StatusManagement::vAdd(int *piSID, Pos pos, ProgressStatus *pPS, const char *fmt, va_list args)
{
    if (!piSID || !fmt)
        return -1;
    // Remove takes tLock itself and the mutex is not recursive, so this must come before the lock
    // below. The old row is gone even if the add then fails, and the new one may land in another
    // slot.
    Remove(piSID);

    Lock lock(&tLock);
    int iSID = -1;
    for (int i = 0; i < STATUS_SLOTS; ++i) {
        if (!apszMsg[i]) {
            iSID = i;
            break;
        }
    }
    if (iSID >= 0) {
        char *pszMsg = nullptr;
        // vasprintf allocates with malloc, which matches the free in Remove and the destructor.
        // After a failure pszMsg is not usable, so it is not stored.
        if (vasprintf(&pszMsg, fmt, args) < 0) {
            // Out of memory: show nothing rather than a half row.
            iSID = -1;
        } else {
            apszMsg[iSID] = pszMsg;
            aPos[iSID] = pos;
            pProgressStatuss[iSID] = pPS;
            DIAG_LOG("Add Status: %s\n", pszMsg);
        }
    }
    *piSID = iSID;
    return iSID;
}

// The text is formatted before the call returns, so the arguments need not outlive it.
int StatusManagement::Add(int *piSID, Pos pos, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int iRet = vAdd(piSID, pos, nullptr, fmt, args);
    va_end(args);
    return iRet;
}

int StatusManagement::Add(int *piSID, Pos pos, ProgressStatus *pPS, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int iRet = vAdd(piSID, pos, pPS, fmt, args);
    va_end(args);
    return iRet;
}

int StatusManagement::PrintMsg(FILE *file)
{
    if (!file)
        return kErrInvalid;
    Lock lock(&tLock);
    fputs("<table style=\"font-size:12px\">", file);
    bool bAnyRow = false;
    // One pass over the slots per position: with slot 0 Mid, 1 Bottom and 2 Top, the order printed
    // is 2, 0, 1.
    for (int iPos = Top; iPos <= Bottom; ++iPos) {
        for (int i = 0; i < STATUS_SLOTS; ++i) {
            if (!apszMsg[i] || aPos[i] != iPos)
                continue;
            bAnyRow = true;
            ProgressStatus *pPS = pProgressStatuss[i];
            fputs("<tr>", file);
            // A plain Top message gets one cell across four columns. Other texts bring their own
            // cells: AddSyncStatus writes two, and the progress part below adds two more.
            if (!pPS && aPos[i] == Top)
                fprintf(file, "<td colspan=\"4\">%s</td>", apszMsg[i]);
            else
                fputs(apszMsg[i], file);
            if (pPS && pPS->iCurrent != 0) {
                long lRemain = (long)pPS->GetRemainTime();
                char szTip[4096];
                // SecToString appends, so the tip must already be a terminated string here. At
                // 2048 bytes per second, 75 s after the start and with 40 s to go, it ends as "
                // 2.0 KB/s 00:01:15 elapsed 00:00:40 left".
                snprintf(szTip, sizeof(szTip), " %.1lf KB/s ", pPS->GetSpeed() / 1024.0);
                SecToString((long)(time(nullptr) - pPS->tStartTime), szTip, sizeof(szTip));
                size_t iUsed = strlen(szTip);
                snprintf(szTip + iUsed, sizeof(szTip) - iUsed, " elapsed");
                // GetRemainTime gives 0 while the speed is 0, and the "left" part is then omitted.
                if (lRemain > 0) {
                    iUsed = strlen(szTip);
                    snprintf(szTip + iUsed, sizeof(szTip) - iUsed, " ");
                    SecToString(lRemain, szTip, sizeof(szTip));
                    iUsed = strlen(szTip);
                    snprintf(szTip + iUsed, sizeof(szTip) - iUsed, " left");
                }
                double dPercent = pPS->GetPercentage();
                fprintf(file, "<td><abbr title=\"%s\"><progress value=\"%.1lf\" ></progress></abbr></td>", szTip,
                        dPercent / 100);
                fprintf(file, "<td><abbr title=\"%s\">&nbsp%4.1lf%%&nbsp</abbr></td>", szTip, dPercent);
            }
            fputs("</tr>", file);
        }
    }
    if (!bAnyRow)
        fputs("<tr>Idle</tr>", file);
    fputs("</table>", file);
    return 0;
}

int GetCharWidth(unsigned char c)
{
    // 0x41 has no leading one-bit and gives 1; 0xE4 (11100100) gives 3. A continuation byte such
    // as 0x80 gives 1.
    int iLen = 0;
    while (iLen < 6 && (c & (0x80 >> iLen)))
        ++iLen;
    return iLen == 0 ? 1 : iLen;
}

namespace {

// Ampersand, less-than, greater-than and double quote as character references.
std::string EscapeHtml(const char *psz, size_t iLen)
{
    std::string strOut;
    strOut.reserve(iLen + 16);
    for (size_t i = 0; i < iLen; ++i) {
        switch (psz[i]) {
        case '&': strOut += "&amp;"; break;
        case '<': strOut += "&lt;"; break;
        case '>': strOut += "&gt;"; break;
        case '"': strOut += "&quot;"; break;
        default: strOut += psz[i]; break;
        }
    }
    return strOut;
}

}  // namespace

std::string GetDisplayFileName(const char *pszFilePath)
{
    if (!pszFilePath)
        pszFilePath = "";
    const char *pszName = strrchr(pszFilePath, '/');
    pszName = pszName ? pszName + 1 : pszFilePath;
    size_t iNameLen = strlen(pszName);

    // At most 15 one-column characters or 8 two-column ones; never split a sequence.
    size_t iTaken = 0;
    int iColumns = 0;
    // The limit is tested before a character is taken, so a wide one starting at column 14 still
    // fits and ends at 16.
    while (iTaken < iNameLen && iColumns <= 14) {
        int iSeq = GetCharWidth((unsigned char)pszName[iTaken]);
        // A sequence cut off by the end of the name stops the loop; the leftover bytes then bring
        // the "... " suffix.
        if (iTaken + (size_t)iSeq > iNameLen)
            break;
        iTaken += (size_t)iSeq;
        iColumns += iSeq == 1 ? 1 : 2;
    }

    // Escaping comes after the cut, so a character reference is never split and "&" counts as one
    // column.
    std::string strShort = EscapeHtml(pszName, iTaken);
    if (iTaken < iNameLen)
        strShort += "... ";
    return "<abbr title=\"" + EscapeHtml(pszFilePath, strlen(pszFilePath)) + "\">" + strShort + "</abbr>";
}
