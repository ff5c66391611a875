// Section nodes and lists, the stream readers, and whole section files read and written at
// their real paths.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <tovu/portforward.h>

#include "lib/internal/paths.h"
#include "support/files.h"
#include "support/syslog_capture.h"

using tovutest::DumpLogs;
using tovutest::FileExists;
using tovutest::HasLog;
using tovutest::ReadFile;
using tovutest::WriteFile;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Lets a std::unique_ptr own a table, so it is freed even when an ASSERT leaves the test early.
// TLIBCSzHashFree takes a plain pointer, hence the wrapper type.
struct HashFree {
    void operator()(SzHash *h) const { TLIBCSzHashFree(h); }
};
struct ListFree {
    void operator()(SzList *l) const { TLIBCSzListFree(l); }
};
// Frees through TOVUPFConfFree, so one unique_ptr on the head owns a whole chain. A node must
// therefore not be held by a second owner once it has been linked.
struct ChainFree {
    void operator()(HashNode *n) const { TOVUPFConfFree(n); }
};

// Fills the table in the order of the pairs, which the order checks in the tests depend on. The
// caller owns the result, unless it is handed to Chain, where the node takes it over.
PSZHASH MakeHash(const Pairs &pairs) {
    PSZHASH h = TLIBCSzHashAlloc(512);
    // The setter takes the address of h and may point it at another table, so only the value of h
    // after the last call may be returned.
    for (const auto &[k, v] : pairs) { EXPECT_EQ(TLIBCSzHashSetValue(&h, k.c_str(), v.c_str()), 0); }
    return h;
}

// Empties the list before handing it out, since tests compare whole contents and item counts and
// any earlier entry would shift both. The caller frees it.
PSZLIST MakeList() {
    PSZLIST l = TLIBCSzListAlloc(512);
    TLIBCSzListRemoveAll(l);
    return l;
}

// Keys and values in the table's own order.
Pairs PairsOf(const SzHash *h) {
    Pairs out;
    // A missing table gives the same result as an empty one. Tests that must tell the two apart
    // check the pointer as well.
    if (h == nullptr) { return out; }
    PSZLIST keys = MakeList();
    // The keys are listed first and each is then looked up in the table, so the result shows both
    // the order of the keys and what a lookup returns for them.
    TLIBCSzHashEnumKey(h, &keys);
    for (int i = 0; i < keys->nItem; ++i) {
        const char *k = TLIBCSzListGet(keys, i);
        out.emplace_back(k, TLIBCSzHashGetValue(h, k));
    }
    TLIBCSzListFree(keys);
    return out;
}

std::vector<std::string> Items(const SzList *l) {
    std::vector<std::string> out;
    // The null test sits in the loop condition, so a null list yields an empty vector and is not
    // dereferenced.
    for (int i = 0; l != nullptr && i < l->nItem; ++i) { out.emplace_back(TLIBCSzListGet(l, i)); }
    return out;
}

// Builds a chain of nodes with the given names; a null table is kept as null.
HashNode *Chain(const std::vector<std::pair<std::string, PSZHASH>> &nodes) {
    HashNode *head = nullptr;
    for (const auto &[name, table] : nodes) {
        HashNode *n = TOVUPFHashNodeNew(nullptr, name.c_str());
        // A node made without a source comes with an empty table of its own. It is freed before
        // the given one takes its place, or it would leak.
        TLIBCSzHashFree(n->pHash);
        n->pHash = table;
        // The first append finds head null and makes the new node the head; later ones link at the
        // end, so the chain keeps the order of the argument.
        TOVUPFHashNodeAppend(&head, n);
    }
    return head;
}

std::vector<std::string> Names(const HashNode *head) {
    std::vector<std::string> out;
    for (; head != nullptr; head = head->pNext) { out.emplace_back(head->szName); }
    return out;
}

// ---------------------------------------------------------------- nodes and lists

