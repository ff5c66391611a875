#include "road/web_table.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "lib/internal/job_kinds.h"
#include "lib/internal/text.h"
#include "routerdb/desc_keys.h"
#include "web/substitute.h"

namespace tovu::road {

namespace {

// Between the filled values of a key: a byte no value of a request line holds.
constexpr char kSeparator = '\x1f';

std::string Filled(const std::string &line, const HashNode *job, const HashNode *gateway, const HashNode *desc,
                   bool *ok) {
    std::string text(line);
    char *out = nullptr;
    *ok = tovu::FillLine(text.data(), &out, job, 0, gateway, desc, false) == 0;
    std::string filled = out != nullptr ? out : "";
    std::free(out);
    return filled;
}

std::string PageKey(const PageTable *table, std::string_view key) {
    return std::string(table->page).append(1, kSeparator).append(key);
}

}  // namespace

std::vector<PageTable> ReadPageTables(const HashNode *desc) {
    std::vector<PageTable> tables;
    for (const char *page : {tovu::kPortPage, tovu::kRangePage}) {
        const char *entry = TOVUPFConfGetValueByKey(desc, page, tovu::Key("table entry"));
        if (entry == nullptr || *entry == '\0') { continue; }
        PageTable t;
        t.page = page;
        t.entry = entry;
        std::string why;
        t.readable = ReadTablePattern(t.entry, &t.pattern, &why);
        for (int i = 0; t.readable && i < static_cast<int>(t.pattern.variables.size()); ++i) {
            if (i == t.pattern.idAt || i == t.pattern.nameAt) { continue; }
            if (tovu::EqualsNoCase(t.pattern.variables[static_cast<std::size_t>(i)], "${proto}")) { t.protoAt = i; }
            t.keyAt.push_back(i);
            t.keyLine += t.pattern.variables[static_cast<std::size_t>(i)];
            t.keyLine += kSeparator;
        }
        const std::pair<const char *, const char *> words[] = {{tovu::Key("table tcp"), tovu::Key("tcp")},
                                                                {tovu::Key("table udp"), tovu::Key("udp")},
                                                                {tovu::Key("table tcp_udp"), tovu::Key("tcp_udp")}};
        for (const auto &[shown, form] : words) {
            const char *word = TOVUPFConfGetValueByKey(desc, page, shown);
            const char *value = TOVUPFConfGetValueByKey(desc, page, form);
            if (word != nullptr && *word != '\0' && value != nullptr) { t.protoWords.emplace_back(word, value); }
        }
        tables.push_back(std::move(t));
    }
    return tables;
}

const PageTable *TableOfJob(const std::vector<PageTable> &tables, const char *job) {
    const tovu::JobKind *kind = tovu::FindJobKind(job);
    if (kind == nullptr) { return nullptr; }
    for (const PageTable &t : tables) {
        if (tovu::EqualsNoCase(t.page, kind->page)) { return &t; }
    }
    return nullptr;
}

std::vector<Shown> ReadShown(const std::vector<PageTable> &tables, std::string_view page) {
    std::vector<Shown> shown;
    for (const PageTable &t : tables) {
        if (!t.readable) { continue; }
        for (TableRow &row : ReadTableRows(t.pattern, page)) {
            Shown s;
            s.table = &t;
            if (t.pattern.idAt >= 0) { s.id = row.values[static_cast<std::size_t>(t.pattern.idAt)]; }
            if (t.pattern.nameAt >= 0) { s.name = row.values[static_cast<std::size_t>(t.pattern.nameAt)]; }
            for (int i : t.keyAt) {
                std::string &value = row.values[static_cast<std::size_t>(i)];
                for (const auto &[word, form] : t.protoWords) {
                    if (i == t.protoAt && value == word) {
                        value = form;
                        break;
                    }
                }
                s.key += value;
                s.key += kSeparator;
            }
            s.ours = IsOurEntryName(s.name);
            shown.push_back(std::move(s));
        }
    }
    return shown;
}

bool KeyOfJob(const PageTable &table, const HashNode *job, const HashNode *gateway, const HashNode *desc,
              std::string *key) {
    bool ok = false;
    *key = Filled(table.keyLine, job, gateway, desc, &ok);
    // Every variable gave a value: as many separators as variables.
    std::size_t parts = 0;
    for (char c : *key) { parts += c == kSeparator ? 1 : 0; }
    return ok && parts == table.keyAt.size();
}

bool FilledEntry(const PageTable &table, const HashNode *job, const HashNode *gateway, const HashNode *desc,
                 std::string *entry) {
    bool ok = false;
    *entry = Filled(table.entry, job, gateway, desc, &ok);
    return ok && !entry->empty();
}

ShownIndex::ShownIndex(std::vector<Shown> &shown) {
    byKey_.reserve(shown.size());
    for (Shown &s : shown) { byKey_.emplace(PageKey(s.table, s.key), &s); }
}

Shown *ShownIndex::Find(const PageTable *table, const std::string &key) {
    Shown *other = nullptr;
    auto [from, to] = byKey_.equal_range(PageKey(table, key));
    for (auto it = from; it != to; ++it) {
        if (it->second->kept) { continue; }
        if (it->second->ours) { return it->second; }
        if (other == nullptr) { other = it->second; }
    }
    return other;
}

std::string SameId(std::string_view id) {
    std::string_view text = id;
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) { text.remove_prefix(1); }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) { text.remove_suffix(1); }
    bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
    if (!digits) { return std::string(text); }
    std::size_t first = text.find_first_not_of('0');
    return first == std::string_view::npos ? "0" : std::string(text.substr(first));
}

bool RemoveBefore(const Shown *a, const Shown *b) {
    if (a->table != b->table) { return std::strcmp(a->table->page, b->table->page) < 0; }
    std::string x = SameId(a->id), y = SameId(b->id);
    // Longer numbers are higher; so are later letters of the same length.
    return x.size() != y.size() ? x.size() > y.size() : x > y;
}

}  // namespace tovu::road
