/*
 * Pins the exact text error_report builds from a message and its causes.
 */
#include "plimo/app/entry/app_main.hpp"

#include <gtest/gtest.h>

using namespace plimo;
using namespace plimo::app;

TEST(AppMain, ErrorReportWithCauses) {
  EXPECT_EQ(error_report({"boom", {}}), "Error: boom\n");
  EXPECT_EQ(error_report({"보낼 수 없어요", {"socket closed\nby peer"}}),
            "Error: 보낼 수 없어요\n\nCaused by:\n    socket closed\n    by peer\n");
  // With two causes each gets an index, and a continuation line is indented seven spaces, past "1:
  // ".
  EXPECT_EQ(error_report({"top", {"mid", "low\nline"}}),
            "Error: top\n\nCaused by:\n    0: mid\n    1: low\n       line\n");
}