TEST(SectionNodeTest, NewNodeNamesAndCopies) {
    // Covers where a new node takes its name and table from: an explicit name wins over that of
    // the source, a null name falls back to it, and the table is a copy in either case. src lives
    // on the stack, so its table is freed by hand at the end.
    HashNode src{};
    std::snprintf(src.szName, sizeof src.szName, "%s", "source");
    src.pHash = MakeHash({{"a", "1"}, {"B", "2"}});

    std::unique_ptr<HashNode, ChainFree> named(TOVUPFHashNodeNew(&src, "target"));
    ASSERT_TRUE(named);
    EXPECT_STREQ(named->szName, "target");
    EXPECT_EQ(PairsOf(named->pHash), (Pairs{{"a", "1"}, {"B", "2"}}));
    EXPECT_NE(named->pHash, src.pHash);
    EXPECT_EQ(named->pNext, nullptr);

    std::unique_ptr<HashNode, ChainFree> copy(TOVUPFHashNodeNew(&src, nullptr));
    ASSERT_TRUE(copy);
    EXPECT_STREQ(copy->szName, "source");
    // A deep copy: changing it leaves the source alone.
    ASSERT_EQ(TLIBCSzHashSetValue(&copy->pHash, "a", "changed"), 0);
    EXPECT_STREQ(TLIBCSzHashGetValue(src.pHash, "a"), "1");

    // An empty name is still a name: unlike a null one it is accepted, and without a source the
    // node gets an empty table, not a null one.
    std::unique_ptr<HashNode, ChainFree> fresh(TOVUPFHashNodeNew(nullptr, ""));
    ASSERT_TRUE(fresh);
    EXPECT_STREQ(fresh->szName, "");
    ASSERT_NE(fresh->pHash, nullptr);
    EXPECT_EQ(fresh->pHash->nItem, 0);

    HashNode bare{};
    std::snprintf(bare.szName, sizeof bare.szName, "%s", "bare");
    // A source without a table gives a node without one. Code that walks a chain must therefore
    // expect pHash to be null.
    std::unique_ptr<HashNode, ChainFree> noTable(TOVUPFHashNodeNew(&bare, "x"));
    ASSERT_TRUE(noTable);
    EXPECT_EQ(noTable->pHash, nullptr);

    // Names longer than the node's buffer are cut, not refused: of 2000 characters the first 1023
    // remain. Two long names that differ only after that point would become equal.
    std::string longName(2000, 'n');
    std::unique_ptr<HashNode, ChainFree> cut(TOVUPFHashNodeNew(nullptr, longName.c_str()));
    ASSERT_TRUE(cut);
    EXPECT_EQ(std::string(cut->szName), longName.substr(0, 1023));
    // List nodes are a different type from hash nodes and have their own release function, so
    // ChainFree must not be used here.
    std::unique_ptr<ListNode, void (*)(ListNode *)> line(TOVUPFListNodeNew(longName.c_str()), TOVURouterScriptFree);
    ASSERT_TRUE(line);
    EXPECT_EQ(std::string(line->szName), longName.substr(0, 1023));
    EXPECT_EQ(line->pList, nullptr);

    TLIBCSzHashFree(src.pHash);
}

TEST(SectionNodeTest, NewNodeWithoutAnyNameFails) {
    HashNode unnamed{};
    unnamed.pHash = MakeHash({{"a", "1"}});
    // The source's name is empty, and with a null name argument that counts as having none. The
    // same empty text passed as the argument would have been accepted.
    EXPECT_EQ(TOVUPFHashNodeNew(&unnamed, nullptr), nullptr);
    EXPECT_EQ(TOVUPFHashNodeNew(nullptr, nullptr), nullptr);
    EXPECT_EQ(tovutest::CountLogs("no section name, error", LOG_ERR), 2) << DumpLogs();
    EXPECT_EQ(TOVUPFListNodeNew(nullptr), nullptr);
    EXPECT_TRUE(HasLog("Bad parameter", LOG_ERR));
    TLIBCSzHashFree(unnamed.pHash);
}

// The keys are given as z, a, pass, so a copy that sorted them would fail the comparison. The
// empty value must survive as a pair and not be dropped.
TEST(SectionNodeTest, CopyHashIsDeepAndKeepsOrder) {
    std::unique_ptr<SzHash, HashFree> table(MakeHash({{"z", "26"}, {"a", "1"}, {"pass", ""}}));
    PSZHASH copy = nullptr;
    TOVUPFCopyHash(table.get(), &copy);
    std::unique_ptr<SzHash, HashFree> held(copy);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, table.get());
    EXPECT_EQ(PairsOf(copy), (Pairs{{"z", "26"}, {"a", "1"}, {"pass", ""}}));

    std::unique_ptr<SzHash, HashFree> empty(TLIBCSzHashAlloc(512));
    PSZHASH emptyCopy = nullptr;
    TOVUPFCopyHash(empty.get(), &emptyCopy);
    std::unique_ptr<SzHash, HashFree> heldEmpty(emptyCopy);
    ASSERT_NE(emptyCopy, nullptr);
    EXPECT_EQ(emptyCopy->nItem, 0);

    // Starts out pointing at a table that is still owned elsewhere. With a null source the call
    // must neither free nor replace the target, which the unchanged pointer shows.
    PSZHASH untouched = table.get();
    TOVUPFCopyHash(nullptr, &untouched);
    EXPECT_EQ(untouched, table.get());
    // Nothing can be compared here; the call passes if it returns without writing through the null
    // target.
    TOVUPFCopyHash(table.get(), nullptr);
}

