// The one way the library runs a program: curl for every request, wget, gzip and tar for the
// database update, the database's helper scripts, and pfctl's publishing. No shell; the argument
// list and environment go to the program exactly as given; standard input comes from a pipe or a
// memory file that already holds it, or /dev/null; the output can be read while it arrives, under
// a size cap; and every run
// has a deadline, after which the program is killed (with its process group) and reaped. How
// the run ended is a typed outcome, so no caller reads it out of a message.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tovu {

enum class ChildEnd {
    kOk,           // exited with status 0
    kExitCode,     // exited with another status
    kSignal,       // ended by a signal that did not come from the runner
    kTimedOut,     // outlived its deadline and was killed
    kTooLarge,     // wrote more than the output cap and was killed
    kSpawnFailed,  // never ran
};

struct ChildOutcome {
    ChildEnd end = ChildEnd::kSpawnFailed;
    int exitCode = 0;               // with kExitCode; -1 when the status was lost to the caller's own reaping
    int signal = 0;                 // with kSignal
    int error = 0;                  // errno: why the start failed, or why writing the output failed
    std::uint64_t outputBytes = 0;  // what the program wrote to its output
    std::string errorText;          // its standard error, when captured (cut at kMaxErrorText)

    bool Ok() const { return end == ChildEnd::kOk; }
    // As a shell reports it: the exit code, 128 + the signal of a program that was ended (the
    // runner kills with SIGKILL), 127 for one that could not be run.
    int Status() const;
};

inline constexpr std::size_t kMaxErrorText = 65536;

struct ChildOptions {
    long deadlineMs = 0;                 // on the NowMs clock (clock.h); required
    const std::string *input = nullptr;  // standard input: this text from a memory file; else /dev/null
    bool pipeOutput = false;             // standard output to the runner (Read, CopyOutput); else /dev/null
    std::uint64_t maxOutput = 0;         // more output than this kills the program (kTooLarge); 0: no cap
    bool captureError = false;           // standard error kept in a memory file; else /dev/null
    // The memory files of standard input and error are the thread's ones at rest, when free
    // (else new ones), and are kept for the next child once it ended, emptied (the input written
    // over with zeros, the error cut). Only for programs that leave nothing running behind them
    // holding them (curl), so that no stray reader or writer reaches a later child's text.
    bool reuseFiles = false;
    off_t maxFileBytes = 0;              // > 0: no file the program writes grows beyond it (RLIMIT_FSIZE)
    // The two below need code between fork and exec; without them the start is one posix_spawn,
    // the cheapest there is, which is what every request uses.
    bool dieWithParent = true;  // killed when the caller dies (PR_SET_PDEATHSIG)
    bool ownGroup = true;       // in a process group of its own, killed whole at the deadline
    char *const *envp = nullptr;  // the environment; null: the caller's
};

class BoundedChild {
public:
    BoundedChild() = default;
    BoundedChild(const BoundedChild &) = delete;
    BoundedChild &operator=(const BoundedChild &) = delete;
    ~BoundedChild();  // kills and reaps a program still running

    // Starts argv[0] with argv (null-terminated). False when it could not be started; Finish
    // then says why.
    bool Start(const char *const *argv, const ChildOptions &options);
    bool Start(const std::vector<std::string> &argv, const ChildOptions &options);
    bool Running() const { return pid_ > 0; }

    // Up to size bytes of the output (pipeOutput): the count, 0 at its end, or -1 with errno
    // ETIMEDOUT (the deadline passed), EFBIG (beyond the cap) or read's own; after the first
    // two the program is already killed.
    ssize_t Read(void *data, std::size_t size);
    // Reads the output to its end into sink (a descriptor; -1 drops it) and *capture (when
    // given), never beyond the cap, then finishes. A failed write to the sink is kept in
    // error of the outcome; the output is still read to its end.
    ChildOutcome CopyOutput(int sink, std::string *capture = nullptr);
    // Closes the output, waits for the end until the deadline (then kills), reaps, and says how
    // the run ended.
    ChildOutcome Finish();

private:
    void Kill();
    void Reaped(int status);

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    long deadlineMs_ = 0;
    std::uint64_t maxOutput_ = 0;
    bool ownGroup_ = false;
    ChildOutcome outcome_;
    bool timedOut_ = false;
    bool tooLarge_ = false;
    bool reuse_ = false;
    int in_ = -1;  // a reused input file, held until the program ended
    std::size_t inBytes_ = 0;  // what was written into it, wiped after
    bool inKnown_ = false;   // in_ and err_ were the thread's spares, still their files
    bool errKnown_ = false;
};

// Start, CopyOutput (with pipeOutput) and Finish in one.
ChildOutcome RunChild(const std::vector<std::string> &argv, const ChildOptions &options, int sink = -1,
                      std::string *capture = nullptr);

}  // namespace tovu
