#include "routerdb/table_entry.h"

#include <limits>

#include "lib/internal/text.h"

namespace tovu {

namespace {

constexpr std::size_t kMaxValue = 1023;

// The end of the variable that opens at text[at] ("${"): just past the "}" that closes its "{",
// or npos when it never closes.
std::size_t VariableEnd(std::string_view text, std::size_t at) {
    int depth = 0;
    for (std::size_t i = at + 1; i < text.size(); ++i) {
        if (text[i] == '{') {
            ++depth;
        } else if (text[i] == '}' && --depth == 0) {
            return i + 1;
        }
    }
    return std::string_view::npos;
}

}  // namespace

bool ReadTablePattern(std::string_view entry, TablePattern *pattern, std::string *why) {
    *pattern = TablePattern{};
    std::string text;
    std::size_t i = 0;
    while (i < entry.size()) {
        std::size_t end = entry[i] == '$' && i + 1 < entry.size() && entry[i + 1] == '{' ? VariableEnd(entry, i)
                                                                                          : std::string_view::npos;
        if (end == std::string_view::npos) {
            text += entry[i++];
            continue;
        }
        std::string variable(entry.substr(i, end - i));
        if (text.empty()) {
            *why = pattern->variables.empty() ? "it begins with a variable (" + variable + "): nothing marks where a row starts"
                                              : "nothing stands between " + pattern->variables.back() + " and " +
                                                    variable + ": where one ends and the other begins is unknown";
            return false;
        }
        if (EqualsNoCase(variable, kEntryIdVar)) { pattern->idAt = static_cast<int>(pattern->variables.size()); }
        if (EqualsNoCase(variable, kEntryNameVar)) { pattern->nameAt = static_cast<int>(pattern->variables.size()); }
        pattern->texts.push_back(std::move(text));
        pattern->variables.push_back(std::move(variable));
        text.clear();
        i = end;
    }
    if (!pattern->variables.empty() && text.empty()) {
        *why = "it ends with a variable (" + pattern->variables.back() + "): nothing marks where that value ends";
        return false;
    }
    pattern->texts.push_back(std::move(text));
    return true;
}

std::vector<TableRow> ReadTableRows(const TablePattern &pattern, std::string_view page) {
    std::vector<TableRow> rows;
    const std::vector<std::string> &texts = pattern.texts;
    if (texts.empty() || texts[0].empty()) { return rows; }
    // Where each text is known to appear no more, so a page of broken rows is not searched to its
    // end once per row.
    std::vector<std::size_t> absentFrom(texts.size(), std::numeric_limits<std::size_t>::max());
    auto find = [&](std::size_t which, std::size_t from) {
        if (from >= absentFrom[which]) { return std::string_view::npos; }
        std::size_t at = page.find(texts[which], from);
        if (at == std::string_view::npos) { absentFrom[which] = from; }
        return at;
    };
    std::size_t pos = 0;
    for (;;) {
        std::size_t start = find(0, pos);
        if (start == std::string_view::npos) { break; }
        std::size_t cursor = start + texts[0].size();
        TableRow row;
        bool whole = true;
        for (std::size_t v = 0; v < pattern.variables.size() && whole; ++v) {
            std::size_t end = find(v + 1, cursor);
            std::string_view value = end == std::string_view::npos ? std::string_view() : page.substr(cursor, end - cursor);
            // A value is a cell's text: one holding a tag belongs to another row form, such as
            // the fields of an edit form that numbers its rows as the table does.
            whole = end != std::string_view::npos && value.size() <= kMaxValue &&
                    value.find(texts[0]) == std::string_view::npos && value.find('<') == std::string_view::npos;
            if (whole) {
                row.values.emplace_back(value);
                cursor = end + texts[v + 1].size();
            }
        }
        if (!whole) {
            pos = start + 1;
            continue;
        }
        rows.push_back(std::move(row));
        pos = cursor;
    }
    return rows;
}

bool IsOurEntryName(std::string_view name) {
    constexpr std::string_view kOurs = "tovu";
    if (name.size() <= kOurs.size() || name.substr(0, kOurs.size()) != kOurs) { return false; }
    for (char c : name.substr(kOurs.size())) {
        if (c < '0' || c > '9') { return false; }
    }
    return true;
}

}  // namespace tovu