// Appending to a null head sets it, and appending a chain links all of its nodes, not just the
// first. Here one plus the chain two, three gives three nodes in that order.
TEST(SectionNodeTest, AppendLinksWholeChains) {
    HashNode *head = nullptr;
    ASSERT_EQ(TOVUPFHashNodeAppend(&head, TOVUPFHashNodeNew(nullptr, "one")), 0);
    HashNode *tail = Chain({{"two", nullptr}, {"three", nullptr}});
    ASSERT_EQ(TOVUPFHashNodeAppend(&head, tail), 0);
    // Ownership is taken only after both appends, because they may change head. From here on the
    // nodes of tail belong to this chain too.
    std::unique_ptr<HashNode, ChainFree> held(head);
    EXPECT_EQ(Names(head), (std::vector<std::string>{"one", "two", "three"}));

    // Either missing argument fails with a log line of its own and leaves the chain as it was, so
    // held can still free it.
    EXPECT_EQ(TOVUPFHashNodeAppend(nullptr, head), -1);
    EXPECT_EQ(TOVUPFHashNodeAppend(&head, nullptr), -1);
    EXPECT_EQ(tovutest::CountLogs("append node failed", LOG_ERR), 2);
}

// An append starts from where the last one left the list's end; whatever happened to the list
// in between, the node still goes to its real end and nothing freed is touched.
TEST(SectionNodeTest, AppendFindsTheRealEndAfterTheListChanged) {
    auto node = [](const char *name) { return TOVUPFHashNodeNew(nullptr, name); };
    struct Case {
        const char *what;
        void (*change)(HashNode **head);
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"nothing in between", [](HashNode **) {}, {"a", "b", "c", "next"}},
        {"a node linked by hand after the end",
         [](HashNode **head) { (*head)->pNext->pNext->pNext = TOVUPFHashNodeNew(nullptr, "hand"); },
         {"a", "b", "c", "hand", "next"}},
        {"the last node cut off and freed",
         [](HashNode **head) {
             HashNode *last = (*head)->pNext->pNext;
             (*head)->pNext->pNext = nullptr;
             TOVUPFConfFree(last);
         },
         {"a", "b", "next"}},
        {"a new first node", [](HashNode **head) {
             HashNode *first = TOVUPFHashNodeNew(nullptr, "first");
             first->pNext = *head;
             *head = first;
         },
         {"first", "a", "b", "c", "next"}},
        {"the whole list freed and built again in the same variable",
         [](HashNode **head) {
             TOVUPFConfFree(*head);
             *head = nullptr;
             for (const char *n : {"x", "y"}) { TOVUPFHashNodeAppend(head, TOVUPFHashNodeNew(nullptr, n)); }
         },
         {"x", "y", "next"}},
    };
    for (const Case &c : cases) {
        HashNode *head = nullptr;
        for (const char *n : {"a", "b", "c"}) { ASSERT_EQ(TOVUPFHashNodeAppend(&head, node(n)), 0); }
        c.change(&head);
        ASSERT_EQ(TOVUPFHashNodeAppend(&head, node("next")), 0);
        EXPECT_EQ(Names(head), c.expected) << c.what;
        TOVUPFConfFree(head);
    }
}

// An unnamed node belongs to the nearest named node before it and is counted with it. Names are
// compared without regard to case.
TEST(SectionNodeTest, CountNodesWithTheirUnnamedFollowers) {
    std::unique_ptr<HashNode, ChainFree> list(
        Chain({{"login", nullptr}, {"", nullptr}, {"", nullptr}, {"add", nullptr}, {"", nullptr}, {"Login", nullptr}}));
    struct Case {
        const char *name;
        int count;
    };
    // For "login" the first node brings two unnamed followers and the last node, "Login", adds
    // one: 1 + 2 + 1 = 4. A null name counts all six nodes, while an empty name counts just the
    // three unnamed ones.
    const Case cases[] = {{"login", 4}, {"LOGIN", 4}, {"add", 2}, {nullptr, 6}, {"logout", 0}, {"", 3}};
    for (const Case &c : cases) { EXPECT_EQ(TOVUPFCountNodeNumber(list.get(), c.name), c.count) << c.name; }
    EXPECT_EQ(TOVUPFCountNodeNumber(nullptr, nullptr), 0);

    std::unique_ptr<HashNode, ChainFree> plain(
        Chain({{"login", nullptr}, {"", nullptr}, {"", nullptr}, {"add", nullptr}, {"", nullptr}}));
    // Without the second login node the count is 1 + 2 = 3, so the unnamed node behind "add" is
    // not credited to login.
    EXPECT_EQ(TOVUPFCountNodeNumber(plain.get(), "login"), 3);
}

