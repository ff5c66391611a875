// pfctl model draft: the state of one drafting, shared by the request lines (draft_lines.cpp)
// and the sections and keys around them (draft_model.cpp).
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "draft.h"

namespace pfctl::draft {

inline constexpr char kAddress[] = "${http}://${router_ip}:${router_port}";
inline constexpr char kGlobal[] = "global";
inline constexpr char kPortPage[] = "PF port page";

// Which job a request belongs to: its module bindings live in the job's page and its values are
// read differently (the account in the login, the sample forward in the add and the delete).
enum class Job { kLogin, kAdd, kDelete, kLogout, kRoad };

struct Builder {
    Builder(const Session &session, const Samples &samples, bool methodPerRequest)
        : s(session), v(samples), perRequest(methodPerRequest) {}

    const Session &s;
    const Samples &v;
    Model m;
    // Methods prefixed to each request line ("method per request"), else chosen per page.
    bool perRequest;
    std::map<std::string, std::set<std::string>> methods;  // Group() -> the methods its requests use

    // What the add's form says about the page.
    std::string tcp, udp, tcpUdp;
    std::string protoField;  // the field whose select offers them
    std::string ruleIdField;  // the field that carries an entry's number
    std::string ruleIdStart;
    int maxRule = 0;
    std::string maxRuleFrom;  // where the number of entries was read, for a comment
    bool ranges = false;      // the add's fields take a start and an end
    bool batch = false;       // one request carries every entry, in numbered fields
    bool loginCookies = false;
    std::size_t globalKeys_ = 0;  // keys at the head of [global], before the bindings

    std::map<int, std::vector<Select>> selects;  // per step, the selects of its answer
    const std::vector<Select> &SelectsOf(int step);

    std::set<std::string> usedTokens;
    std::map<std::string, std::string> fetched;  // section + source address -> its page token

    // The request line of a step for a job, the module lines it needs put into section first.
    std::string LineFor(int step, Job job, FileSection &section);
    // A page fetched by a module line of the section (once per section), its token.
    std::string FetchToken(int sourceStep, Job job, FileSection &section);
    // A field of a fetched page read by a module line; empty when the library's page parser
    // would not find it there (a note says why).
    std::string FieldToken(const HiddenValue &field, Job job, FileSection &section, Line *about);
    std::string NewToken(Job job, const std::string &what);
    std::string Method(int step, Job job);

    // Sample values and module results for one value of a step; empty when it is none of them.
    std::string ValueToken(int step, Job job, const NameValue &param, FileSection &section, Line *about,
                           std::map<std::string, std::string> *samples);
    std::map<std::string, std::string> SampleFields(int step, Job job, Line *about);
    void ReadProtocols(int step, const std::string &field);
    void PlanEntryNumbers();
    std::string BatchLine(int step, FileSection &section, Line *about);

    void Build();
    void Login();
    void Cookies();
    void Table();
    void PageKeys();
    void Judging();
};

const char *PageOf(Job job);
// The requests that share one choice of method without "method per request": the login's, the
// logout's, and the forwarding page's jobs'.
const char *Group(Job job);
std::string Prefix(Job job);
// A token-like value: one that a router makes anew (a session, a form key), not a fixed word.
bool LooksMadeAnew(const std::string &value);
bool IsKnownVariableWord(const std::string &word);

}  // namespace pfctl::draft
