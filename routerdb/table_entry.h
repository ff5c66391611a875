// A page's "table entry" read as a pattern of the router's forwarding-table page: text and
// variables in turn. Filled with a job's values it is the row that job makes; matched against the
// page it gives every row the page shows, each variable's text as the row holds it. The capture
// form holds ${entry_id} (and ${entry_name}), which only the page can fill: the entry's id or
// position as the router's removal of one entry takes it, and the name the entry was given.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovu {

inline constexpr const char *kEntryIdVar = "${entry_id}";
inline constexpr const char *kEntryNameVar = "${entry_name}";

struct TablePattern {
    std::vector<std::string> texts;      // one more than variables: before, between and after them
    std::vector<std::string> variables;  // as written, "${proto}"
    int idAt = -1;                       // the variable that is ${entry_id}, or -1
    int nameAt = -1;                     // ${entry_name}, or -1

    bool Captures() const { return idAt >= 0; }
};

// Splits a table entry into texts and variables (a variable as script lines write it, closed by
// the "}" that matches its "{"). False with the reason when its rows could not be told apart on a
// page: nothing before the first variable, or two variables with no text between them, or
// nothing after the last.
bool ReadTablePattern(std::string_view entry, TablePattern *pattern, std::string *why);

struct TableRow {
    std::vector<std::string> values;  // per variable of the pattern
};

// Every row of page in the pattern's form, in page order. A row begins where the pattern's first
// text does; a variable takes the text up to the next text of the pattern, never across the start
// of another row, never a tag, and at most 1023 bytes.
std::vector<TableRow> ReadTableRows(const TablePattern &pattern, std::string_view page);

// The names ${comment} gives the entries it makes: "tovu" and a number. An entry named otherwise
// was made by someone else.
bool IsOurEntryName(std::string_view name);

}  // namespace tovu
