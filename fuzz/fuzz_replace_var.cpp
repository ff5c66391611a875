// Variable substitution of one script line for one job, and the custom-operation references.
// Input lines: the script line; "index job-kind"; then the job's s_port, r_port, s_ip and
// protocol name (a missing line leaves the key out).
#include <cstdlib>
#include <cstring>
#include <memory>

#include <tovu/core.h>
#include <tovu/portforward.h>

#include "fuzz_support.h"

using tovufuzz::Check;
using tovufuzz::Node;

namespace {

// Fills one fuzzed script line for one fuzzed job and checks the result, the input line and the
// logs. TheWorld builds the gateway, the description and the global values once per process, and
// each run adds only its own job, which it frees at the end. The same line then goes through
// CGIReplaceVarOneByCustomOp with two prefixes and two buffer sizes. The ban on logging the
// password is set before the first of these calls and lifted after the last.
constexpr const char *kJobs[] = {"PF add port", "PF add range", "PF delete port", "PF delete range",
                                 "login",       "logout",       "check login",   ""};
// Unlikely to be made up by the fuzzer; an input that holds it may legitimately log it.
constexpr char kPassword[] = "Pw-7f3Kq!x9Lz";

// Both lists serve all runs of the process, so a run must not free them.
struct World {
    HashNode *gateway;
    HashNode *desc;
};

const World &TheWorld() {
    static const World world = [] {
        TOVUPFModuleInit();
        // A plain value, a value that itself holds a variable, and one of 3000 characters, which
        // fits the 4096-byte buffer used below but not the 16-byte one.
        TLIBCSzHashSetValue(&pgCustomizeOpResult, "${tovu_custom_x}", "42");
        TLIBCSzHashSetValue(&pgCustomizeOpResult, "${tovu_macro_token 0}", "tok${sport}en");
        TLIBCSzHashSetValue(&pgCustomizeOpResult, "${tovu_custom_long}", std::string(3000, 'L').c_str());
        std::strcpy(gRouterVar.szSrcIp, "192.168.1.20");
        gRouterVar.nAddJobNum = 3;
        World w{};
        w.gateway = Node("192.168.1.1", {{"conn_type", "http"},
                                          {"conn_port", "8080"},
                                          {"use_custom_account", "on"},
                                          {"user", "admin"},
                                          {"pass", kPassword}});
        w.desc = Node("router", {{"default user", "root"}, {"default pass", "root"}});
        TOVUPFHashNodeAppend(&w.desc, Node("global", {{"digest", "no"}}));
        // The two pages give different values for the same keys: tcp is "TCP" here and "6" on the
        // range page, and rule ids start at 1 or at 100. A filled value therefore shows which page
        // it came from.
        TOVUPFHashNodeAppend(&w.desc, Node("PF port page", {{"tcp", "TCP"}, {"udp", "UDP"}, {"tcp_udp", "BOTH"},
                                                            {"rule id start", "1"}, {"max rule", "8"}}));
        TOVUPFHashNodeAppend(&w.desc, Node("PF range page", {{"tcp", "6"}, {"udp", "17"}, {"tcp_udp", "255"},
                                                             {"rule id start", "100"}}));
        return w;
    }();
    return world;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const World &world = TheWorld();
    auto lines = tovufuzz::Lines(data, size);
    if (lines.empty()) { return 0; }
    std::string line = lines[0];
    int index = 1;
    unsigned kind = 0;
    if (lines.size() > 1) {
        char *end = nullptr;
        index = static_cast<int>(std::strtol(lines[1].c_str(), &end, 10));
        // Reading goes on where the index ended, so "2 5" gives index 2 and kind 5, which is
        // "logout". Text without a number gives 0 for both.
        kind = static_cast<unsigned>(std::strtoul(end, nullptr, 10));
    }
    // The remainder keeps any number inside the table: kind 9 selects entry 1, "PF add range".
    // Entry 7 is the empty name, so a job without a name is tried as well.
    HashNode *job = Node(kJobs[kind % std::size(kJobs)]);
    const char *keys[] = {"s_port", "r_port", "s_ip", "protocol name"};
    // The job's values start at the third input line. An input of three lines sets s_port alone
    // and leaves the other three keys out.
    for (std::size_t i = 0; i < std::size(keys) && i + 2 < lines.size(); ++i) { tovufuzz::Set(job, keys[i], lines[i + 2]); }

    const bool secretInInput = std::string_view(reinterpret_cast<const char *>(data), size).find(kPassword) !=
                               std::string_view::npos;
    tovufuzz::ForbidInLogs(secretInInput ? nullptr : kPassword);

    const std::string before = line;
    char *result = nullptr;
    int rc = TOVUPFCGIReplaceVarByUrl(line.c_str(), &result, job, index, world.gateway, world.desc);
    Check(rc == 0 || rc == -1, "result out of range");
    // After a failure the pointer must still be null, which also makes the free below harmless.
    Check(rc == 0 || result == nullptr, "a failed fill handed out a result");
    Check(line == before, "the line was changed");
    std::free(result);

    for (const char *prefix : {"${tovu_custom", "${tovu_macro"}) {
        for (int bufSize : {4096, 16}) {
            // Allocated at exactly the size passed on, so that a memory checker can catch a write
            // past the end. The text must be terminated even when the call returns -1.
            std::unique_ptr<char[]> buffer(new char[bufSize]);
            int r = CGIReplaceVarOneByCustomOp(line.c_str(), buffer.get(), bufSize, prefix);
            Check(r == 0 || r == -1, "custom result out of range");
            Check(std::memchr(buffer.get(), '\0', static_cast<std::size_t>(bufSize)) != nullptr, "buffer not terminated");
        }
    }
    tovufuzz::ForbidInLogs(nullptr);
    TOVUPFConfFree(job);
    return 0;
}
