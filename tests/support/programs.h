// The one way the tests run a program: no shell, standard input from a text or /dev/null, its
// output and error kept, and a deadline after which it is killed (a hang fails the test, never
// the suite). On a pseudo-terminal too, answering prompts as a person would.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <ostream>
#include <string>
#include <vector>

namespace tovutest {

struct ProgramResult {
    int rc = -1;       // exit status, or 128 + the signal that ended it
    std::string out;   // standard output, and standard error when merged
    std::string err;   // standard error when kept apart
    double seconds = 0;
    tcflag_t localModes = 0;  // RunOnTerminal: the terminal's c_lflag once the program has ended
};
void PrintTo(const ProgramResult &r, std::ostream *os);

struct ProgramOptions {
    std::string input;             // standard input (empty: nothing to read)
    bool mergeError = true;        // standard error into out
    bool noTerminal = false;       // a session of its own: no controlling terminal, nothing prompts
    bool endLeftovers = false;     // a process group of its own, killed once it has ended: whatever
                                   // it left running (a browser's helpers) goes with it
    std::string dir;               // working folder; empty: the test's own
    std::vector<std::string> env;  // NAME=value entries added to the environment
    int timeoutSeconds = 120;
};

ProgramResult RunProgram(const std::vector<std::string> &argv, const ProgramOptions &options = {});

// Started in the background (dying with the test) with standard output and error into
// outputFile (empty: the test's own); WaitProgram reaps it (killing it after timeoutSeconds) and gives its status as rc
// above.
pid_t StartProgram(const std::vector<std::string> &argv, const std::string &outputFile);
int WaitProgram(pid_t pid, int timeoutSeconds = 120);

// On a pseudo-terminal: each answer's reply is typed once its prompt has appeared, in order;
// the run ends when the program closes the terminal or after timeoutSeconds.
struct TerminalAnswer {
    std::string prompt;
    std::string reply;
    bool enter = true;  // the reply ends with Enter
};
ProgramResult RunOnTerminal(const std::vector<std::string> &argv, const std::vector<TerminalAnswer> &answers = {},
                            int timeoutSeconds = 30);

}  // namespace tovutest
