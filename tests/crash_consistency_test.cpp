// Writers of rule.conf killed at random moments: a reader must always find one whole list that
// some writer finished, never a mix of two lists or a cut-off one.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include <tovu/core.h>
#include <tovu/portforward.h>

namespace {

constexpr int kKills = 220;
constexpr int kMaxRules = 24;

// Long enough that a list spans several write calls, so a kill can land between two of them.
const std::string kPayload(300, 'p');

int RulesOf(int generation) { return 1 + (generation - 1) % kMaxRules; }

std::string RuleName(int generation, int i) {
    return "rule-" + std::to_string(generation) + "-" + std::to_string(i);
}

// List number g has RulesOf(g) rules; every rule names its list in its section name, its keys and
// its last key, so a list mixed from two writes or cut short cannot pass for a whole one.
HashNode *MakeList(int generation) {
    HashNode *head = nullptr;
    const std::string gen = std::to_string(generation);
    for (int i = 0; i < RulesOf(generation); ++i) {
        HashNode *node = TOVUPFHashNodeNew(nullptr, RuleName(generation, i).c_str());
        if (node == nullptr) { break; }
        TLIBCSzHashSetValue(&node->pHash, "enabled", "1");
        TLIBCSzHashSetValue(&node->pHash, "s_port", std::to_string(1000 + i).c_str());
        TLIBCSzHashSetValue(&node->pHash, "r_port", std::to_string(2000 + i).c_str());
        TLIBCSzHashSetValue(&node->pHash, "gen", gen.c_str());
        TLIBCSzHashSetValue(&node->pHash, "payload", kPayload.c_str());
        TLIBCSzHashSetValue(&node->pHash, "last", ("end-" + gen).c_str());
        TOVUPFHashNodeAppend(&head, node);
    }
    return head;
}

// The generation of the whole list that rule.conf holds, 0 when there is no list yet, or -1
// with the reason in *why.
int ReadBack(std::string *why) {
    HashNode *list = TOVUPFRuleGet();
    if (list == nullptr) { return std::filesystem::exists("/etc/portforward/rule.conf") ? -1 : 0; }
    const char *first = TOVUPFConfGetValueByKey(list, nullptr, "gen");
    int generation = first != nullptr ? std::atoi(first) : -1;
    int count = 0;
    bool whole = generation > 0;
    for (const HashNode *node = list; whole && node != nullptr; node = node->pNext, ++count) {
        const std::string gen = std::to_string(generation);
        const char *g = TLIBCSzHashGetValue(node->pHash, "gen");
        const char *payload = TLIBCSzHashGetValue(node->pHash, "payload");
        const char *last = TLIBCSzHashGetValue(node->pHash, "last");
        const char *sport = TLIBCSzHashGetValue(node->pHash, "s_port");
        whole = node->pHash != nullptr && RuleName(generation, count) == node->szName && g != nullptr &&
                gen == g && payload != nullptr && kPayload == payload && last != nullptr &&
                "end-" + gen == last && sport != nullptr && std::to_string(1000 + count) == sport;
        if (!whole) { *why = std::string("rule ") + node->szName + " does not belong to list " + gen; }
    }
    if (whole && count != RulesOf(generation)) {
        *why = "list " + std::to_string(generation) + " has " + std::to_string(count) + " of " +
               std::to_string(RulesOf(generation)) + " rules";
        whole = false;
    }
    TOVUPFConfFree(list);
    return whole ? generation : -1;
}

[[noreturn]] void WriteForever(int generation) {
    setpgid(0, 0);
    for (;; ++generation) {
        HashNode *list = MakeList(generation);
        int rc = TOVUPFRuleBuild(list);
        TOVUPFConfFree(list);
        if (rc != 0) { _exit(3); }
    }
}

// Microseconds one write of the longest list takes here, so the kills spread over whole writes
// whatever the speed of the build (sanitizers make it several times slower).
long TimeOneWrite() {
    HashNode *list = MakeList(kMaxRules);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(TOVUPFRuleBuild(list), 0);
    auto took = std::chrono::steady_clock::now() - start;
    TOVUPFConfFree(list);
    std::filesystem::remove("/etc/portforward/rule.conf");
    return std::max<long>(200, std::chrono::duration_cast<std::chrono::microseconds>(took).count());
}

int StrayTemporaries() {
    int n = 0;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator("/etc/portforward", ec)) {
        if (entry.path().filename().string().rfind("rule.conf.", 0) == 0) { ++n; }
    }
    return n;
}

TEST(CrashConsistency, KilledRuleWritersLeaveOneWholeList) {
    const long write = TimeOneWrite();
    const unsigned seed = std::random_device{}();
    std::mt19937 rng(seed);
    // Kills fall before, inside and after the first writes of each writer.
    std::uniform_int_distribution<long> delay(0, 4 * write);
    SCOPED_TRACE("seed " + std::to_string(seed) + ", one write " + std::to_string(write) + " us");

    int seen = 0;      // generation found after the previous kill
    int advanced = 0;  // kills after which the file held a newer list
    for (int kill_no = 0; kill_no < kKills; ++kill_no) {
        const int next = seen + 1;
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) { WriteForever(next); }
        setpgid(pid, pid);
        usleep(static_cast<useconds_t>(delay(rng)));
        // The group, so that a /bin/touch of the writer dies with it.
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed on its own, status " << status;

        std::string why;
        int found = ReadBack(&why);
        ASSERT_GE(found, 0) << "after kill " << kill_no << ": " << why;
        if (found != seen) {
            // A file never goes back to an older list, and a newer one is this writer's.
            ASSERT_GE(found, next) << "after kill " << kill_no << " the file went back from list " << seen;
            ++advanced;
        }
        seen = found;
    }
    // Without these the test would prove nothing: writers made progress, and some kills caught a
    // write half-done (its temporary file stays behind).
    EXPECT_GT(advanced, kKills / 10);
    EXPECT_GT(StrayTemporaries(), 0);
    std::printf("%d kills, %d advanced the file to list %d, %d cut a write short\n", kKills, advanced, seen,
                StrayTemporaries());
}

}  // namespace