// Looks up one key under different section names. A named search goes on to later nodes of that
// name when a table lacks the key, but gives up at a node that has no table. A search with a null
// section passes over such a node: "x" is found in the first twice node, behind the bare one.
TEST(SectionNodeTest, ValueByKeyFollowsSectionRules) {
    std::unique_ptr<HashNode, ChainFree> list(Chain({
        {"other", MakeHash({{"k", "other"}})},
        {"bare", nullptr},
        {"bare", MakeHash({{"k", "late bare"}})},
        {"twice", MakeHash({{"x", "1"}})},
        {"Twice", MakeHash({{"k", "second twice"}})},
    }));
    struct Case {
        const char *section;
        const char *key;
        const char *value;
    };
    const Case cases[] = {
        {"bare", "k", nullptr},            // the first node of the name has no table
        {"TWICE", "k", "second twice"},    // a later node of the name still answers
        {"twice", "K", "second twice"},    // keys ignore case too
        {nullptr, "k", "other"},           // any node, first in list order
        {nullptr, "x", "1"},
        {"other", "missing", nullptr},
        {"absent", "k", nullptr},
        {"other", nullptr, nullptr},
    };
    // The expected null is checked as a pointer, and the labels replace a null section or key with
    // text so that a failure can be printed.
    for (const Case &c : cases) {
        const char *got = TOVUPFConfGetValueByKey(list.get(), c.section, c.key);
        if (c.value == nullptr) {
            EXPECT_EQ(got, nullptr) << (c.section ? c.section : "(any)") << "/" << (c.key ? c.key : "(null)");
        } else {
            EXPECT_STREQ(got, c.value) << (c.section ? c.section : "(any)") << "/" << c.key;
        }
    }
    EXPECT_EQ(TOVUPFConfGetValueByKey(nullptr, nullptr, "k"), nullptr);
}

// ---------------------------------------------------------------- stream readers

// Every format rule of the readers in one file.
constexpr const char *kSample =
    "; leading comment\n"
    " \t[ spaced ] \t\n"
    "a = 1\n"
    "  [not a body end]\n"
    "b=2\n"
    "[second]\n"
    "key=first\n"
    "\n"
    "# comment=ignored\n"
    "no pair here\n"
    "key=last\r\n"
    "cr=x\r\n"
    "[second]\n"
    "key=duplicate section\n"
    "[lines]\n"
    "\n"
    "  [indented]\n"
    "line\twith tab\r\n"
    "[no close\n"
    "[last]\n"
    "end=no newline";

// Gives each test a fresh read stream on the sample file. Several tests call a reader more than
// once on the same stream, which works only because the readers start again from the beginning
// each time.
class SectionStreamTest : public testing::Test {
protected:
    void SetUp() override {
        WriteFile("/tmp/sample.conf", kSample);
        stream_ = std::fopen("/tmp/sample.conf", "r");
        ASSERT_NE(stream_, nullptr);
    }
    void TearDown() override {
        // TearDown also runs when the assertion in SetUp has failed, and the stream is null then.
        if (stream_ != nullptr) { std::fclose(stream_); }
    }
    FILE *stream_ = nullptr;
};

// Headers are found with blanks around the brackets, while blanks inside them stay part of the
// name. Repeated names are listed each time, and "[no close" is not listed because it lacks the
// closing bracket.
TEST_F(SectionStreamTest, ListsHeadersWithInnerBlanksAndDuplicates) {
    std::unique_ptr<SzList, ListFree> list(MakeList());
    // The reader gets the address of the list pointer and may replace the list. The smart pointer
    // gives it up for the call and takes back whatever l holds afterwards, which prevents a double
    // free.
    PSZLIST l = list.release();
    // An entry already in the list must stay in front of the section names, so the reader adds to
    // the list and does not clear it.
    ASSERT_EQ(TLIBCSzListPush(&l, "kept"), 1);
    // Reading to the end first shows that the reader rewinds.
    while (std::fgetc(stream_) != EOF) {}
    int n = TOVUPFFileEnumSectionByFd(stream_, &l);
    list.reset(l);
    EXPECT_EQ(Items(l), (std::vector<std::string>{"kept", " spaced ", "not a body end", "second", "second", "lines",
                                                  "indented", "last"}));
    // The return value is the length of the list after the call, not the number of sections found:
    // seven headers plus the entry pushed before give 8.
    EXPECT_EQ(n, l->nItem);
}

// In "second" the key is set twice and the later value wins in the place of the first, so two
// pairs remain. Blanks around the equals sign and a trailing carriage return are dropped, and
// lines without a pair and comments are skipped. The body ends at the next "[second]", whose pairs
// are not merged in. An absent section gives 0, not an error.
TEST_F(SectionStreamTest, ReadsKeyValueBodies) {
    struct Case {
        const char *name;
        Pairs pairs;
    };
    const Case cases[] = {
        // An indented header line does not end the body before it.
        {" SPACED ", {{"a", "1"}, {"b", "2"}}},
        {"second", {{"key", "last"}, {"cr", "x"}}},
        {"not a body end", {{"b", "2"}}},
        {"last", {{"end", "no newline"}}},
        {"absent", {}},
    };
    for (const Case &c : cases) {
        std::unique_ptr<SzHash, HashFree> table(TLIBCSzHashAlloc(512));
        PSZHASH h = table.release();
        int n = TOVUPFFileGetSectionByFd(stream_, c.name, &h);
        table.reset(h);
        EXPECT_EQ(n, static_cast<int>(c.pairs.size())) << c.name;
        EXPECT_EQ(PairsOf(h), c.pairs) << c.name;
    }
}

