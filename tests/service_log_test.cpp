// Where pfctl's lines go, the library's among them, each once: to the system log, or to standard
// error alone when systemd's journal reads it (JOURNAL_STREAM naming that very stream).
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/programs.h"
#include "support/routerdb_files.h"
#include "support/rules_route.h"
#include "support/system_log.h"

namespace {

using tovutest::ProgramResult;
using tovutest::SystemLog;

// The library's line when nothing names a router, with the source position its log lines carry.
constexpr const char *kLibraryLine = "road/router_choice.cpp:";
constexpr const char *kLibraryText = "no router named and no default gateway";

// argv with JOURNAL_STREAM naming its standard error, as systemd sets it for a service.
std::vector<std::string> AsAService(const std::vector<std::string> &argv) {
    std::vector<std::string> line = {"/bin/sh", "-c", "JOURNAL_STREAM=$(stat -L -c %d:%i /dev/stderr) exec \"$@\"", "sh"};
    line.insert(line.end(), argv.begin(), argv.end());
    return line;
}

std::size_t Count(const std::string &text, const std::string &part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) { ++n; }
    return n;
}

std::size_t CountIn(const std::vector<std::string> &messages, const std::string &part) {
    return static_cast<std::size_t>(
        std::count_if(messages.begin(), messages.end(), [&](const std::string &m) { return m.find(part) != std::string::npos; }));
}

ProgramResult RunQuietly(const std::vector<std::string> &argv, const std::vector<std::string> &env = {}) {
    tovutest::ProgramOptions options;
    options.mergeError = false;
    options.noTerminal = true;
    options.env = env;
    return tovutest::RunProgram(argv, options);
}

struct Destination {
    const char *name;
    bool service;      // run with JOURNAL_STREAM naming its standard error
    bool verbose;
    const char *otherStream;  // JOURNAL_STREAM naming another stream, when set
    std::size_t inLog, onError;
};

void PrintTo(const Destination &d, std::ostream *os) { *os << d.name; }

const Destination kDestinations[] = {
    {"SystemLogAlone", false, false, nullptr, 1, 0},
    {"VerboseCopiesToStandardError", false, true, nullptr, 1, 1},
    {"UnderSystemdStandardErrorAlone", true, false, nullptr, 0, 1},
    {"UnderSystemdVerboseChangesNothing", true, true, nullptr, 0, 1},
    // A service's child writing elsewhere: its standard error is not the journal.
    {"JournalStreamOfAnotherStream", false, false, "JOURNAL_STREAM=1:1", 1, 0},
};

class LogDestination : public testing::TestWithParam<Destination> {};

TEST_P(LogDestination, EachLineGoesToOnePlaceOnce) {
    const Destination &d = GetParam();
    SystemLog log;
    ASSERT_TRUE(log.Listening());
    std::vector<std::string> pfctl = {PFCTL_PATH, "router", "detect"};
    if (d.verbose) { pfctl.insert(pfctl.begin() + 1, "--verbose"); }
    tovutest::RemoveDefaultRoutes();
    std::vector<std::string> env;
    if (d.otherStream != nullptr) { env.emplace_back(d.otherStream); }
    ProgramResult r = RunQuietly(log.Around(d.service ? AsAService(pfctl) : pfctl), env);
    EXPECT_EQ(r.rc, 1) << testing::PrintToString(r);
    std::vector<std::string> messages = log.Messages();
    // The library's line, by its source position; the reason shows in pfctl's own word as well.
    EXPECT_EQ(CountIn(messages, kLibraryLine), d.inLog) << testing::PrintToString(messages);
    EXPECT_EQ(Count(r.err, kLibraryLine), d.onError) << r.err;
    if (d.inLog > 0) {
        EXPECT_EQ(CountIn(messages, "pfctl["), messages.size()) << testing::PrintToString(messages);
        EXPECT_EQ(CountIn(messages, kLibraryText), 1u) << testing::PrintToString(messages);
    }
    if (d.service) {
        // The journal takes the priority from the line's own mark.
        EXPECT_NE(r.err.find(std::string("<3>") + kLibraryLine), std::string::npos) << r.err;
    }
    // pfctl's own word to the person stays on standard error, never in the log.
    EXPECT_EQ(Count(r.err, std::string("pfctl: cannot detect the router: ") + kLibraryText), 1u) << r.err;
    EXPECT_EQ(CountIn(messages, "cannot detect the router"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Ways, LogDestination, testing::ValuesIn(kDestinations),
                         [](const testing::TestParamInfo<Destination> &p) { return std::string(p.param.name); });

// keep as systemd runs it: its lines on standard error alone, each once, its own without a
// source position, the library's with theirs. With no router set up (a machine just installed)
// it says so once and waits; on a router that needs no renewal too.
// Waits until out holds lines lines, then a moment more, long enough for a line said twice to show.
void WaitForLines(const std::string &out, std::size_t lines) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Count(tovutest::ReadFile(out), "\n") < lines && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
}

// A machine just installed: keep as the enabled unit runs it waits for a router, saying so once;
// a router set up and the unit reloaded (SIGHUP), it keeps that router, which being reached by
// its web pages needs no renewal, said once too.
TEST(KeepService, UnderSystemdWaitsForARouterAndLogsEachLineOnceOnStandardError) {
    SystemLog log;
    ASSERT_TRUE(log.Listening());
    tovutest::RemoveDefaultRoutes();
    const std::string out = "/tmp/keep.out";
    pid_t keep = tovutest::StartProgram(log.Around(AsAService({PFCTL_PATH, "keep"})), out);
    ASSERT_GT(keep, 0);
    WaitForLines(out, 2);
    EXPECT_EQ(tovutest::ReadFile(out),
              "<6>keeping the mappings of the default gateway\n"
              "<5>nothing to keep yet: no routers in /etc/portforward/router.conf and no default gateway; add one "
              "with 'pfctl router set ROUTER-IP ...'; waiting for a router\n");

    ASSERT_EQ(tovutest::InstallSampleDatabase(), "");
    tovutest::WriteFile("/etc/portforward/router.conf",
                        "[127.0.0.1]\nbrand=samplenet\nmodel=basic100\nversion=1.0\nconn_type=http\nconn_port=8080\n");
    ASSERT_EQ(kill(keep, SIGHUP), 0);
    WaitForLines(out, 5);
    kill(keep, SIGTERM);
    EXPECT_EQ(tovutest::WaitProgram(keep, 20), 0);
    const std::string err = tovutest::ReadFile(out);
    EXPECT_EQ(Count(err, "<5>SIGHUP: the settings are read again\n"), 1u) << err;
    EXPECT_EQ(Count(err, "<5>keeping the mappings of 127.0.0.1\n"), 1u) << err;
    // The library's line, with its source position and its priority's mark.
    EXPECT_EQ(Count(err, "<5>road/keep.cpp:"), 1u) << err;
    EXPECT_EQ(Count(err, " 127.0.0.1 is reached by its web pages, whose forwards need no renewal; waiting for a change\n"),
              1u)
        << err;
    EXPECT_EQ(Count(err, "\n<6>stopped\n"), 1u) << err;
    EXPECT_EQ(Count(err, "\n"), 6u) << err;
    EXPECT_TRUE(log.Messages().empty()) << testing::PrintToString(log.Messages());
}

}  // namespace
