// The router's own forwarding table as the road reads it: each PF page's table entry as a
// pattern, the entries the table page shows, and the key by which an entry and the job that
// would make it are told to be the same (the values of every variable but the entry's id and
// name).
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <tovu/portforward.h>

#include "routerdb/table_entry.h"

namespace tovu::road {

struct PageTable {
    const char *page = nullptr;  // the description section, "PF port page" or "PF range page"
    std::string entry;           // its table entry as written
    TablePattern pattern;
    bool readable = false;       // rows can be read off the table page in this form
    std::string keyLine;         // the variables a job fills, each followed by a separator
    std::vector<int> keyAt;      // which variables of the pattern those are
    int protoAt = -1;            // the variable that is ${proto}, or -1
    // The page's word for a protocol and the form's value for it ("TCP", "6"), where they differ.
    std::vector<std::pair<std::string, std::string>> protoWords;
};

// One entry the table page shows.
struct Shown {
    const PageTable *table = nullptr;
    std::string id;    // ${entry_id}
    std::string name;  // ${entry_name}
    std::string key;
    bool ours = false;   // named as ${comment} names our entries
    bool kept = false;   // an enabled rule's job is this entry
};

// The table entries of the description's two PF pages (those that have one).
std::vector<PageTable> ReadPageTables(const HashNode *desc);

// The table of the page a job works on, or null.
const PageTable *TableOfJob(const std::vector<PageTable> &tables, const char *job);

// Every entry the page shows, page by page, in page order.
std::vector<Shown> ReadShown(const std::vector<PageTable> &tables, std::string_view page);

// The key of the entry job would make; false when a variable cannot be filled for it.
bool KeyOfJob(const PageTable &table, const HashNode *job, const HashNode *gateway, const HashNode *desc,
              std::string *key);

// The entry job would make, filled as a whole, as the page would show it; false when it cannot be.
bool FilledEntry(const PageTable &table, const HashNode *job, const HashNode *gateway, const HashNode *desc,
                 std::string *entry);

// The shown entries by page and key, so that each job is found in one look.
class ShownIndex {
public:
    explicit ShownIndex(std::vector<Shown> &shown);
    // An entry with that key not yet kept, ours first; null when there is none.
    Shown *Find(const PageTable *table, const std::string &key);

private:
    std::unordered_multimap<std::string, Shown *> byKey_;
};

// Entry ids compared as the router's pages write them: numbers by their value.
std::string SameId(std::string_view id);

// Removals in an order in which none moves another one's position: the highest position first.
bool RemoveBefore(const Shown *a, const Shown *b);

}  // namespace tovu::road