// This reader removes only the line feed: blanks, comments, empty lines and carriage returns stay.
// The body of "lines" ends at "[no close", since an opening bracket in the first column ends a
// body even without a closing one. The section name is matched without regard to case.
TEST_F(SectionStreamTest, KeepsLineBodiesVerbatim) {
    std::unique_ptr<SzList, ListFree> list(MakeList());
    PSZLIST l = list.release();
    int n = TOVUPFFileGetSectionByFdWithList(stream_, "Lines", &l);
    list.reset(l);
    EXPECT_EQ(Items(l), (std::vector<std::string>{"", "  [indented]", "line\twith tab\r"}));
    EXPECT_EQ(n, 3);

    std::unique_ptr<SzList, ListFree> second(MakeList());
    l = second.release();
    // The same section gives 6 lines here but 2 pairs in the key-value reader, because nothing is
    // skipped or merged.
    EXPECT_EQ(TOVUPFFileGetSectionByFdWithList(stream_, "second", &l), 6);
    second.reset(l);
    EXPECT_EQ(Items(l),
              (std::vector<std::string>{"key=first", "", "# comment=ignored", "no pair here", "key=last\r", "cr=x\r"}));

    std::unique_ptr<SzList, ListFree> absent(MakeList());
    l = absent.release();
    EXPECT_EQ(TOVUPFFileGetSectionByFdWithList(stream_, "absent", &l), 0);
    absent.reset(l);
}

// Each argument is left out in turn, including a valid address that holds a null list or table,
// since the readers fill a container but do not create one. Ownership stays with the smart
// pointers, as refused calls have nothing to replace.
TEST_F(SectionStreamTest, RefusesMissingArguments) {
    PSZLIST none = nullptr;
    PSZHASH noTable = nullptr;
    std::unique_ptr<SzList, ListFree> list(MakeList());
    std::unique_ptr<SzHash, HashFree> table(TLIBCSzHashAlloc(512));
    PSZLIST l = list.get();
    PSZHASH h = table.get();
    EXPECT_EQ(TOVUPFFileEnumSectionByFd(nullptr, &l), -1);
    EXPECT_EQ(TOVUPFFileEnumSectionByFd(stream_, nullptr), -1);
    EXPECT_EQ(TOVUPFFileEnumSectionByFd(stream_, &none), -1);
    EXPECT_EQ(TOVUPFFileGetSectionByFd(nullptr, "second", &h), -1);
    EXPECT_EQ(TOVUPFFileGetSectionByFd(stream_, nullptr, &h), -1);
    EXPECT_EQ(TOVUPFFileGetSectionByFd(stream_, "second", nullptr), -1);
    EXPECT_EQ(TOVUPFFileGetSectionByFd(stream_, "second", &noTable), -1);
    EXPECT_EQ(TOVUPFFileGetSectionByFdWithList(nullptr, "lines", &l), -1);
    EXPECT_EQ(TOVUPFFileGetSectionByFdWithList(stream_, nullptr, &l), -1);
    EXPECT_EQ(TOVUPFFileGetSectionByFdWithList(stream_, "lines", &none), -1);
    // The stream readers report these errors through the return value alone; a log line here would
    // be a change in behaviour.
    EXPECT_EQ(tovutest::CapturedLogs().size(), 0u) << DumpLogs();
}

TEST(SectionStreamLimitTest, HeaderLengthLimitAndHugeBodyLines) {
    struct Case {
        std::size_t headerBytes;  // line feed included
        int listed;
    };
    const Case cases[] = {{1023, 2}, {1024, -1}};
    std::string huge(300000, 'v');
    for (const Case &c : cases) {
        std::string header = std::string("[").append(c.headerBytes - 3, 'h').append("]\n");
        ASSERT_EQ(header.size(), c.headerBytes);
        WriteFile("/tmp/long.conf", "[big]\nk=" + huge + "\n" + huge + "\n" + header + "x=1\n");
        FILE *f = std::fopen("/tmp/long.conf", "r");
        ASSERT_NE(f, nullptr);
        PSZLIST l = MakeList();
        EXPECT_EQ(TOVUPFFileEnumSectionByFd(f, &l), c.listed) << c.headerBytes;
        TLIBCSzListFree(l);

        // Body lines have no length limit.
        PSZHASH h = TLIBCSzHashAlloc(512);
        EXPECT_EQ(TOVUPFFileGetSectionByFd(f, "big", &h), 1);
        EXPECT_EQ(std::string(TLIBCSzHashGetValue(h, "k")), huge);
        TLIBCSzHashFree(h);
        l = MakeList();
        EXPECT_EQ(TOVUPFFileGetSectionByFdWithList(f, "big", &l), 2);
        EXPECT_EQ(std::string(TLIBCSzListGet(l, 1)), huge);
        TLIBCSzListFree(l);
        std::fclose(f);
    }
}

