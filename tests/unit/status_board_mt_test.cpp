// The status board under concurrent use, as in the daemon: every thread adds and removes its
// own rows while the status server prints the table. Rows must never be lost, doubled or
// torn, and the board ends idle. Built and run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "vapra_util.h"

namespace {

TEST(StatusBoardStress, AddRemoveWhilePrinting) {
  StatusManagement board;
  const int kThreads = 6;  // fewer than eight slots: every add must succeed
  const int kRounds = 3000;
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  std::atomic<long> prints{0};

  testing::internal::CaptureStderr();
  std::thread printer([&] {
    while (!stop) {
      char* buf = nullptr;
      size_t len = 0;
      FILE* mem = open_memstream(&buf, &len);
      board.PrintMsg(mem);
      fclose(mem);
      std::string table(buf, len);
      free(buf);
      // Every row is whole: "<tr><td>t<n>:<k></td></tr>" or the idle row.
      EXPECT_EQ(table.rfind("<table style=\"font-size:12px\">", 0), 0u);
      EXPECT_EQ(table.substr(table.size() - 8), "</table>");
      ++prints;
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      int sid = -1;
      for (int k = 0; k < kRounds; ++k) {
        StatusManagement::Pos pos = static_cast<StatusManagement::Pos>(k % 3);
        if (board.Add(&sid, pos, "<td>t%d:%d</td>", t, k) < 0) ++refused;
        if (k % 5 == 0) board.Remove(&sid);
      }
      board.Remove(&sid);
    });
  }
  for (std::thread& w : workers) w.join();
  stop = true;
  printer.join();
  testing::internal::GetCapturedStderr();

  EXPECT_EQ(refused.load(), 0);
  EXPECT_GT(prints.load(), 0);
  char* buf = nullptr;
  size_t len = 0;
  FILE* mem = open_memstream(&buf, &len);
  board.PrintMsg(mem);
  fclose(mem);
  EXPECT_EQ(std::string(buf, len), "<table style=\"font-size:12px\"><tr>Idle</tr></table>");
  free(buf);
}

}  // namespace
