// Judging the router's answers where its description says how: the transport's failures stop
// the run, an answer the description calls bad refuses the job, a success text confirms it.
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <tovu/portforward.h>

#include "lib/internal/job_kinds.h"
#include "lib/internal/log.h"
#include "lib/internal/request_log.h"
#include "lib/internal/text.h"
#include "road/road.h"
#include "routerdb/desc_keys.h"

namespace tovu::road {

// The description section of a job's page; "global" for the login, logout and the road's own jobs.
const char *PageOf(const char *job) {
    const tovu::JobKind *kind = tovu::FindJobKind(job);
    return kind != nullptr ? kind->page : "global";
}

namespace {

// Visible text of a page, tags dropped and blanks folded.
std::string Folded(std::string_view page) {
    std::string text;
    bool inTag = false;
    for (char c : page) {
        if (c == '<') {
            inTag = true;
        } else if (c == '>') {
            inTag = false;
            c = ' ';
        }
        if (inTag) { continue; }
        if (std::isspace(static_cast<unsigned char>(c)) || !std::isprint(static_cast<unsigned char>(c))) {
            if (!text.empty() && text.back() != ' ') { text += ' '; }
        } else {
            text += c;
        }
        if (text.size() > 120) { break; }
    }
    while (!text.empty() && text.back() == ' ') { text.pop_back(); }
    return text;
}

}  // namespace

// The page's text for a message, cut short. An error page repeats its title as its heading
// ("401 Unauthorized", then "Unauthorized"): said once.
std::string TextOf(std::string_view page) {
    std::string lower(page.substr(0, 4096));
    for (char &c : lower) { c = static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }
    std::size_t open = lower.find("<title>");
    std::size_t close = open == std::string::npos ? open : lower.find("</title>", open);
    std::string text = Folded(page);
    if (close != std::string::npos) {
        std::string title = Folded(page.substr(open + 7, close - open - 7));
        std::string rest = Folded(std::string(page.substr(0, open)) + " " + std::string(page.substr(close + 8)));
        bool repeats = rest.size() <= title.size() && title.compare(title.size() - rest.size(), rest.size(), rest) == 0;
        if (repeats || rest.empty()) {
            text = title;
        } else if (title.empty() || rest.rfind(title, 0) == 0) {
            text = rest;
        } else {
            text = title + " " + rest;
        }
    }
    return text.size() > 100 ? text.substr(0, 100) + "..." : text;
}

std::string ReadAnswer(const char *path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) { return {}; }
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A judging key of the job's page, else of "global".
const char *Road::JudgeKey(const char *job, const char *key) const {
    const char *v = Desc(PageOf(job), key);
    return v != nullptr ? v : Desc("global", key);
}

// Why a request that failed on its way (not by the router's answer) failed, in the road's words.
Failure WhyRequestFailed(const tovu::requests::Outcome &o) {
    const tovu::requests::Limits limits = tovu::requests::CurrentLimits();
    switch (o.end) {
    case tovu::ChildEnd::kTimedOut:
        return {Cause::kTimedOut, "the router gave no complete answer within " + std::to_string(limits.totalSeconds) + " s"};
    case tovu::ChildEnd::kTooLarge:
        return {Cause::kTooLarge, "the router's answer went beyond " + std::to_string(limits.maxBytes) + " bytes"};
    default: break;
    }
    switch (o.curlStatus) {
    case tovu::curl::kCouldNotResolveHost:
        return {Cause::kUnreachable, "the router's name could not be resolved (" + o.error + ")"};
    case tovu::curl::kCouldNotConnect: return {Cause::kUnreachable, "the router did not answer (" + o.error + ")"};
    case tovu::curl::kGotNothing: return {Cause::kBadAnswer, "the router closed the connection without an answer"};
    case tovu::curl::kReceiveError:
        return {Cause::kUnreachable, "the connection to the router broke off (" + o.error + ")"};
    default:
        return {Cause::kFailed, "the request failed: curl status " + std::to_string(o.curlStatus) + " (" + o.error + ")"};
    }
}

// Judges the requests of the job just run. Failures of the transport stop the run; answers the
// description calls bad refuse the job.
Verdict Road::Judge(const char *job, Failure *why, bool answerKept) {
    const auto &log = tovu::requests::Log();
    for (const auto &o : log) {
        if (!o.Failed()) { continue; }
        // A helper program of the model that failed ends its job, not the way to the router; one that
        // ran out of time is a time-out.
        *why = o.helper.empty() ? WhyRequestFailed(o)
                                : Failure(o.end == tovu::ChildEnd::kTimedOut ? Cause::kTimedOut : Cause::kFailed, o.error);
        reachable_ = reachable_ && !o.helper.empty();
        why->text = Mask(why->text);
        PF_ERR("job \"%s\" on %s: %s, request=[%s]", job, gateway_->szName, why->text.c_str(), Mask(o.request).c_str());
        return Verdict::kStop;
    }
    const bool add = tovu::EqualsNoCase(job, "PF add port") || tovu::EqualsNoCase(job, "PF add range");
    if (log.empty()) {
        // A script may rightly skip its request (an empty table has nothing to delete); an add
        // that sends nothing has not been applied.
        if (!add) { return Verdict::kAccepted; }
        *why = Failure(Cause::kUnsupported, "the router's script sent no request for it");
        return Verdict::kRefused;
    }
    const char *status = JudgeKey(job, tovu::Key("answer status"));
    bool only2xx = status != nullptr && tovu::EqualsNoCase(status, "2xx");
    answerKept = answerKept && access(kOutput, F_OK) == 0;
    std::string answer = answerKept ? ReadAnswer(kOutput) : std::string();
    for (const auto &o : log) {
        bool bad = o.httpStatus >= 400 || o.httpStatus == 0 || (only2xx && (o.httpStatus < 200 || o.httpStatus > 299));
        if (bad) {
            *why = Failure(Cause::kRefused, Mask("the router answered HTTP " + std::to_string(o.httpStatus) +
                                                 (answer.empty() ? std::string() : ": " + TextOf(answer))));
            return Verdict::kRefused;
        }
    }
    if (!answerKept) { return Verdict::kAccepted; }
    const char *error = JudgeKey(job, tovu::Key("error text"));
    if (error != nullptr && *error != '\0' && answer.find(error) != std::string::npos) {
        *why = Failure(Cause::kRefused, Mask("the router answered with an error page: " + TextOf(answer)));
        return Verdict::kRefused;
    }
    const char *success = JudgeKey(job, tovu::Key("success text"));
    if (success != nullptr && *success != '\0') {
        if (answer.find(success) == std::string::npos) {
            *why = Failure(Cause::kBadAnswer, Mask("the router's answer does not show success: " + TextOf(answer)));
            return Verdict::kRefused;
        }
        return Verdict::kConfirmed;
    }
    return Verdict::kAccepted;
}

}  // namespace tovu::road