TEST(SectionStreamLimitTest, UnreadableStreamFails) {
    WriteFile("/tmp/w.conf", "[a]\nk=v\n");
    // Append mode opens the file for writing only, so each read fails. The readers must report -1
    // then and not treat the stream as an empty file, which would give 0.
    FILE *f = std::fopen("/tmp/w.conf", "a");
    ASSERT_NE(f, nullptr);
    PSZLIST l = MakeList();
    PSZHASH h = TLIBCSzHashAlloc(512);
    EXPECT_EQ(TOVUPFFileEnumSectionByFd(f, &l), -1);
    EXPECT_EQ(TOVUPFFileGetSectionByFd(f, "a", &h), -1);
    EXPECT_EQ(TOVUPFFileGetSectionByFdWithList(f, "a", &l), -1);
    TLIBCSzListFree(l);
    TLIBCSzHashFree(h);
    std::fclose(f);
}

// ---------------------------------------------------------------- whole files

constexpr const char *kRuleConf = tovu::paths::kRuleConf;

// Gives the enciphered form in which a password lies in a settings file. TLIBCCryptSzEncrypt
// returns 0 on failure, which is recorded as a test failure.
std::string Stored(const char *plain) {
    char out[1024];
    EXPECT_NE(TLIBCCryptSzEncrypt(plain, out, sizeof out), 0);
    return out;
}

// The same file can be read through either of two routes, chosen by the third argument of
// TOVUPFConfGet. Tests loop over both, as their results must agree.
struct Mode {
    const char *what;
    int byStream;
};
const Mode kModes[] = {{"by path", 0}, {"by stream", 1}};

// Writes a chain over an existing file and reads it back. Writing stores the value of pass as
// given, so the caller enciphers it first; reading deciphers it. The password has an equals sign
// and a blank in it to show that both survive.
TEST(SectionFileTest, RoundTripsRulesWithStoredPassword) {
    std::string stored = Stored("s3cr=t pass");
    std::unique_ptr<HashNode, ChainFree> list(Chain({
        {"1", MakeHash({{"name", "web"}, {"s_port", "80,8080"}, {"r_port", "80"}, {"enabled", "1"}})},
        {"router", MakeHash({{"ip", "192.168.1.1"}, {"user", "admin"}, {"pass", stored}})},
        {"empty", MakeHash({})},
    }));
    // mkdir fails if the directory exists, so the test needs a file system without leftovers from
    // an earlier test.
    ASSERT_EQ(mkdir("/etc/portforward", 0755), 0);
    WriteFile(kRuleConf, "[old]\nk=v\n");
    mode_t before = umask(077);
    ASSERT_EQ(TOVUPFConfSet(list.get(), TOVUPFRuleConfPathGet()), 0) << DumpLogs();
    // umask returns the mask it replaces, so this line both restores the old mask and checks that
    // the write left 077 in force.
    EXPECT_EQ(umask(before), 077u);
    struct stat st {};
    ASSERT_EQ(stat(kRuleConf, &st), 0);
    // Under mask 077 a file created with mode 0644 would end up as 0600, so the wider mode has to
    // be set explicitly.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // The new content is first written to a file named after the target plus the process id. None
    // may be left after a successful write.
    EXPECT_FALSE(FileExists(std::string(kRuleConf) + "." + std::to_string(getpid())));
    // The file holds the stored form, never the password itself.
    std::string text = ReadFile(kRuleConf);
    EXPECT_EQ(text.find("s3cr=t"), std::string::npos);
    EXPECT_NE(text.find(stored), std::string::npos);

    for (const Mode &m : kModes) {
        SCOPED_TRACE(m.what);
        // Without this the log line from the first route would satisfy the check for the second.
        tovutest::ClearLogs();
        HashNode *out = nullptr;
        // The key-less section is listed but not kept.
        EXPECT_EQ(TOVUPFConfGet(&out, kRuleConf, m.byStream, 0, nullptr), 2);
        std::unique_ptr<HashNode, ChainFree> held(out);
        EXPECT_EQ(Names(out), (std::vector<std::string>{"1", "router"}));
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(PairsOf(out->pHash), PairsOf(list->pHash));
        EXPECT_STREQ(TOVUPFConfGetValueByKey(out, "router", "pass"), "s3cr=t pass");
        EXPECT_STREQ(TOVUPFConfGetValueByKey(out, "router", "user"), "admin");
        EXPECT_TRUE(HasLog("failed to TLIBCFileGetSection, path: /etc/portforward/rule.conf, section name: empty, "
                           "nFields: 0",
                           LOG_ERR))
            << DumpLogs();

        HashNode *only = nullptr;
        EXPECT_EQ(TOVUPFConfGet(&only, kRuleConf, m.byStream, 0, "ROUTER"), 1);
        std::unique_ptr<HashNode, ChainFree> heldOnly(only);
        EXPECT_EQ(Names(only), (std::vector<std::string>{"router"}));
    }
}

