#include "lib/internal/request_log.h"

#include <sys/stat.h>

#include <cstdlib>
#include <utility>

#include <tovu/core.h>

#include "lib/internal/paths.h"

namespace tovu::requests {

namespace {

bool gRecording = false;
bool gStopOnFailure = false;
bool gStopped = false;
std::vector<Outcome> gLog;
std::string gSecret;
Limits gLimits;  // read once per run while recording

long long Setting(const char *key, long long fallback, long long low, long long high) {
    char value[64] = {};
    if (TLIBCFileGetKeyValue(tovu::paths::kDefaults, key, value, sizeof value, 0) < 0 || value[0] == '\0') {
        return fallback;
    }
    char *end = nullptr;
    long long n = std::strtoll(value, &end, 10);
    // The whole value must be a number in range: "60s" or "0" gives the fallback for a timeout,
    // and an overflow saturates beyond high.
    if (end == value || *end != '\0' || n < low || n > high) { return fallback; }
    return n;
}

}  // namespace

Limits ReadLimits() {
    Limits limits;
    limits.connectSeconds = static_cast<int>(Setting("pf_connect_timeout", limits.connectSeconds, 1, 3600));
    limits.totalSeconds = static_cast<int>(Setting("pf_request_timeout", limits.totalSeconds, 1, 86400));
    limits.maxBytes = Setting("pf_answer_max_bytes", limits.maxBytes, 1, 1LL << 40);
    return limits;
}

int ReadHelperSeconds() { return static_cast<int>(Setting("pf_helper_timeout", Limits{}.helperSeconds, 1, 86400)); }

namespace {

// Outside a run every request asks for the limits: the defaults file is read again only once it
// changed (another file, size or time), not three times per request.
Limits LimitsOutsideARun() {
    static struct {
        bool valid = false;
        struct stat file {};
        Limits limits;
    } cache;
    struct stat now {};
    const bool known = stat(tovu::paths::kDefaults, &now) == 0;
    if (known && cache.valid && now.st_dev == cache.file.st_dev && now.st_ino == cache.file.st_ino &&
        now.st_size == cache.file.st_size && now.st_mtim.tv_sec == cache.file.st_mtim.tv_sec &&
        now.st_mtim.tv_nsec == cache.file.st_mtim.tv_nsec) {
        return cache.limits;
    }
    cache.limits = ReadLimits();
    cache.file = now;
    cache.valid = known;
    return cache.limits;
}

}  // namespace

namespace {
thread_local bool tHolding = false;
thread_local Limits tHeld;
}  // namespace

HeldLimits::HeldLimits() : outer_(!tHolding && !gRecording) {
    if (outer_) {
        tHeld = LimitsOutsideARun();
        tHolding = true;
    }
}

HeldLimits::~HeldLimits() {
    if (outer_) { tHolding = false; }
}

Limits CurrentLimits() { return gRecording ? gLimits : tHolding ? tHeld : LimitsOutsideARun(); }

int HelperSeconds() { return gRecording ? gLimits.helperSeconds : ReadHelperSeconds(); }

void Begin(bool stopOnFailure) {
    gLimits = ReadLimits();
    gLimits.helperSeconds = ReadHelperSeconds();
    gRecording = true;
    gStopOnFailure = stopOnFailure;
    gStopped = false;
    gLog.clear();
}

void End() {
    gRecording = false;
    gStopOnFailure = false;
    gStopped = false;
    gLog.clear();
    gLog.shrink_to_fit();
}

bool Recording() { return gRecording; }

void Add(Outcome outcome) {
    if (!gRecording) { return; }
    if (outcome.Failed() && gStopOnFailure) { gStopped = true; }
    gLog.push_back(std::move(outcome));
}

const std::vector<Outcome> &Log() { return gLog; }
// Leaves gStopped as it is, so emptying the log during a run does not lift a stop.
void Clear() { gLog.clear(); }
bool Stopped() { return gStopped; }

void RememberSecret(const char *secret) { gSecret = secret != nullptr ? secret : ""; }
const std::string &Secret() { return gSecret; }

}  // namespace tovu::requests
