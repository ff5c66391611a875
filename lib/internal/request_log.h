// What became of each curl run, kept for the apply road, which judges the router's answers (the
// job runner never does). The runner only records; nothing here changes what a request does
// unless the road has asked to stop after a failure.
#pragma once

#include <string>
#include <vector>

#include "lib/internal/child_process.h"

namespace tovu::curl {

// curl's exit statuses that the library tells apart.
enum Exit : int {
    kOk = 0,
    kCouldNotResolveHost = 6,
    kCouldNotConnect = 7,
    kHttpReturnedError = 22,
    kOperationTimedOut = 28,
    kGotNothing = 52,
    kReceiveError = 56,
    kFileTooLarge = 63,
};

}  // namespace tovu::curl

namespace tovu::requests {

struct Outcome {
    // How the run ended: curl's own deadline and size limit count as kTimedOut and kTooLarge, as
    // the runner's do.
    ChildEnd end = ChildEnd::kOk;
    int curlStatus = 0;   // curl's exit status (curl::Exit); 128 + signal when it was ended
    int httpStatus = 0;   // status of the last answer, 0 when none came
    std::string request;  // the request line, password masked
    std::string error;    // curl's own message, password masked
    std::string helper;   // set when a helper program of the model failed the job, not a request
    bool Failed() const { return end != ChildEnd::kOk; }
};

// Deadlines and size limit of every request (and the helpers' deadline), from the defaults file (read once per record).
struct Limits {
    int connectSeconds = 10;
    int totalSeconds = 60;
    long long maxBytes = 8LL * 1024 * 1024;
    int helperSeconds = 30;  // each helper program of the model
};
Limits CurrentLimits();
// Outside a run, holds the limits read once for as long as it lives (one job list): its requests
// do not look at the defaults file each. Nested holds keep the outer one's.
class HeldLimits {
public:
    HeldLimits();
    ~HeldLimits();
    HeldLimits(const HeldLimits &) = delete;
    HeldLimits &operator=(const HeldLimits &) = delete;

private:
    bool outer_;
};
// The helpers' deadline alone: a request outside a run does not read it.
int HelperSeconds();

// Starts a fresh record. With stopOnFailure, once a run fails every later run of the process is
// refused without starting curl, until End: a router that stalls costs one deadline, not one per
// request left in the script.
void Begin(bool stopOnFailure);
void End();
bool Recording();
void Add(Outcome outcome);
const std::vector<Outcome> &Log();
void Clear();
bool Stopped();

// The password of the account the last command was built for, so log lines mask it by its own
// text (a user name may hold ":" too).
void RememberSecret(const char *secret);
const std::string &Secret();

}  // namespace tovu::requests
