// Growing buffers, replacement, port counting, request-line splitting, call parameters.
#include <gtest/gtest.h>

#include <syslog.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <tovu/portforward.h>

#include "lib/internal/shown.h"
#include "support/syslog_capture.h"

using tovutest::DumpLogs;
using tovutest::HasLog;

namespace {

// Heap buffer of the growing-buffer calls, freed with free() as their owners do.
struct Buffer {
    char *text = nullptr;
    int capacity = 0;
    // free accepts null, so a test whose calls were all refused needs no special case.
    ~Buffer() { std::free(text); }
};

// A positive n gives n / 4 * 4 + 4, so even a multiple of four grows: 7 gives 8 and 8 gives 12.
// Zero and negative sizes give 0. INT_MAX - 4 rounds down to 2147483640 and ends at 2147483644,
// the last result an int can hold.
TEST(TextAlignmentSize, RoundsDownToFourThenAddsFour) {
    const struct {
        int n;
        int expected;
    } cases[] = {{0, 0}, {-7, 0}, {1, 4}, {3, 4}, {4, 8}, {7, 8}, {8, 12}, {511, 512}, {INT_MAX - 4, INT_MAX - 3},
                 // No size above these fits in an int.
                 {INT_MAX - 3, -1}, {INT_MAX, -1}};
    for (const auto &c : cases) { EXPECT_EQ(TOVUPFCountAlignmentSize(c.n), c.expected) << "n=" << c.n; }
}

TEST(TextAppendString, NewBufferTakesMultiplesOf512) {
    Buffer b;
    // One character and its terminator need 2 bytes, which take one whole step of 512. The result
    // is not stored in b, so the text is freed and set to null to let the next call start a new
    // buffer.
    EXPECT_EQ(TOVUPFAppendString(&b.text, b.capacity, "x"), 512);
    std::free(b.text);
    b.text = nullptr;

    const std::string text(600, 'a');
    b.capacity = TOVUPFAppendString(&b.text, 0, text.c_str());
    // 601 bytes need two steps. A new buffer gets exactly the steps; the extra 4 bytes of
    // alignment come only when an existing one grows.
    EXPECT_EQ(b.capacity, 1024);
    EXPECT_EQ(b.text, text);
    // Exactly 511 characters and the terminator still fit in 512.
    Buffer c;
    EXPECT_EQ(TOVUPFAppendString(&c.text, 0, std::string(511, 'b').c_str()), 512);
}

TEST(TextAppendString, AppendsInPlaceThenGrows) {
    Buffer b;
    b.capacity = TOVUPFAppendString(&b.text, 0, std::string(500, 'a').c_str());
    ASSERT_EQ(b.capacity, 512);
    const char *before = b.text;
    // 500 + 11 characters and the terminator fill the 512 bytes exactly, so the text must stay at
    // the same address.
    b.capacity = TOVUPFAppendString(&b.text, b.capacity, std::string(11, 'b').c_str());
    EXPECT_EQ(b.capacity, 512);
    EXPECT_EQ(b.text, before);

    // 511 + 20 characters no longer fit: 512 + 512, rounded down to 4, plus 4.
    b.capacity = TOVUPFAppendString(&b.text, b.capacity, std::string(20, 'c').c_str());
    EXPECT_EQ(b.capacity, 1028);
    EXPECT_EQ(b.text, std::string(500, 'a') + std::string(11, 'b') + std::string(20, 'c'));
    // The space past the text is zero-filled.
    for (int i = 531; i < b.capacity; ++i) { ASSERT_EQ(b.text[i], '\0') << i; }

    // A caller that shortened the text appends after the new end.
    b.text[3] = '\0';
    b.capacity = TOVUPFAppendString(&b.text, b.capacity, "Z");
    EXPECT_STREQ(b.text, "aaaZ");
}

TEST(TextAppendString, GrowsByStepsOf512ThenAligns) {
    // The capacities callers pass back: 500 characters take 512; 20 more, 1028; 600 more, 1544.
    Buffer b;
    b.capacity = TOVUPFAppendString(&b.text, b.capacity, std::string(500, 'a').c_str());
    EXPECT_EQ(b.capacity, 512);
    b.capacity = TOVUPFAppendString(&b.text, b.capacity, std::string(20, 'b').c_str());
    EXPECT_EQ(b.capacity, 1028);
    b.capacity = TOVUPFAppendString(&b.text, b.capacity, std::string(600, 'c').c_str());
    // The text needs 1121 bytes, 93 more than 1028. One step gives 1540, which alignment raises to
    // 1544.
    EXPECT_EQ(b.capacity, 1544);
    EXPECT_EQ(b.text, std::string(500, 'a') + std::string(20, 'b') + std::string(600, 'c'));

    // Over a long run every growth is the smallest whole number of steps, then aligned.
    std::string expected = b.text;
    // The pieces of 13 and 1 characters add 21000 in all, so the run mixes many appends that fit
    // with growths from different fill levels.
    for (int i = 0; i < 3000; ++i) {
        const char *piece = (i % 2 == 0) ? "sport_1=8080&" : "x";
        const int before = b.capacity;
        // Taken before piece joins expected, so it is the old length plus the piece and a
        // terminator.
        const long long need = static_cast<long long>(expected.size() + std::strlen(piece)) + 1;
        b.capacity = TOVUPFAppendString(&b.text, b.capacity, piece);
        expected += piece;
        if (need <= before) {
            ASSERT_EQ(b.capacity, before) << i;
        } else {
            // Adding 511 before the division rounds the missing bytes up to whole steps. With 1544
            // before and 1545 needed, one step gives 2056, and alignment makes it 2060.
            const long long grown = before + (need - before + 511) / 512 * 512;
            ASSERT_EQ(b.capacity, grown / 4 * 4 + 4) << i;
        }
    }
    EXPECT_EQ(b.text, expected);
}

TEST(TextAppendString, RefusesBadArguments) {
    Buffer b;
    EXPECT_EQ(TOVUPFAppendString(nullptr, 0, "a"), -1);
    EXPECT_EQ(TOVUPFAppendString(&b.text, 0, nullptr), -1);
    EXPECT_EQ(TOVUPFAppendString(&b.text, 0, ""), -1);
    // A refused call allocates nothing, and each of the three logs one message.
    EXPECT_EQ(b.text, nullptr);
    EXPECT_EQ(tovutest::CountLogs("Bad parameter", LOG_ERR), 3) << DumpLogs();

    // A capacity that holds no terminator is not trusted: nothing past it is read or written.
    char *raw = static_cast<char *>(std::malloc(8));
    // The letters fill all 8 bytes and leave no terminator, so a plain strlen would run past the
    // block. For the same reason the check below uses memcmp and not a string comparison.
    std::memcpy(raw, "abcdefgh", 8);
    EXPECT_EQ(TOVUPFAppendString(&raw, 8, "i"), -1);
    EXPECT_EQ(std::memcmp(raw, "abcdefgh", 8), 0);
    std::free(raw);
}

// The first argument is the position of the parameter: 0 appends it as it is, and a higher one
// puts "&" in front. The third call passes 0 again, so "c=3" follows "b=2" directly.
TEST(TextCGIAppendParam, JoinsWithAmpersand) {
    Buffer b;
    b.capacity = TOVUPFCGIAppendParam(0, &b.text, b.capacity, "a=1");
    b.capacity = TOVUPFCGIAppendParam(1, &b.text, b.capacity, "b=2");
    b.capacity = TOVUPFCGIAppendParam(0, &b.text, b.capacity, "c=3");
    EXPECT_EQ(b.capacity, 512);
    EXPECT_STREQ(b.text, "a=1&b=2c=3");

    // A parameter after a position above 0 starts a new buffer with "&" too.
    Buffer fresh;
    fresh.capacity = TOVUPFCGIAppendParam(3, &fresh.text, 0, "d=4");
    EXPECT_STREQ(fresh.text, "&d=4");
}

TEST(TextCGIAppendParam, RefusesBadArguments) {
    Buffer b;
    EXPECT_EQ(TOVUPFCGIAppendParam(1, nullptr, 0, "a=1"), -1);
    EXPECT_EQ(TOVUPFCGIAppendParam(1, &b.text, 0, nullptr), -1);
    EXPECT_EQ(TOVUPFCGIAppendParam(1, &b.text, 0, ""), -1);
    EXPECT_EQ(b.text, nullptr);
    // The search is case-sensitive, and TOVUPFAppendString logs "Bad parameter" instead, so these
    // three messages cannot be taken for its own.
    EXPECT_EQ(tovutest::CountLogs("BAD parameter", LOG_ERR), 3) << DumpLogs();
}

// A null replacement deletes the pattern just as an empty one does. Matches do not overlap, so
// "aaaa" holds "aa" twice. Inserted text is not searched again: the "-" inside "<->" stays.
TEST(TextReplaceString, ReplacesEveryOccurrence) {
    const struct {
        const char *source;
        const char *pattern;
        const char *replacement;
        const char *expected;
    } cases[] = {
        {"80-90", "-", ":", "80:90"},
        {"80,443,100-110", ",", " ", "80 443 100-110"},
        {"1-2-3", "-", nullptr, "123"},
        {"1-2-3", "-", "", "123"},
        {"aaaa", "aa", "b", "bb"},
        {"-x-", "-", "<->", "<->x<->"},
        {"none here", "-", ":", "none here"},
    };
    for (const auto &c : cases) {
        // Zeroed for each case, because the call appends to the text already in the destination.
        char dest[64] = {};
        EXPECT_EQ(TOVUPFReplaceString(c.source, dest, sizeof dest, c.pattern, c.replacement), 0) << c.source;
        EXPECT_STREQ(dest, c.expected) << c.source;
    }
}

TEST(TextReplaceString, FailsWhenTheResultDoesNotFit) {
    char dest[16] = {};
    // "80:90" has 5 characters, so 6 bytes are the smallest size that works.
    EXPECT_EQ(TOVUPFReplaceString("80-90", dest, 6, "-", ":"), 0);
    EXPECT_STREQ(dest, "80:90");

    std::memset(dest, 0, sizeof dest);
    // One byte less: "80" and ":" fit, but adding "90" would leave no room for the terminator.
    EXPECT_EQ(TOVUPFReplaceString("80-90", dest, 5, "-", ":"), -1);
    EXPECT_STREQ(dest, "80:");  // what fitted stays
    EXPECT_TRUE(HasLog("Not enought buffer", LOG_ERR)) << DumpLogs();
}

TEST(TextReplaceString, AppendsToWhatTheDestinationHolds) {
    char dest[10] = "tcp=";
    // The result takes 7 characters and a terminator, 8 of the 10 bytes. The next call can still
    // add "3" and ":", which makes 9 characters, but not "4".
    EXPECT_EQ(TOVUPFReplaceString("1-2", dest, sizeof dest, "-", ":"), 0);
    EXPECT_STREQ(dest, "tcp=1:2");
    // The text already there counts against the size; the pieces that fitted stay.
    EXPECT_EQ(TOVUPFReplaceString("3-4", dest, sizeof dest, "-", ":"), -1);
    EXPECT_STREQ(dest, "tcp=1:23:");
}

TEST(TextReplaceString, Arguments) {
    char dest[8] = "keep";
    // Without a source or a pattern the call succeeds and writes nothing; even "a-b" is not
    // copied. A pattern that is given but does not occur is different: the source is then copied
    // unchanged.
    EXPECT_EQ(TOVUPFReplaceString(nullptr, dest, sizeof dest, "-", ":"), 0);
    EXPECT_EQ(TOVUPFReplaceString("", dest, sizeof dest, "-", ":"), 0);
    EXPECT_EQ(TOVUPFReplaceString("a-b", dest, sizeof dest, nullptr, ":"), 0);
    EXPECT_EQ(TOVUPFReplaceString("a-b", dest, sizeof dest, "", ":"), 0);
    EXPECT_STREQ(dest, "keep");
    EXPECT_FALSE(HasLog("Bad parameter"));
    // Only a missing destination or a size of 0 is an error.
    EXPECT_EQ(TOVUPFReplaceString("a-b", nullptr, 8, "-", ":"), -1);
    EXPECT_EQ(TOVUPFReplaceString("a-b", dest, 0, "-", ":"), -1);
    EXPECT_EQ(tovutest::CountLogs("Bad parameter", LOG_ERR), 2) << DumpLogs();
}

// A range counts both ends, so "80,443,100-110" is 1 + 1 + 11 = 13. Empty pieces count nothing,
// while a reversed range, an open one or plain letters count as 1. A blank before the dash reduces
// the range to 1, but one after it does not. "-5-5" runs from -5 to 5, which is 11.
TEST(TextCountPortNum, CountsPortsAndRanges) {
    const struct {
        const char *ports;
        int expected;
    } cases[] = {
        {"80,443,100-110", 13}, {"90-80", 1},   {"80-80", 1}, {"1-65535", 65535}, {",,80,,443,", 2},
        {"", 0},                {",", 0},       {"a-b", 1},   {"80-", 1},         {"100 -110", 1},
        {"100- 110", 11},       {"-5-5", 11},
    };
    for (const auto &c : cases) { EXPECT_EQ(TOVUPFCountPortNum(c.ports), c.expected) << c.ports; }
    EXPECT_EQ(TOVUPFCountPortNum(nullptr), 0);
    // The range alone spans 2^32 numbers, more than an int holds, so the count stops at INT_MAX
    // and the port after it must not make it wrap.
    EXPECT_EQ(TOVUPFCountPortNum("-2147483648-2147483647,1"), INT_MAX);
}

TEST(TextSplitUrlAndParam, SplitsAtTheLastQuestionMark) {
    char address[32];
    char query[32];
    // When nothing follows the question mark, or there is none, the call succeeds without writing
    // query. A caller has to set it beforehand to tell that case apart.
    std::strcpy(query, "untouched");
    ASSERT_EQ(TOVUPFCGISplitUrlAndParam("/a?b?c=1", address, sizeof address, query, sizeof query), 0);
    EXPECT_STREQ(address, "/a?b");
    EXPECT_STREQ(query, "c=1");

    std::strcpy(query, "untouched");
    ASSERT_EQ(TOVUPFCGISplitUrlAndParam("/a?", address, sizeof address, query, sizeof query), 0);
    EXPECT_STREQ(address, "/a");
    EXPECT_STREQ(query, "untouched");

    ASSERT_EQ(TOVUPFCGISplitUrlAndParam("/cgi-bin/login.cgi", address, sizeof address, query, sizeof query), 0);
    EXPECT_STREQ(address, "/cgi-bin/login.cgi");
    EXPECT_STREQ(query, "untouched");

    ASSERT_EQ(TOVUPFCGISplitUrlAndParam("?x=1", address, sizeof address, query, sizeof query), 0);
    EXPECT_STREQ(address, "");
    EXPECT_STREQ(query, "x=1");
}

TEST(TextSplitUrlAndParam, CutsToTheBuffersAndRefusesBadArguments) {
    char address[8];
    char query[4];
    // The fill leaves no zero byte in the buffers, so a missing terminator would show in the
    // comparisons.
    std::memset(address, 'X', sizeof address);
    std::memset(query, 'X', sizeof query);
    ASSERT_EQ(TOVUPFCGISplitUrlAndParam("/index.html?a=1&b=2", address, sizeof address, query, sizeof query), 0);
    // 8 bytes hold 7 characters and the terminator, and 4 hold "a=1". The call still returns 0, so
    // a caller is not told of the cut.
    EXPECT_STREQ(address, "/index.");
    EXPECT_STREQ(query, "a=1");

    EXPECT_EQ(TOVUPFCGISplitUrlAndParam(nullptr, address, 8, query, 4), -1);
    EXPECT_EQ(TOVUPFCGISplitUrlAndParam("/a?b", nullptr, 8, query, 4), -1);
    EXPECT_EQ(TOVUPFCGISplitUrlAndParam("/a?b", address, 8, nullptr, 4), -1);
    EXPECT_EQ(TOVUPFCGISplitUrlAndParam("/a?b", address, 0, query, 4), -1);
    EXPECT_EQ(TOVUPFCGISplitUrlAndParam("/a?b", address, 8, query, 0), -1);
    // These refusals log nothing, unlike those of the other calls tested here.
    EXPECT_TRUE(tovutest::CapturedLogs().empty()) << DumpLogs();
}

// Empty pieces take no slot, so "f(a,,b)" returns 2, while blanks stay part of a parameter. Once
// max slots are filled the rest is dropped without an error: "f(1,2,3,4)" with 2 returns 2.
TEST(TextGetFunctionParam, SplitsAtCommasWithoutTrimming) {
    const struct {
        const char *text;
        int max;
        std::vector<std::string> expected;
    } cases[] = {
        {"f(a,,b)", 8, {"a", "b"}},
        {"f(a, b)", 8, {"a", " b"}},
        {"f(1,2,3,4)", 2, {"1", "2"}},
        {"f()", 8, {}},
        {"f(,,)", 8, {}},
        {"tovu_if_greater_than(${a}, 3, 2) tail", 8, {"${a}", " 3", " 2"}},
        {"f(a(b),c)", 8, {"a(b)", "c"}},  // first "(" and last ")"
        {"(x)", 8, {"x"}},
    };
    for (const auto &c : cases) {
        char slots[8][1024];
        // The fill marks unwritten slots. No case expects more than 3 parameters, so the slot
        // after the last one is still inside the array.
        std::memset(slots, 'Q', sizeof slots);
        const std::string before = c.text;
        ASSERT_EQ(TOVUPFGetFunctionParam(c.text, slots, c.max), static_cast<int>(c.expected.size())) << c.text;
        for (std::size_t i = 0; i < c.expected.size(); ++i) { EXPECT_STREQ(slots[i], c.expected[i].c_str()) << c.text; }
        // Slots past the last parameter are not written.
        EXPECT_EQ(slots[c.expected.size()][0], 'Q') << c.text;
        EXPECT_EQ(before, c.text);
    }
}

TEST(TextGetFunctionParam, CutsLongParameters) {
    const std::string text = "f(" + std::string(2000, 'p') + ",q)";
    char slots[2][1024];
    // A slot of 1024 bytes keeps 1023 characters. The rest of the long parameter is dropped and
    // does not spill into the next slot, which gets "q".
    ASSERT_EQ(TOVUPFGetFunctionParam(text.c_str(), slots, 2), 2);
    EXPECT_EQ(std::string(slots[0]), std::string(1023, 'p'));
    EXPECT_STREQ(slots[1], "q");

    // The text between the parentheses is cut to 4095 characters before it is split.
    const std::string huge = "f(" + std::string(4095, 'p') + ",lost)";
    // The 4095 letters use up the whole cut, so the comma and "lost" are gone and only one
    // parameter remains.
    ASSERT_EQ(TOVUPFGetFunctionParam(huge.c_str(), slots, 2), 1);
}

TEST(TextGetFunctionParam, RefusesSyntaxAndArguments) {
    char slots[2][1024];
    // The first three texts lack a closing parenthesis. In the last two both exist, but the ")"
    // stands before the "(".
    for (const char *text : {"f(a", "f(", "f", ")f(a", "f)a("}) {
        // Cleared for each text, or the message of an earlier one would satisfy the check.
        tovutest::ClearLogs();
        EXPECT_EQ(TOVUPFGetFunctionParam(text, slots, 2), -1) << text;
        EXPECT_TRUE(HasLog("error sytax", LOG_ERR)) << text << DumpLogs();
    }
    tovutest::ClearLogs();
    EXPECT_EQ(TOVUPFGetFunctionParam(nullptr, slots, 2), -1);
    EXPECT_EQ(TOVUPFGetFunctionParam("f(a)", nullptr, 2), -1);
    EXPECT_EQ(TOVUPFGetFunctionParam("f(a)", slots, 0), -1);
    EXPECT_EQ(tovutest::CountLogs("Bad parameter", LOG_ERR), 3) << DumpLogs();
}

}  // namespace

namespace {

// What a router or a LAN device says is printed with every control byte escaped: no escape
// sequence of a mapping's description reaches the terminal, and text shown once stays the same.
TEST(NetworkTextShown, EscapesControlsAndBrokenUtf8AndNothingElse) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain text, 100% \\ fine", "plain text, 100% \\ fine"},
        {"\x1b]0;owned\x07\x1b[2Jall fine\r\n", "\\x1b]0;owned\\x07\\x1b[2Jall fine\\x0d\\x0a"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"del\x7f", "del\\x7f"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"csi \xc2\x9b" "2J", "csi \\xc2\\x9b2J"},  // U+009B as UTF-8
        {"raw csi \x9b" "2J", "raw csi \\x9b2J"},    // 8-bit CSI
        {"cut \xe2\x82", "cut \\xe2\\x82"},         // a sequence cut off
        {"overlong \xc0\xaf \xe0\x80\xaf", "overlong \\xc0\\xaf \\xe0\\x80\\xaf"},
        {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(tovu::Shown(c.in), c.out) << c.in;
        EXPECT_EQ(tovu::Shown(tovu::Shown(c.in)), tovu::Shown(c.in)) << c.in;
    }
}

}  // namespace