// Fixes what happens to the output pointer in each case: it stays untouched on errors and for an
// empty file, and becomes null when the file has headers but no section qualifies.
TEST(SectionFileTest, ReadEdges) {
    WriteFile("/tmp/twice.conf", "[dup]\nk=first\n[other]\nx=1\n[DUP]\nk=second\n");
    WriteFile("/tmp/empty.conf", "");
    WriteFile("/tmp/headers.conf", "[a]\n[b]\n");
    for (const Mode &m : kModes) {
        SCOPED_TRACE(m.what);
        // Each occurrence of a name is read at its first one.
        HashNode *out = nullptr;
        EXPECT_EQ(TOVUPFConfGet(&out, "/tmp/twice.conf", m.byStream, 0, "dup"), 2);
        std::unique_ptr<HashNode, ChainFree> held(out);
        ASSERT_EQ(Names(out), (std::vector<std::string>{"dup", "DUP"}));
        // Both nodes hold the first value because a body is looked up by name, ignoring case, from
        // the top of the file. The second value is not reachable this way.
        EXPECT_STREQ(TLIBCSzHashGetValue(out->pHash, "k"), "first");
        EXPECT_STREQ(TLIBCSzHashGetValue(out->pNext->pHash, "k"), "first");

        // A stack address serves as the starting value, so that "left alone" can be told from "set
        // to null". It must not be freed, which is why no smart pointer holds it.
        HashNode sentinel{};
        HashNode *untouched = &sentinel;
        EXPECT_EQ(TOVUPFConfGet(&untouched, "/tmp/empty.conf", m.byStream, 0, nullptr), 0);
        EXPECT_EQ(untouched, &sentinel);

        HashNode *none = &sentinel;
        EXPECT_GE(TOVUPFConfGet(&none, "/tmp/twice.conf", m.byStream, 0, "absent"), 0);
        EXPECT_EQ(none, nullptr);
        none = &sentinel;
        EXPECT_EQ(TOVUPFConfGet(&none, "/tmp/headers.conf", m.byStream, 0, nullptr), 0);
        EXPECT_EQ(none, nullptr);

        untouched = &sentinel;
        EXPECT_EQ(TOVUPFConfGet(&untouched, "/tmp/missing.conf", m.byStream, 0, nullptr), -1);
        // A missing file fails for either value of the fourth argument.
        EXPECT_EQ(TOVUPFConfGet(&untouched, "/tmp/missing.conf", m.byStream, 1, nullptr), -1);
        EXPECT_EQ(TOVUPFConfGet(nullptr, "/tmp/twice.conf", m.byStream, 0, nullptr), -1);
        EXPECT_EQ(TOVUPFConfGet(&untouched, nullptr, m.byStream, 0, nullptr), -1);
        EXPECT_EQ(untouched, &sentinel);
    }
}

TEST(SectionFileTest, UndecipherablePasswordFailsTheWholeRead) {
    std::string stored = Stored("good");
    std::string tampered = stored;
    // Puts an A in the middle, or a B if an A is there already, so the text is certain to differ
    // in exactly one character.
    tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
    WriteFile("/tmp/pass.conf", "[ok]\npass=" + stored + "\n[bad]\nuser=u\npass=" + tampered + "\n[later]\nk=v\n");
    for (const Mode &m : kModes) {
        SCOPED_TRACE(m.what);
        tovutest::ClearLogs();
        HashNode sentinel{};
        HashNode *out = &sentinel;
        // The readable section before the damaged one is not handed out either: the caller gets
        // the whole file or nothing, and its pointer is unchanged.
        EXPECT_EQ(TOVUPFConfGet(&out, "/tmp/pass.conf", m.byStream, 0, nullptr), -1);
        EXPECT_EQ(out, &sentinel);
        EXPECT_TRUE(HasLog("Failed to decrypt password. errno=0x", LOG_ERR)) << DumpLogs();
        EXPECT_TRUE(HasLog("lib/section_file.cpp:", LOG_ERR));
        // Nothing of the password reaches the log.
        EXPECT_FALSE(HasLog(tampered));
    }
}

// Text that would break the line format must be refused, because it would come back as other keys
// or sections. The bad node follows a good one, so the failure comes in the middle of a write and
// the old file must still be whole.
TEST(SectionFileTest, WriteRefusesTextThatWouldReadBackDifferently) {
    struct Case {
        const char *what;
        std::string name, key, value;
    };
    // As an example, key "k=x" with value v would be written as k=x=v and read back as key k with
    // value x=v. The key holding "[injected]" would start a section of its own.
    const Case cases[] = {
        {"name with ]", "a]\n[injected", "k", "v"},
        {"name with ] only", "a]b", "k", "v"},
        {"name with line feed", "a\nb", "k", "v"},
        {"key with =", "a", "k=x", "v"},
        {"key with line feed", "a", "k\n[injected]\nx", "v"},
        {"value with line feed", "a", "k", "v\n[injected]\nx=1"},
        {"value with carriage return", "a", "k", "v\rx"},
    };
    ASSERT_EQ(mkdir("/etc/portforward", 0755), 0);
    const std::string old = "[1]\nname=kept\n";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(kRuleConf, old);
        tovutest::ClearLogs();
        std::unique_ptr<HashNode, ChainFree> list(Chain({
            {"fine", MakeHash({{"k", "v"}})},
            {c.name, MakeHash({{"ok", "1"}, {c.key, c.value}})},
        }));
        EXPECT_EQ(TOVUPFConfSet(list.get(), kRuleConf), -1);
        EXPECT_TRUE(HasLog(" fail add section , errno=0X", LOG_ERR)) << DumpLogs();
        EXPECT_EQ(ReadFile(kRuleConf), old);
        // The partly written temporary file has to be removed on failure as well, not just on
        // success.
        EXPECT_FALSE(FileExists(std::string(kRuleConf) + "." + std::to_string(getpid())));
    }
}

