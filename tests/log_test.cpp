#include "platform/log.h"

#include <gtest/gtest.h>

namespace {

std::tm at(int year, int month, int day, int hour, int minute, int second) {
    std::tm time{};
    time.tm_year = year - 1900;
    time.tm_mon = month - 1;
    time.tm_mday = day;
    time.tm_hour = hour;
    time.tm_min = minute;
    time.tm_sec = second;
    return time;
}

TEST(LogEntry, StampIsZeroPaddedLocalDateAndTime) {
    EXPECT_EQ(formatLogEntry(at(2026, 1, 2, 3, 4, 5), "Enjoy, bye."), "2026/01/02 03:04:05 Enjoy, bye.\n");
    EXPECT_EQ(formatLogEntry(at(987, 12, 31, 23, 59, 59), "x"), "0987/12/31 23:59:59 x\n");
    EXPECT_EQ(formatLogEntry(at(12026, 6, 7, 0, 0, 0), "x"), "12026/06/07 00:00:00 x\n");
}

TEST(LogEntry, LineFeedIsAddedOnlyWhereMissing) {
    const std::tm time = at(2026, 12, 15, 8, 0, 0);
    EXPECT_EQ(formatLogEntry(time, "Couldn't Save Image\nwrite x: y"),
              "2026/12/15 08:00:00 Couldn't Save Image\nwrite x: y\n");
    EXPECT_EQ(formatLogEntry(time, "ends\n"), "2026/12/15 08:00:00 ends\n");
    EXPECT_EQ(formatLogEntry(time, ""), "2026/12/15 08:00:00 \n");
}

}  // namespace
