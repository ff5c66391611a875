// A table entry read as a pattern of the router's table page: which entries can be read at all,
// and the rows a page gives, however its rows are mixed, cut or stuffed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "routerdb/table_entry.h"

namespace {

using Rows = std::vector<std::vector<std::string>>;

Rows Read(const std::string &entry, const std::string &page) {
    tovu::TablePattern pattern;
    std::string why;
    EXPECT_TRUE(tovu::ReadTablePattern(entry, &pattern, &why)) << why;
    Rows rows;
    for (const tovu::TableRow &row : tovu::ReadTableRows(pattern, page)) { rows.push_back(row.values); }
    return rows;
}

TEST(TableEntry, SaysWhyAnEntryCannotBeReadOffAPage) {
    struct Case {
        const char *entry;
        const char *why;
    } const cases[] = {
        {"${entry_id}</td>", "it begins with a variable (${entry_id})"},
        {"<td>${entry_id}${entry_name}</td>", "nothing stands between ${entry_id} and ${entry_name}"},
        {"<td>${entry_id}</td><td>${proto}", "it ends with a variable (${proto})"},
    };
    for (const Case &c : cases) {
        tovu::TablePattern pattern;
        std::string why;
        EXPECT_FALSE(tovu::ReadTablePattern(c.entry, &pattern, &why)) << c.entry;
        EXPECT_EQ(why.rfind(c.why, 0), 0u) << why;
    }
    tovu::TablePattern pattern;
    std::string why;
    ASSERT_TRUE(tovu::ReadTablePattern("<tr><td>${ENTRY_ID}</td><td>${entry_name}</td><td>${a{b}}</td>", &pattern, &why));
    EXPECT_EQ(pattern.idAt, 0);
    EXPECT_EQ(pattern.nameAt, 1);
    EXPECT_EQ(pattern.variables[2], "${a{b}}");  // braces counted, as a script line's
    EXPECT_TRUE(pattern.Captures());
}

// Rows of two tables on one page, an edit form's rows in the same form, a row cut at the end,
// and a value that would run on into the next row: only the whole rows of the pattern's own table
// are read.
TEST(TableEntry, ReadsOnlyWholeRowsOfItsOwnTable) {
    const std::string entry = R"(<tr><td>${entry_id}</td><td>${entry_name}</td><td class="port">${proto}</td>)";
    const std::string page = "<table>\n"
                             R"(<tr><td>9</td><td><input name="name9" value="tovu9"></td><td class="port">TCP</td></tr>)" "\n"
                             R"(<tr><td>1</td><td>tovu0</td><td class="port">TCP</td><td>on</td></tr>)" "\n"
                             R"(<tr><td>2</td><td>hand</td><td class="range">UDP</td><td>on</td></tr>)" "\n"
                             R"(<tr><td>3</td><td></td><td class="port">BOTH</td><td>off</td></tr>)" "\n"
                             R"(<tr><td>4</td><td>tovu7</td><td class="po)";
    EXPECT_EQ(Read(entry, page), (Rows{{"1", "tovu0", "TCP"}, {"3", "", "BOTH"}}));

    const std::string longName(1024, 'x');
    EXPECT_EQ(Read(entry, R"(<tr><td>5</td><td>)" + longName + R"(</td><td class="port">TCP</td>)"), Rows{});
    EXPECT_EQ(Read(entry, R"(<tr><td>6</td><td>)" + longName.substr(1) + R"(</td><td class="port">TCP</td>)"),
              (Rows{{"6", longName.substr(1), "TCP"}}));
}

TEST(TableEntry, OursAreTheNamesCommentGives) {
    for (const char *name : {"tovu0", "tovu17"}) { EXPECT_TRUE(tovu::IsOurEntryName(name)) << name; }
    for (const char *name : {"tovu", "Tovu1", "tovu1a", "tovu-1", " tovu1", "hand", ""}) {
        EXPECT_FALSE(tovu::IsOurEntryName(name)) << name;
    }
}

}  // namespace
