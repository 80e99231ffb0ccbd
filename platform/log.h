#pragma once

#include <ctime>
#include <string>
#include <string_view>

// Makes standard error safe to write to before anything else is opened: a
// closed descriptor 0, 1 or 2 is pointed at the null device (so no file the run
// creates can take its place and receive log entries), and a reader that went
// away makes writes fail instead of killing the process. On Windows, a run
// without a usable standard error (one that Task Scheduler starts) appends its
// entries to daywall.log in the working directory instead; a log past 1 MiB is
// first moved to daywall.log.old. A log that cannot be opened or written loses
// the entries and nothing else.
void prepareLog();

// One time-stamped entry on standard error, written with a single write so that
// entries of runs sharing a log never interleave. A failed write is ignored.
void logInfo(std::string_view message);

// Logs the entry and ends the process at once with exit status 1.
[[noreturn]] void logFatal(std::string_view message);

// "YYYY/MM/DD HH:MM:SS message\n" for the given local time; the line feed is
// added only where the message does not already end with one.
std::string formatLogEntry(const std::tm& localTime, std::string_view message);
