// pfctl db check: a page's table entry as the apply reads it off the router's table page, and the
// removal of one entry that goes with it.
#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>

#include "db_check.h"
#include "lib/internal/job_kinds.h"
#include "routerdb/table_entry.h"

namespace pfctl::check {

namespace {

bool Holds(const std::string &text, const std::string &variable) { return Lower(text).find(variable) != std::string::npos; }

// Text joined piece by piece (GCC 12 takes a literal joined to a temporary for an overlap at -O3).
std::string Cat(std::initializer_list<std::string_view> pieces) {
    std::string out;
    for (std::string_view p : pieces) { out.append(p); }
    return out;
}

const Section *SectionNamed(const SectionFile &script, const std::string &name) {
    auto it = std::find_if(script.sections.begin(), script.sections.end(), [&](const Section &s) { return EqualNoCase(s.name, name); });
    return it == script.sections.end() ? nullptr : &*it;
}

}  // namespace

void CheckTableEntries(const Desc &desc, const SectionFile &script, Report *report) {
    for (const char *page : {kPortPage, kRangePage}) {
        const tovu::JobKind *removal = tovu::FindJobKind(page, true, true);
        const Section *removes = removal != nullptr ? SectionNamed(script, removal->name) : nullptr;
        const Pair *entry = desc.Get(page, "table entry");
        tovu::TablePattern pattern;
        std::string why;
        const bool reads = entry != nullptr && Holds(entry->value, tovu::kEntryIdVar);
        if (reads && !tovu::ReadTablePattern(entry->value, &pattern, &why)) {
            report->At(desc.Path(), entry->line, Cat({"the table entry of [", page, "] cannot be read off the table page: ", why}));
            continue;
        }
        // ${comment} and ${rule_id} in it are told of with every table entry's keys (CheckDescriptionKeys).
        if (reads) {
            if (SectionNamed(script, "read table") == nullptr) {
                report->At(desc.Path(), entry->line, Cat({"the table entry of [", page, "] reads the table (${entry_id}), but "
                                                          "router.tov has no [read table] section: it is never read"}));
            }
        }
        if (removes == nullptr) { continue; }
        std::string never;
        if (!reads) {
            never = Cat({"[", page, "] has no table entry that reads ${entry_id} off the table page"});
        } else if (pattern.nameAt < 0) {
            never = Cat({"the table entry of [", page, "] reads no ${entry_name}, so our entries cannot be told from others'"});
        } else if (Lower(desc.Value(page, "add type")) == "all") {
            never = Cat({"[", page, "] takes the whole table in one request (\"add type\" all)"});
        }
        if (!never.empty()) {
            report->At(script.path, removes->line, Cat({"[", removes->name, "] is never run: ", never}));
        }
        bool names = std::any_of(removes->body.begin(), removes->body.end(), [](const Line &l) {
            return Holds(l.text, tovu::kEntryIdVar) || Holds(l.text, tovu::kEntryNameVar);
        });
        if (!names) {
            report->At(script.path, removes->line, Cat({"[", removes->name, "] names no entry (${entry_id} or ${entry_name}): "
                                                        "each removal would send the same request"}));
        }
    }
}

}  // namespace pfctl::check
