// The input-field scanner over saved router pages.
#include <gtest/gtest.h>

#include <syslog.h>

#include <cstring>
#include <string>

#include <tovu/portforward.h>

#include "lib/internal/paths.h"
#include "support/files.h"
#include "support/syslog_capture.h"

namespace {

// Feeds small HTML pages to WebpageInputGet and checks both its return code and what it leaves in
// the caller's buffer. A table of ScanCase rows drives one parameterised test of the parsing
// rules, where the result is 1 with a value or 0 with the buffer unchanged. Two separate tests
// cover the -1 results: a buffer that is too short, null arguments and a file that cannot be
// opened. Tests that need a page write it to this one path first, so two of them must not use it
// at the same time.
constexpr const char *kPage = tovu::paths::kWebPage;

struct ScanCase {
    // Becomes the last part of the generated test's name, so it must be unique in the table and
    // hold only letters, digits or underscores, as googletest demands.
    const char *name;
    const char *html;
    const char *wanted;
    int result;
    const char *value;  // when found
};

// googletest finds this overload by the argument's namespace and shows the row's name in failure
// messages instead of the struct's raw bytes.
void PrintTo(const ScanCase &c, std::ostream *os) { *os << c.name; }

class InputScan : public testing::TestWithParam<ScanCase> {};

TEST_P(InputScan, FindsTheValue) {
    const ScanCase &c = GetParam();
    tovutest::WriteFile(kPage, c.html);
    // The marker tells an empty value from no match: EmptyValue must turn it into "", while
    // NoMatch must leave it standing.
    char out[1024] = "untouched";
    EXPECT_EQ(WebpageInputGet(kPage, c.wanted, out, sizeof out), c.result) << tovutest::DumpLogs();
    // Rows with result 0 carry a null value, which this choice keeps out of the comparison.
    EXPECT_STREQ(out, c.result == 1 ? c.value : "untouched");
}

// A tag has to close on its own line: SpansTwoLines finds nothing, and UnclosedTagGivesUpTheLine
// takes "w" from the line after. A backslash before a quote keeps the value open and stays in the
// result.
INSTANTIATE_TEST_SUITE_P(
    Rules, InputScan,
    testing::Values(
        ScanCase{"HiddenQuoted", "<form><input type=\"hidden\" name=\"token\" value=\"abc123\"></form>\n", "token", 1,
                 "abc123"},
        ScanCase{"NameAskedInCapitals", "<input type=\"hidden\" name=\"token\" value=\"abc123\">\n", "TOKEN", 1,
                 "abc123"},
        ScanCase{"AttributeNamesInCapitals", "<INPUT TYPE=hidden NAME=\"Key\" VALUE=\"MiXed\">\n", "key", 1, "MiXed"},
        ScanCase{"SingleQuotes", "<input name='t' value='v 1'>\n", "t", 1, "v 1"},
        ScanCase{"Unquoted", "<input name=t value=v1>\n", "t", 1, "v1"},
        ScanCase{"UnquotedBeforeSlash", "<input name=t value=v1/>\n", "t", 1, "v1"},
        ScanCase{"UnquotedStopsAtSlash", "<input name=t value=http://x/y>\n", "t", 1, "http:"},
        ScanCase{"QuotedGreaterThan", "<input name=\"t\" value=\"a>b\">\n", "t", 1, "a>b"},
        ScanCase{"EscapedQuote", "<input name=\"t\" value=\"a\\\"b>c\">\n", "t", 1, "a\\\"b>c"},
        ScanCase{"EmptyValue", "<input name=\"t\" value=\"\">\n", "t", 1, ""},
        ScanCase{"EqualsInValue", "<input name=\"t\" value=\"a=b\">\n", "t", 1, "a=b"},
        ScanCase{"BlanksAroundEquals", "<input name = \"t\"  value =   \"v\">\n", "t", 1, "v"},
        ScanCase{"TabAfterInput", "<input\tname=\"t\"\tvalue=\"tab\">\n", "t", 1, "tab"},
        ScanCase{"BlanksInsideBrackets", "<  input name=\"t\" value=\"v\"  >\n", "t", 1, "v"},
        ScanCase{"LaterKeyReplaces", "<input name=\"x\" name=\"t\" value=\"v\">\n", "t", 1, "v"},
        ScanCase{"OtherTagsPassedOver",
                 "<a name=\"t\" value=\"no\"><inputs name=\"t\" value=\"no\"><input><input name=\"t\" value=\"yes\">\n",
                 "t", 1, "yes"},
        ScanCase{"NoValueThenLaterMatch", "<input name=\"t\">\n<p><input name=\"t\" value=\"second\"></p>\n", "t", 1,
                 "second"},
        ScanCase{"FirstMatchWins", "<input name=\"t\" value=\"first\">\n<input name=\"t\" value=\"second\">\n", "t", 1,
                 "first"},
        ScanCase{"UnclosedTagGivesUpTheLine", "<input name=\"t\" value=\"v\"\n<input name=\"t\" value=\"w\">\n", "t", 1,
                 "w"},
        ScanCase{"SpansTwoLines", "<input name=\"t\"\n value=\"v\">\n", "t", 0, nullptr},
        // An attribute without "=" becomes the front of the next name.
        ScanCase{"AttributeWithoutEquals", "<input hidden name=\"t\" value=\"v\">\n", "t", 0, nullptr},
        ScanCase{"NoMatch", "<input name=\"u\" value=\"v\">\n", "t", 0, nullptr},
        ScanCase{"EmptyFile", "", "t", 0, nullptr}),
    [](const testing::TestParamInfo<ScanCase> &p) { return std::string(p.param.name); });

TEST(InputScanLimits, ValueMustFitWithItsTerminator) {
    tovutest::WriteFile(kPage, "<input name=\"t\" value=\"abcd\">\n");
    char out[8] = "keep";
    // "abcd" needs 5 bytes with its terminator, so a stated size of 4 fails although the array
    // holds 8.
    EXPECT_EQ(WebpageInputGet(kPage, "t", out, 4), -1);
    EXPECT_STREQ(out, "keep");
    EXPECT_TRUE(tovutest::HasLog("Buffer too small", LOG_ERR));
    EXPECT_TRUE(tovutest::HasLog("WebpageInputParse Fail", LOG_ERR));
    EXPECT_EQ(WebpageInputGet(kPage, "t", out, 5), 1);
    EXPECT_STREQ(out, "abcd");
}

TEST(InputScanLimits, RefusesMissingArgumentsAndFiles) {
    char out[16];
    EXPECT_EQ(WebpageInputGet(nullptr, "t", out, sizeof out), -1);
    EXPECT_EQ(WebpageInputGet(kPage, nullptr, out, sizeof out), -1);
    // The count is exact, one line for each of the two calls above, so an earlier line with this
    // text would break it.
    EXPECT_EQ(tovutest::CountLogs("Bad parameter", LOG_ERR), 2);
    EXPECT_EQ(WebpageInputGet("/tmp/no-such-page", "t", out, sizeof out), -1);
    EXPECT_TRUE(tovutest::HasLog("Failed to open file. reason:[No such file or directory]", LOG_ERR))
        << tovutest::DumpLogs();
}

}  // namespace
