// The status board under concurrent use, as in the daemon: every thread adds and removes its
// own rows while the status server prints the table. Each printed table is read row by row:
// rows are never lost, doubled or torn, they stand in band order with the Top rows wrapped,
// a transfer row keeps its escaped display name and whole progress cells while its counters
// move, and the board ends idle. Built and run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "board_print.h"
#include "vapra_util.h"

namespace {

using board_print::kClose;
using board_print::kOpen;
using board_print::Print;

// What one printed table held, or the first fault found in it.
struct Reading {
    std::string strFault;
    int iRows = 0;
    bool bTransfer = false;
};

// Whether str is made of the characters of pszSet only, and not empty.
bool OnlyOf(const std::string &str, const char *pszSet)
{
    return !str.empty() && str.find_first_not_of(pszSet) == std::string::npos;
}

// Cuts strPrefix off the front of str: false when str does not begin with it.
bool Take(std::string &str, const std::string &strPrefix)
{
    if (str.compare(0, strPrefix.size(), strPrefix) != 0)
        return false;
    str.erase(0, strPrefix.size());
    return true;
}

// The text of str up to cEnd (cut off with it), or false when cEnd does not come.
bool TakeUntil(std::string &str, char cEnd, std::string &strPart)
{
    size_t n = str.find(cEnd);
    if (n == std::string::npos)
        return false;
    strPart = str.substr(0, n);
    str.erase(0, n + 1);
    return true;
}

// A worker's row "<tr><td>t<thread>:<round></td></tr>", wrapped in "<td colspan=\"4\">" when
// it stands in the Top band.
bool ReadWorkerRow(std::string row, int &t, int &k, bool &bWrapped)
{
    const std::string strWrap = "<td colspan=\"4\">";
    if (!Take(row, "<tr>"))
        return false;
    bWrapped = Take(row, strWrap);
    std::string strT, strK;
    if (!Take(row, "<td>t") || !TakeUntil(row, ':', strT) || !TakeUntil(row, '<', strK) ||
        !OnlyOf(strT, "0123456789") || !OnlyOf(strK, "0123456789"))
        return false;
    if (row != (bWrapped ? "/td></td></tr>" : "/td></tr>"))
        return false;
    t = std::stoi(strT);
    k = std::stoi(strK);
    return true;
}

// The two progress cells: a bar and a percentage, each with the tooltip
// " <speed> KB/s <elapsed> elapsed[ <left> left]".
bool ReadCells(std::string cells)
{
    std::string strTip, strValue, strTip2, strPercent;
    if (!Take(cells, "<td><abbr title=\"") || !TakeUntil(cells, '"', strTip) ||
        !Take(cells, "><progress value=\"") || !TakeUntil(cells, '"', strValue) ||
        !Take(cells, " ></progress></abbr></td><td><abbr title=\"") || !TakeUntil(cells, '"', strTip2) ||
        !Take(cells, ">&nbsp") || !TakeUntil(cells, '%', strPercent) || cells != "&nbsp</abbr></td>")
        return false;
    std::string strSpeed, strElapsed, strRest;
    if (strTip != strTip2 || !Take(strTip, " ") || !TakeUntil(strTip, ' ', strSpeed) || !Take(strTip, "KB/s ") ||
        !TakeUntil(strTip, ' ', strElapsed) || !OnlyOf(strSpeed, "0123456789.") ||
        !OnlyOf(strElapsed, "0123456789:"))
        return false;
    if (strTip != "elapsed") {
        if (!Take(strTip, "elapsed ") || !TakeUntil(strTip, ' ', strRest) || !OnlyOf(strRest, "0123456789:") ||
            strTip != "left")
            return false;
    }
    return OnlyOf(strValue, "0123456789.") && OnlyOf(strPercent, " 0123456789.");
}

// The transfer row: the Upload row of the escaped name, with or without its progress cells.
Reading Read(const std::string &table, int iThreads, const std::string &strTransferRow)
{
    Reading r;
    if (table.compare(0, kOpen.size(), kOpen) != 0 || table.size() < kOpen.size() + kClose.size() ||
        table.compare(table.size() - kClose.size(), kClose.size(), kClose) != 0) {
        r.strFault = "not one table";
        return r;
    }
    std::string body = table.substr(kOpen.size(), table.size() - kOpen.size() - kClose.size());
    if (body == "<tr>Idle</tr>")
        return r;
    std::vector<bool> seen(iThreads, false);
    int iLastBand = 0;
    size_t i = 0;
    while (i < body.size()) {
        size_t end = body.find("</tr>", i);
        if (body.compare(i, 4, "<tr>") != 0 || end == std::string::npos) {
            r.strFault = "torn at " + body.substr(i, 80);
            return r;
        }
        std::string row = body.substr(i, end + 5 - i);
        i = end + 5;
        ++r.iRows;
        if (row.compare(0, strTransferRow.size() - 5, strTransferRow, 0, strTransferRow.size() - 5) == 0) {
            // Mid band; the cells, when there, are whole.
            std::string cells = row.substr(strTransferRow.size() - 5, row.size() - strTransferRow.size());
            if (r.bTransfer || iLastBand > 1 || !(cells.empty() || ReadCells(cells))) {
                r.strFault = "transfer row " + row;
                return r;
            }
            r.bTransfer = true;
            iLastBand = 1;
            continue;
        }
        int t = 0, k = 0;
        bool bWrapped = false;
        if (!ReadWorkerRow(row, t, k, bWrapped)) {
            r.strFault = "unknown row " + row;
            return r;
        }
        int iBand = k % 3;
        if (t >= iThreads || seen[t] || bWrapped != (iBand == 0) || iBand < iLastBand) {
            r.strFault = "misplaced or doubled row " + row + " in " + body;
            return r;
        }
        seen[t] = true;
        iLastBand = iBand;
    }
    return r;
}

TEST(StatusBoardStress, AddRemoveWhilePrinting)
{
    StatusManagement board;
    const int kThreads = 6;  // with the transfer row, fewer than eight slots: every add must succeed
    const int kRounds = 3000;
    std::atomic<bool> stop{false};
    std::atomic<int> refused{0};
    std::atomic<long> prints{0};
    const std::string strName = GetDisplayFileName("/d/a&<b>.txt");
    ASSERT_EQ(strName, "<abbr title=\"/d/a&amp;&lt;b&gt;.txt\">a&amp;&lt;b&gt;.txt</abbr>");
    const std::string strTransferRow =
        "<tr><td style=\"width:15px\"><abbr title=\"Uploading\"><b>\u21E7</b></abbr></td>"
        "<td style=\"width:175px \"><pre>" +
        strName + "</pre></td></tr>";

    testing::internal::CaptureStderr();
    std::thread printer([&] {
        while (!stop) {
            Reading r = Read(Print(board), kThreads, strTransferRow);
            EXPECT_EQ(r.strFault, "");
            if (!r.strFault.empty())
                break;
            ++prints;
        }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            int sid = -1;
            for (int k = 0; k < kRounds; ++k) {
                StatusManagement::Pos pos = static_cast<StatusManagement::Pos>(k % 3);
                if (board.Add(&sid, pos, "<td>t%d:%d</td>", t, k) < 0)
                    ++refused;
                if (k % 5 == 0)
                    board.Remove(&sid);
            }
            board.Remove(&sid);
        });
    }
    // A transfer whose counters move while its row is printed.
    std::thread transfer([&] {
        ProgressStatus ps;
        int sid = -1;
        for (int k = 0; k < kRounds / 10; ++k) {
            ps.Reset();
            ps.iTotal = 1000;
            if (board.AddSyncStatus(&sid, strName, StatusManagement::Upload, &ps) < 0)
                ++refused;
            for (int step = 0; step <= 10; ++step) {
                ps.iCurrent = step * 100;
                ps.UpdateBandwidth();
            }
            board.Remove(&sid);
        }
    });
    for (std::thread &w : workers)
        w.join();
    transfer.join();
    stop = true;
    printer.join();
    testing::internal::GetCapturedStderr();