// Goes through the stages at which a write can fail: making the temporary file, writing a node,
// and the final rename. After each, the target keeps its content and no temporary file remains.
TEST(SectionFileTest, WriteFailuresLeaveNoTemporaryFile) {
    std::string pid = std::to_string(getpid());
    ASSERT_EQ(mkdir("/etc/portforward", 0755), 0);
    std::unique_ptr<HashNode, ChainFree> list(Chain({{"a", MakeHash({{"k", "v"}})}}));

    // The temporary file cannot be made in a missing directory.
    EXPECT_EQ(TOVUPFConfSet(list.get(), "/etc/nowhere/rule.conf"), -1);
    EXPECT_TRUE(HasLog("touch file = /etc/nowhere/rule.conf." + pid + " failed", LOG_ERR)) << DumpLogs();

    // A non-empty directory in the way cannot be renamed over.
    WriteFile("/etc/portforward/dir.conf/inside", "x");
    EXPECT_EQ(TOVUPFConfSet(list.get(), "/etc/portforward/dir.conf"), -1);
    EXPECT_TRUE(HasLog("rename /etc/portforward/dir.conf." + pid + " to /etc/portforward/dir.conf failed", LOG_ERR))
        << DumpLogs();
    EXPECT_FALSE(FileExists("/etc/portforward/dir.conf." + pid));
    EXPECT_EQ(ReadFile("/etc/portforward/dir.conf/inside"), "x");

    // A node without a table cannot be written.
    std::unique_ptr<HashNode, ChainFree> bare(Chain({{"a", MakeHash({{"k", "v"}})}, {"b", nullptr}}));
    WriteFile(kRuleConf, "[1]\nk=v\n");
    // The first node is fine and only the second fails, so this would show a file that had been
    // replaced too early.
    EXPECT_EQ(TOVUPFConfSet(bare.get(), kRuleConf), -1);
    EXPECT_EQ(ReadFile(kRuleConf), "[1]\nk=v\n");
    EXPECT_FALSE(FileExists(std::string(kRuleConf) + "." + pid));

    // A stale temporary file of an earlier process with our id lends nothing to the new file.
    WriteFile(std::string(kRuleConf) + "." + pid, "[stale]\nk=v\n");
    ASSERT_EQ(TOVUPFConfSet(list.get(), kRuleConf), 0);
    EXPECT_EQ(ReadFile(kRuleConf).find("stale"), std::string::npos);

    // A null path changes nothing, the file-creation mask included.
    mode_t before = umask(027);
    EXPECT_EQ(TOVUPFConfSet(list.get(), nullptr), -1);
    EXPECT_EQ(umask(before), 027u);
    EXPECT_TRUE(HasLog("Bad parameters", LOG_ERR));
}

// Puts a script in place of /bin/touch that notes its mask and then runs the real program, copied
// aside beforehand. Redirecting into the existing file keeps its execute permission, so the script
// can be started.
TEST(SectionFileTest, WritesWithoutChangingTheProcessUmask) {
    // The umask is the host's: not even the helper program run during the write may see another.
    ASSERT_EQ(std::system("cp /bin/touch /tmp/touch.real && printf '#!/bin/sh\\numask > /tmp/touch.umask\\n"
                          "exec /tmp/touch.real \"$@\"\\n' > /bin/touch"),
              0);
    ASSERT_EQ(mkdir("/etc/portforward", 0755), 0);
    std::unique_ptr<HashNode, ChainFree> list(Chain({{"1", MakeHash({{"k", "v"}})}}));
    mode_t before = umask(077);
    EXPECT_EQ(TOVUPFConfSet(list.get(), kRuleConf), 0) << DumpLogs();
    umask(before);
    // Also proves that the helper was run during the write, since the script is what creates this
    // file.
    EXPECT_EQ(ReadFile("/tmp/touch.umask"), "0077\n");
    struct stat st {};
    ASSERT_EQ(stat(kRuleConf, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(ReadFile(kRuleConf), "[1]\nk=v\n");
}

// A null list is a valid empty list, not an error: the old sections go, but the file itself stays.
TEST(SectionFileTest, EmptyListLeavesAnEmptyFile) {
    ASSERT_EQ(mkdir("/etc/portforward", 0755), 0);
    WriteFile(kRuleConf, "[1]\nk=v\n");
    ASSERT_EQ(TOVUPFConfSet(nullptr, kRuleConf), 0);
    EXPECT_TRUE(FileExists(kRuleConf));
    EXPECT_EQ(ReadFile(kRuleConf), "");
}

}  // namespace
