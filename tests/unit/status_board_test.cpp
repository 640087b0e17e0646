// Status board: the HTML table byte for byte (idle, band and slot order, Top wrapping,
// progress cells and their tooltip), slot replacement and the ninth row, durations, and the
// display names with their cut and HTML escaping.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "board_print.h"
#include "vapra_errors.h"
#include "vapra_util.h"

namespace {

using board_print::kClose;
using board_print::kOpen;
using board_print::Print;

// Expected text of the two progress cells, which share one tooltip. percent brings its own
// padding: values below ten come as " 4.9", so the column keeps four characters.
std::string Cells(const std::string &tip, const std::string &value, const std::string &percent)
{
    return "<td><abbr title=\"" + tip + "\"><progress value=\"" + value +
           "\" ></progress></abbr></td><td><abbr title=\"" + tip + "\">&nbsp" + percent + "%&nbsp</abbr></td>";
}

// The table is spelled out here, while the other tests build theirs from kOpen and kClose. Empty
// slots must report Mid.
TEST(StatusBoard, IdleTableAndNullStream)
{
    StatusManagement board;
    EXPECT_EQ(Print(board), "<table style=\"font-size:12px\"><tr>Idle</tr></table>");
    EXPECT_EQ(board.PrintMsg(nullptr), kErrInvalid);
    for (int i = 0; i < StatusManagement::STATUS_SLOTS; ++i)
        EXPECT_EQ(board.aPos[i], StatusManagement::Mid);
}

// Slots are handed out in call order, 0 to 4, but printed by band first: 2 and 4 (Top), 1 and 3
// (Mid), then 0 (Bottom).
TEST(StatusBoard, BandThenSlotOrderAndTopWrapping)
{
    StatusManagement board;
    int bottom = -1, mid1 = -1, top = -1, mid3 = -1, topWithProgress = -1;
    ProgressStatus idle;  // iCurrent still 0: no progress cells
    EXPECT_EQ(board.Add(&bottom, StatusManagement::Bottom, "<td>B%d</td>", 0), 0);
    EXPECT_EQ(board.Add(&mid1, StatusManagement::Mid, "<td>M1</td>"), 1);
    EXPECT_EQ(board.Add(&top, StatusManagement::Top, "Indexing %s...", "Local Files"), 2);
    EXPECT_EQ(board.Add(&mid3, StatusManagement::Mid, "<td>M3</td>"), 3);
    // Passing a ProgressStatus is enough to leave a Top row unwrapped, even while its counters
    // stand at zero and no cells are printed.
    EXPECT_EQ(board.Add(&topWithProgress, StatusManagement::Top, &idle, "<td>TP</td>"), 4);
    EXPECT_EQ(Print(board), kOpen + "<tr><td colspan=\"4\">Indexing Local Files...</td></tr>" +
                                "<tr><td>TP</td></tr>" + "<tr><td>M1</td></tr><tr><td>M3</td></tr>" +
                                "<tr><td>B0</td></tr>" + kClose);

    // Removing frees the slot and writes -1 back; the next add takes the lowest free slot.
    EXPECT_EQ(board.Remove(&mid1), -1);
    EXPECT_EQ(mid1, -1);
    int late = -1;
    // Slots 0, 2, 3 and 4 are still held, so the new row gets 1 and prints ahead of M3 in slot 3:
    // within a band the slot decides, not the age of the row.
    EXPECT_EQ(board.Add(&late, StatusManagement::Mid, "<td>L</td>"), 1);
    EXPECT_EQ(Print(board), kOpen + "<tr><td colspan=\"4\">Indexing Local Files...</td></tr>" +
                                "<tr><td>TP</td></tr>" + "<tr><td>L</td></tr><tr><td>M3</td></tr>" +
                                "<tr><td>B0</td></tr>" + kClose);
}

// Add on a number that still names a row drops that row first. Slot 0 is then the lowest free one,
// so a keeps its number while its row moves from Top to Bottom and loses the wrapping.
TEST(StatusBoard, AddReplacesTheCallersRow)
{
    StatusManagement board;
    int a = -1, b = -1;
    board.Add(&a, StatusManagement::Top, "first");
    board.Add(&b, StatusManagement::Top, "second");
    EXPECT_EQ(board.Add(&a, StatusManagement::Bottom, "<td>third</td>"), 0);  // reuses its slot
    EXPECT_EQ(Print(board), kOpen + "<tr><td colspan=\"4\">second</td></tr><tr><td>third</td></tr>" + kClose);

    // A stale number whose row is gone: logged, otherwise harmless.
    int stale = 5;
    // Capturing has to begin before Remove, since the message is written during the call. Slot 5
    // is within the board but empty.
    testing::internal::CaptureStderr();
    EXPECT_EQ(board.Remove(&stale), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Remove Empty Status 5\n"), std::string::npos);
    EXPECT_EQ(stale, -1);
    // 42 lies past the last slot, so it must not be used as an index; the caller's number is still
    // set back to -1.
    int outside = 42;
    board.Remove(&outside);
    EXPECT_EQ(outside, -1);

    board.Remove(&a);
    board.Remove(&b);
    EXPECT_EQ(Print(board), kOpen + "<tr>Idle</tr>" + kClose);
}

TEST(StatusBoard, NinthRowIsRefused)
{
    StatusManagement board;
    int ids[StatusManagement::STATUS_SLOTS];
    std::string rows;
    for (int i = 0; i < StatusManagement::STATUS_SLOTS; ++i) {
        // Add reads the number before it writes it: a leftover value could name another row and
        // remove it, so -1 has to be there first.
        ids[i] = -1;
        EXPECT_EQ(board.Add(&ids[i], StatusManagement::Mid, "<td>%d</td>", i), i);
        rows += "<tr><td>" + std::to_string(i) + "</td></tr>";
    }
    int ninth = -1;
    // A refused add leaves both the caller's -1 and the eight printed rows as they were.
    EXPECT_EQ(board.Add(&ninth, StatusManagement::Mid, "<td>nine</td>"), -1);
    EXPECT_EQ(ninth, -1);
    EXPECT_EQ(Print(board), kOpen + rows + kClose);

    // With the board full, re-adding a held row frees it first and so still succeeds.
    EXPECT_EQ(board.Add(&ids[3], StatusManagement::Mid, "<td>again</td>"), 3);
}

// The board keeps the pointer to ps and reads the counters at print time, so the changes below
// show up without another Add. It also means that ps must outlive its row.
TEST(StatusBoard, ProgressCellsAndTooltip)
{
    StatusManagement board;
    ProgressStatus ps;
    int sid = -1;
    board.AddSyncStatus(&sid, GetDisplayFileName("/docs/a.txt"), StatusManagement::Upload, &ps);
    const std::string row = "<td style=\"width:15px\"><abbr title=\"Uploading\"><b>\u21E7</b></abbr></td>"
                            "<td style=\"width:175px \"><pre><abbr title=\"/docs/a.txt\">a.txt</abbr></pre></td>";
    // Nothing moved yet: no progress cells.
    EXPECT_EQ(Print(board), kOpen + "<tr>" + row + "</tr>" + kClose);

    // Speed 0 (nothing since the window began): the tooltip has no remaining time.
    ps.iTotal = 1000;
    // A non-zero iCurrent brings the cells in: 500 of 1000 gives 0.5 and 50.0. With iBWLastLoc
    // equal to it, no bytes fall in the open window and the speed is 0.
    ps.iCurrent = 500;
    ps.iBWLastLoc = 500;
    // 65 seconds print as 00:01:05. The clock may tick before Print reads it, so 66 is accepted
    // too.
    ps.tStartTime = time(nullptr) - 65;
    std::string out = Print(board);
    std::string tip65 = " 0.0 KB/s 00:01:05 elapsed", tip66 = " 0.0 KB/s 00:01:06 elapsed";
    EXPECT_TRUE(out == kOpen + "<tr>" + row + Cells(tip65, "0.5", "50.0") + "</tr>" + kClose ||
                out == kOpen + "<tr>" + row + Cells(tip66, "0.5", "50.0") + "</tr>" + kClose)
        << out;

    // 100 KiB/s measured over a long previous window: 190 s left, 4.9 % done.
    ps.iCurrent = 1000000;
    ps.iBWLastLoc = 0;
    ps.iBWLastBW = 102400;
    ps.dLastDuration = 1e12;
    ps.iTotal = 1000000 + 102400L * 190;
    timeval tvNow;
    gettimeofday(&tvNow, nullptr);
    ps.tvBWLastTime = tvNow;
    ps.tStartTime = time(nullptr) - 65;
    out = Print(board);
    tip65 = " 100.0 KB/s 00:01:05 elapsed 00:03:10 left";
    tip66 = " 100.0 KB/s 00:01:06 elapsed 00:03:10 left";
    EXPECT_TRUE(out == kOpen + "<tr>" + row + Cells(tip65, "0.0", " 4.9") + "</tr>" + kClose ||
                out == kOpen + "<tr>" + row + Cells(tip66, "0.0", " 4.9") + "</tr>" + kClose)
        << out;

    // A resumed transfer counts the part already in place.
    ps.iResumeFrom = 3000;
    ps.iTotal = 1000;
    ps.iCurrent = 1000;
    EXPECT_DOUBLE_EQ(ps.GetPercentage(), 100.0);
    // Cleared as well, so that the offset cannot keep the divisor above zero.
    ps.iResumeFrom = 0;
    ps.iTotal = 0;
    EXPECT_EQ(ps.GetPercentage(), 0.0);  // unknown size: no division by zero
    board.Remove(&sid);
}

// The test moves the start of the window back instead of sleeping, and its bounds leave room for a
// slow run.
TEST(ProgressStatus, SpeedWindows)
{
    ProgressStatus ps;
    EXPECT_EQ(ps.GetSpeed(), 0);
    // With speed 0 there is no estimate, and the remaining time is 0 rather than a division by
    // zero.
    EXPECT_EQ(ps.GetRemainTime(), 0);

    // A window shorter than a second is left open.
    ps.iCurrent = 4096;
    // iBWLastLoc stays at 0, so these 4096 bytes are still counted when the window closes.
    ps.UpdateBandwidth();
    EXPECT_EQ(ps.iBWLastBW, 0);
    EXPECT_EQ(ps.iBWLastLoc, 0);

    // Two seconds ago: the window closes with about 2048 bytes per second.
    ps.tvBWLastTime.tv_sec -= 2;
    // 4096 bytes over at least 2 s give at most 2048 per second; time spent running can only lower
    // that. iBWLastLoc then moves up to 4096 so the same bytes are not counted again.
    ps.UpdateBandwidth();
    EXPECT_GT(ps.iBWLastBW, 1500);
    EXPECT_LE(ps.iBWLastBW, 2048);
    EXPECT_EQ(ps.iBWLastLoc, 4096);
    EXPECT_GE(ps.dLastDuration, 2.0);
    EXPECT_LT(ps.dLastDuration, 3.0);

    // The closed window still counts while the new one is short.
    int speed = ps.GetSpeed();
    EXPECT_GT(speed, 1000);
    // Leaves ten seconds' worth of bytes to go. GetRemainTime measures the speed anew on each
    // call, hence the margin of one second either way.
    ps.iTotal = 4096 + 10L * speed;
    EXPECT_GE(ps.GetRemainTime(), 9);
    EXPECT_LE(ps.GetRemainTime(), 11);

    ps.Reset();
    EXPECT_EQ(ps.iCurrent, 0);
    EXPECT_EQ(ps.iBWLastBW, 0);
    EXPECT_EQ(ps.dLastDuration, 0.0);
}

TEST(StatusBoard, SyncAndErrorRows)
{
    struct Case {
        StatusManagement::SyncType type;
        const char *word;
        const char *symbol;
    } cases[] = {
        {StatusManagement::Upload, "Uploading", "\u21E7"},
        {StatusManagement::Download, "Downloading", "\u21E9"},
        {StatusManagement::Update, "Updating", "\u21C5"},
        {StatusManagement::Verify, "Verifing", "\u21BA"},
    };
    for (const Case &c : cases) {
        // A fresh board per case keeps the row alone in its table; ps is still at zero, so no
        // progress cells follow.
        StatusManagement board;
        int sid = -1;
        ProgressStatus ps;
        board.AddSyncStatus(&sid, "N", c.type, &ps);
        EXPECT_EQ(Print(board), kOpen + "<tr><td style=\"width:15px\"><abbr title=\"" + c.word + "\"><b>" +
                                    c.symbol +
                                    "</b></abbr></td><td style=\"width:175px \"><pre>N</pre></td></tr>" + kClose);
    }
    StatusManagement board;
    int sid = -1;
    // The board prints the name as given, tags included, so escaping is up to the caller, here
    // through GetDisplayFileName. The message takes a third cell.
    board.AddErrorStatus(&sid, GetDisplayFileName("/x/<b>&.txt"), "No space");
    EXPECT_EQ(Print(board),
              kOpen +
                  "<tr><td style=\"width:15px\"><abbr title=\"ERROR\"><b>\u2716</b></abbr></td>"
                  "<td style=\"width:175px \"><pre><abbr title=\"/x/&lt;b&gt;&amp;.txt\">&lt;b&gt;&amp;.txt"
                  "</abbr></pre></td><td>No space</td></tr>" +
                  kClose);
}

// The text goes behind what the buffer already holds, which must therefore be a terminated string.
// A days field appears from 86400 on: 90061 is 86400 + 3600 + 60 + 1.
TEST(StatusBoard, SecToStringAppends)
{
    struct Case {
        long sec;
        const char *text;
    } cases[] = {
        {0, "00:00:00"},     {59, "00:00:59"},       {3725, "01:02:05"},
        {86399, "23:59:59"}, {86400, "01:00:00:00"}, {90061, "01:01:01:01"},
    };
    StatusManagement board;
    for (const Case &c : cases) {
        char buf[64] = "x";
        board.SecToString(c.sec, buf, sizeof(buf));
        EXPECT_EQ(std::string(buf), std::string("x") + c.text) << c.sec;
    }
    // The size is that of the whole buffer, not the room left: six bytes hold "ab", three
    // characters of "01:02:05" and the terminator.
    char small[6] = "ab";
    board.SecToString(3725, small, sizeof(small));
    EXPECT_EQ(std::string(small), "ab01:");  // cut to the buffer, still terminated
}

// Characters are taken until 15 columns are reached, so a two-column one may end at 16: eight of
// them fit, a ninth is cut. The mark "... " is added when something was left out.
TEST(GetDisplayFileName, CutAndEscape)
{
    const std::string han = "\xE5\xAD\x97";  // one three-byte, two-column character
    std::string nineHan, eightHan;
    for (int i = 0; i < 9; ++i)
        nineHan += han;
    for (int i = 0; i < 8; ++i)
        eightHan += han;
    struct Case {
        std::string path;
        std::string shown;
    } cases[] = {
        {"/a/abcdefghijklmnopqrst", "abcdefghijklmno... "},
        {"/a/abcdefghijklmno", "abcdefghijklmno"},
        {"/" + nineHan, eightHan + "... "},
        {"/" + eightHan, eightHan},
        {"/abcdefghijklmn" + han, "abcdefghijklmn" + han},  // 14 columns, then one more char
        {"/abcdefghijklmn" + han + "z", "abcdefghijklmn" + han + "... "},
        {"/abc\xE5\xAD", "abc... "},  // a sequence cut short
        {"plain", "plain"},
        {"/d/a&b\"c<d>e.txt", "a&amp;b&quot;c&lt;d&gt;e.txt"},
        {"/aaaaaaaaaaaaaa&bbb", "aaaaaaaaaaaaaa&amp;... "},  // cut before escaping
    };
    for (const Case &c : cases) {
        // The expected title is escaped here by hand from the whole path, since the tooltip is not
        // cut.
        std::string title;
        for (char ch : c.path) {
            switch (ch) {
            case '&': title += "&amp;"; break;
            case '<': title += "&lt;"; break;
            case '>': title += "&gt;"; break;
            case '"': title += "&quot;"; break;
            default: title += ch;
            }
        }
        EXPECT_EQ(GetDisplayFileName(c.path.c_str()), "<abbr title=\"" + title + "\">" + c.shown + "</abbr>")
            << c.path;
    }
    // The name is cut after 15 characters, just before the quote. An "&amp;" already in the path
    // is plain text and gets escaped again.
    EXPECT_EQ(GetDisplayFileName("/d/<b onmouseover=\"x\">&amp;"),
              "<abbr title=\"/d/&lt;b onmouseover=&quot;x&quot;&gt;&amp;amp;\">&lt;b onmouseover=... </abbr>");
}

// The result is the byte length announced by a UTF-8 lead byte, not the columns: 0xE5 gives 3 for
// a character two columns wide. A stray byte still counts as 1, so a scan moves on.
TEST(GetDisplayFileName, CharWidth)
{
    EXPECT_EQ(GetCharWidth('a'), 1);
    EXPECT_EQ(GetCharWidth(0x80), 1);  // a stray continuation byte
    EXPECT_EQ(GetCharWidth(0xC3), 2);
    EXPECT_EQ(GetCharWidth(0xE5), 3);
    EXPECT_EQ(GetCharWidth(0xF0), 4);
    EXPECT_EQ(GetCharWidth(0xFC), 6);
    EXPECT_EQ(GetCharWidth(0xFF), 6);
}

}  // namespace
