// The status board as its clients read it: the whole table PrintMsg writes, as a string.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "vapra_util.h"

namespace board_print {

// The table's first and last line as the board prints them.
const std::string kOpen = "<table style=\"font-size:12px\">";
const std::string kClose = "</table>";

inline std::string Print(StatusManagement &board)
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *mem = open_memstream(&buf, &len);
    EXPECT_EQ(board.PrintMsg(mem), 0);
    fclose(mem);
    std::string out(buf, len);
    free(buf);
    return out;
}

}  // namespace board_print
