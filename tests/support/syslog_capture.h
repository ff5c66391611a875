// The test binaries define syslog and its fortified variants, so every message that the
// libraries log lands here instead of in the system log.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovutest {

struct LogLine {
    int priority;
    std::string text;  // formatted, e.g. "lib/rules.cpp:42 get rule failed , id=7"
};

std::vector<LogLine> CapturedLogs();
void ClearLogs();
// Number of captured lines containing needle (with that priority, unless priority is -1).
int CountLogs(std::string_view needle, int priority = -1);
inline bool HasLog(std::string_view needle, int priority = -1) { return CountLogs(needle, priority) > 0; }
// Every captured line, one per row, for failure messages.
std::string DumpLogs();
// The message text after the "file:line " prefix.
std::string_view MessageOf(const LogLine &line);

}  // namespace tovutest
