// The jobs that change the router's forwarding table, one row each. Everything that depends on
// a job's kind reads this table, and so can a tool: it needs nothing but the public header.
#pragma once

#include <strings.h>

#include <tovu/portforward.h>

namespace tovu {

struct JobKind {
    const char *name;          // the job's name in a job list and a script's section
    const char *page;          // the description section of the router page it works on
    bool deletes;              // takes the delete comment counter and the delete totals
    int RouterVar::*idOffset;  // rule-id offset of the next job of this kind
    const char *progressWord;  // "add" or "del" in the progress file
    int RouterVar::*total;     // the total the progress line counts up to
    bool portPage;             // single ports, as opposed to ranges
    bool oneEntry;             // removes the one entry its job names (${entry_id}), planned from the table
};

inline constexpr char kPortPage[] = "PF port page";
inline constexpr char kRangePage[] = "PF range page";

inline constexpr JobKind kJobKinds[] = {
    {"PF add port", kPortPage, false, &RouterVar::nAddPortId, "add", &RouterVar::nAddTotal, true, false},
    {"PF delete port", kPortPage, true, &RouterVar::nDelPortId, "del", &RouterVar::nDelTotal, true, false},
    {"PF add range", kRangePage, false, &RouterVar::nAddRangeId, "add", &RouterVar::nAddTotal, false, false},
    {"PF delete range", kRangePage, true, &RouterVar::nDelRangeId, "del", &RouterVar::nDelTotal, false, false},
    {"PF delete port entry", kPortPage, true, &RouterVar::nDelPortId, "del", &RouterVar::nDelTotal, true, true},
    {"PF delete range entry", kRangePage, true, &RouterVar::nDelRangeId, "del", &RouterVar::nDelTotal, false, true},
};

// A port type's parts, each ordered single < multi: a page takes a job when every part of the
// job is within what the page takes. The planner and a tool checking a database hold jobs
// against pages with the same test.
inline constexpr unsigned kPortField = 0x00F;
inline constexpr unsigned kRangeField = 0x0F0;
inline constexpr unsigned kMixField = 0xF00;

inline bool Takes(unsigned page, unsigned job) {
    return (job & kPortField) <= (page & kPortField) && (job & kRangeField) <= (page & kRangeField) &&
           (job & kMixField) <= (page & kMixField);
}

// The row of a job name (compared without regard to case, as scripts spell them), or null.
inline const JobKind *FindJobKind(const char *name) {
    if (name == nullptr) { return nullptr; }
    for (const JobKind &kind : kJobKinds) {
        if (strcasecmp(kind.name, name) == 0) { return &kind; }
    }
    return nullptr;
}

// The kind that acts on page with the given action, or null; oneEntry: the removal of one entry.
inline const JobKind *FindJobKind(const char *page, bool deletes, bool oneEntry = false) {
    for (const JobKind &kind : kJobKinds) {
        if (strcasecmp(kind.page, page) == 0 && kind.deletes == deletes && kind.oneEntry == oneEntry) { return &kind; }
    }
    return nullptr;
}

}  // namespace tovu