    EXPECT_EQ(refused.load(), 0);
    EXPECT_GT(prints.load(), 0);
    EXPECT_EQ(Print(board), kOpen + "<tr>Idle</tr>" + kClose);
}

std::string Cells(const std::string &tip, const std::string &value, const std::string &percent)
{
    return "<td><abbr title=\"" + tip + "\"><progress value=\"" + value +
           "\" ></progress></abbr></td><td><abbr title=\"" + tip + "\">&nbsp" + percent + "%&nbsp</abbr></td>";
}

// The reading itself tells the faults apart (a check that passed everything would prove
// nothing above).
TEST(StatusBoardStress, ReadingFindsTheFaults)
{
    const std::string strTransfer = "<tr><td>X</td></tr>";
    struct Case {
        std::string body;
        bool bFault;
    } cases[] = {
        {"<tr>Idle</tr>", false},
        {"<tr><td colspan=\"4\"><td>t0:3</td></td></tr><tr><td>t1:4</td></tr><tr><td>t2:5</td></tr>", false},
        {"<tr><td>t1:4</td></tr><tr><td colspan=\"4\"><td>t0:3</td></td></tr>", true},  // Top after Mid
        {"<tr><td>t0:3</td></tr>", true},                                               // Top not wrapped
        {"<tr><td colspan=\"4\"><td>t0:4</td></td></tr>", true},                        // Mid wrapped
        {"<tr><td>t1:4</td></tr><tr><td>t1:7</td></tr>", true},                         // one thread twice
        {"<tr><td>t1:4</td></tr><tr><td>t2:", true},                                    // torn
        {"<tr><td>t1:4</td></tr>junk", true},
        {"<tr><td>X</td></tr><tr><td>t2:5</td></tr>", false},
        {"<tr><td>t2:5</td></tr><tr><td>X</td></tr>", true},  // Mid after Bottom
        {"<tr><td colspan=\"4\"><td>t0:3</td></tr>", true},   // wrap not closed
        {"<tr><td>X</td>" + Cells(" 1.5 KB/s 00:00:02 elapsed 00:01:00 left", "0.5", "50.0") + "</tr>", false},
        {"<tr><td>X</td>" + Cells(" 1.5 KB/s 00:00:02 elapsed", "0.5", " 5.0") + "</tr>", false},
        {"<tr><td>X</td>" + Cells(" 1.5 KB/s 00:00:02 elap", "0.5", "50.0") + "</tr>", true},  // torn tooltip
        {"<tr><td>X</td><td><abbr title=\" 1.5 KB/s 00:00:02 elapsed\"><progress value=\"0.5\" ></progress></abbr></td></tr>",
         true},  // one cell only
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.bFault, !Read(kOpen + c.body + kClose, 3, strTransfer).strFault.empty()) << c.body;
    EXPECT_FALSE(Read("<table><tr>Idle</tr></table>", 3, strTransfer).strFault.empty());
}

}  // namespace
