// Inputs that the fuzz targets found to break the library, kept so that they stay fixed.
#include <gtest/gtest.h>

#include <syslog.h>

#include <cstring>
#include <string>
#include <string_view>

#include <tovu/core.h>
#include <tovu/portforward.h>

#include "support/syslog_capture.h"

namespace {

HashNode *Node(const char *name, std::initializer_list<std::pair<const char *, const char *>> pairs) {
    HashNode *node = TOVUPFHashNodeNew(nullptr, name);
    for (const auto &[key, value] : pairs) { TLIBCSzHashSetValue(&node->pHash, key, value); }
    return node;
}

std::size_t Parameters(std::string_view line) {
    std::size_t n = 1;
    for (char c : line) { n += c == '&' ? 1 : 0; }
    return n;
}

// Counters left in the copies of one preparation were expanded again when the next job was
// prepared, multiplying every copy, and a short line grew without bound. They are left by a
// parameter with two counters (fuzz input: 32 KB became 209 MB at the second job; three
// counters of 1000 make 10^9 copies) and by a copy whose value completes a counter with the
// text before it ("${nu" and the value "m"). No page takes more than 65536 entries, so no
// parameter may end up with more copies than that.
TEST(FuzzRegression, CopiesDoNotMultiplyFromJobToJob) {
    HashNode *gateway = Node("192.168.1.1", {{"conn_type", "http"}, {"conn_port", "80"}});
    HashNode *desc = Node("router", {{"default user", "admin"}});
    TOVUPFHashNodeAppend(&desc, Node("PF port page", {{"max rule", "6"}}));
    HashNode *jobs = nullptr;
    for (int i = 0; i < 3; ++i) { TOVUPFHashNodeAppend(&jobs, Node("PF add port", {{"s_port", "80"}, {"r_port", "80"}})); }
    // Without a variable the copies carry no job tag, so pruning leaves them all in place.
    for (const char *script : {"/apply.cgi?x${num1-1000}y${num2-1001}=1", "/apply.cgi?l${nu${numa-z}1-65536}"}) {
        SCOPED_TRACE(script);
        PSZLIST lines = TLIBCSzListAlloc(1024);
        TLIBCSzListPush(&lines, script);
        int index = 1;
        for (const HashNode *job = jobs; job != nullptr; job = job->pNext, ++index) {
            TOVUPFExpandScript(&lines, job, index, desc);
            TOVUPFRemoveReduant(&lines, job, index, gateway, desc);
            ASSERT_NE(lines, nullptr);
            ASSERT_GE(lines->nItem, 1);
            const char *line = TLIBCSzListGet(lines, 0);
            ASSERT_NE(line, nullptr);
            EXPECT_LE(Parameters(line), 65536u) << "after job " << index << ", " << std::strlen(line) << " bytes";
        }
        TLIBCSzListFree(lines);
    }
    TOVUPFConfFree(jobs);
    TOVUPFConfFree(desc);
    TOVUPFConfFree(gateway);
}

// A counter end of more digits than a number can hold overflowed while it was read (undefined
// behaviour, caught by the sanitizer build). Such a count is far beyond any page: the parameter
// is left out and the rest of the line stays.
TEST(FuzzRegression, HugeCounterEndsAreRefusedWithoutOverflow) {
    HashNode *desc = Node("router", {{"default user", "admin"}});
    HashNode *job = Node("PF add port", {{"s_port", "80"}, {"r_port", "80"}});
    for (const char *line : {"/a?x${num1-99999999999999999999}=1&b=2", "/a?x${num0x0e-0x1777777777777777777777771}=1&b=2",
                             "/a?x${numoct1-7777777777777777777777777}=1&b=2"}) {
        SCOPED_TRACE(line);
        PSZLIST lines = TLIBCSzListAlloc(1024);
        TLIBCSzListPush(&lines, line);
        TOVUPFExpandScript(&lines, job, 1, desc);
        ASSERT_NE(lines, nullptr);
        ASSERT_EQ(lines->nItem, 1);
        const std::string got = TLIBCSzListGet(lines, 0);
        EXPECT_TRUE(got == "/a?b=2") << got.size() << " bytes: " << got.substr(0, 120);
        EXPECT_TRUE(tovutest::HasLog("cannot Handle Num Prefix, skip", LOG_ERR)) << tovutest::DumpLogs();
        tovutest::ClearLogs();
        TLIBCSzListFree(lines);
    }
    TOVUPFConfFree(job);
    TOVUPFConfFree(desc);
}

}  // namespace
