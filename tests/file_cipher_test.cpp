// The file cipher: the byte machine, its temporary file, its failures, and enciphered section
// files read back through the section reader.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tovu/portforward.h>

#include "support/files.h"
#include "support/syslog_capture.h"

using tovutest::DumpLogs;
using tovutest::FileExists;
using tovutest::HasLog;
using tovutest::ReadFile;
using tovutest::WriteFile;

namespace {

// Runs files through TOVUPFFileCrypt and compares the returned stream with a byte-by-byte model of
// the machine, with the original after a second pass, and with what the section reader makes of
// it. Crypt and Drain turn that stream into a string, and Pattern supplies repeatable input. Bad
// sources, bad tables and failed writes must give a null stream and leave no temporary file. The
// temporary name is the source path plus the process id, so it has to be built in the process that
// made the call. The tables t1, t2 and t3 are shared globals, which one case overwrites.
std::string TempName(const std::string &path) { return path + "." + std::to_string(getpid()); }

// Whole content of the stream from its start.
std::string Drain(FILE *f) {
    // The cipher hands the stream out at its end, so without this the loop would read nothing. It
    // also clears an end-of-file mark left by an earlier fgetc.
    std::rewind(f);
    std::string out;
    char chunk[8192];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) { out.append(chunk, n); }
    return out;
}

// An empty optional means the call failed. An empty source gives an optional holding an empty
// string, so the two results stay apart.
std::optional<std::string> Crypt(const std::string &path) {
    FILE *f = TOVUPFFileCrypt(path.c_str());
    if (f == nullptr) { return std::nullopt; }
    std::string out = Drain(f);
    std::fclose(f);
    return out;
}

std::string Pattern(std::size_t size) {
    std::string s(size, '\0');
    unsigned x = 12345;
    for (std::size_t i = 0; i < size; ++i) {
        // Unsigned arithmetic wraps and the seed is fixed, so the same size gives the same bytes
        // on every run.
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}

TEST(FileCipherTest, TransformsEachByteByItsPosition) {
    // Long enough for the second rotor to turn a full round and start again.
    const std::string plain = Pattern(65536 + 300);
    WriteFile("/tmp/plain.bin", plain);
    FILE *f = TOVUPFFileCrypt("/tmp/plain.bin");
    ASSERT_NE(f, nullptr) << DumpLogs();
    // Handed out at its end.
    EXPECT_EQ(std::ftell(f), static_cast<long>(plain.size()));
    EXPECT_EQ(std::fgetc(f), EOF);
    std::string out = Drain(f);
    std::fclose(f);
    ASSERT_EQ(out.size(), plain.size());

    // The machine's own inverse depends on these properties of the tables.
    for (int v = 0; v < 256; ++v) {
        ASSERT_EQ(t2[t1[v]], v);
        ASSERT_EQ(t3[t3[v]], v);
        ASSERT_NE(t3[v], v);
    }
    for (std::size_t p = 0; p < plain.size(); ++p) {
        // pos steps with each byte and turn with each block of 256: byte 300 has pos 44 and turn
        // 1, and byte 65536 is back at 0 and 0.
        unsigned pos = p % 256, turn = (p / 256) % 256;
        unsigned c = static_cast<unsigned char>(plain[p]);
        unsigned i = (c + pos) & 0xFF;
        unsigned j = (t1[i] + turn) & 0xFF;
        // The subtraction wraps and the mask brings it back into range, so 3 - 5 becomes 254.
        // Taking off turn here and pos below mirrors the way in: a second pass enters t1 at t2[k],
        // gets k, is reflected back to j and comes out as the original byte.
        unsigned k = (t3[j] - turn) & 0xFF;
        auto expected = static_cast<unsigned char>((t2[k] - pos) & 0xFF);
        ASSERT_EQ(static_cast<unsigned char>(out[p]), expected) << "byte " << p;
        // A reflector without a fixed point never leaves a byte as it was.
        ASSERT_NE(out[p], plain[p]) << "byte " << p;
    }
    EXPECT_EQ(ReadFile("/tmp/plain.bin"), plain);
}

TEST(FileCipherTest, TwiceGivesBackTheOriginalBytes) {
    static constexpr char kHead[] = "[router]\r\nbrand=x\n\0binary\xff\n";
    // The explicit length keeps the zero byte inside kHead and drops only the terminator; building
    // from the pointer alone would stop at that zero.
    const std::string plain = std::string(kHead, sizeof kHead - 1) + Pattern(70000);
    WriteFile("/tmp/a.bin", plain);
    std::optional<std::string> once = Crypt("/tmp/a.bin");
    ASSERT_TRUE(once);
    EXPECT_NE(*once, plain);
    // The second pass counts positions from 0 again, so each byte meets the same offsets as in the
    // first.
    WriteFile("/tmp/b.bin", *once);
    std::optional<std::string> twice = Crypt("/tmp/b.bin");
    ASSERT_TRUE(twice);
    EXPECT_EQ(*twice, plain);

    WriteFile("/tmp/empty.bin", "");
    std::optional<std::string> empty = Crypt("/tmp/empty.bin");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, "");
}

TEST(FileCipherTest, TemporaryFileIsNeverFollowedAndNeverLeft) {
    WriteFile("/var/lib/portforward/model.desc", "[a]\nk=v\n");
    WriteFile("/etc/victim", "keep\n", 0666);
    const std::string temp = TempName("/var/lib/portforward/model.desc");
    // Occupies the very name the cipher will use for its temporary file. Opening it through the
    // link would put cipher output into /etc/victim.
    ASSERT_EQ(symlink("/etc/victim", temp.c_str()), 0);

    FILE *f = TOVUPFFileCrypt("/var/lib/portforward/model.desc");
    ASSERT_NE(f, nullptr) << DumpLogs();
    EXPECT_FALSE(FileExists(temp));
    struct stat st {};
    ASSERT_EQ(fstat(fileno(f), &st), 0);
    // A link count of 0 shows that the file has no name left anywhere; its data lives only until
    // fclose, so fstat has to come first.
    EXPECT_EQ(st.st_nlink, 0u);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::fclose(f);
    EXPECT_EQ(ReadFile("/etc/victim"), "keep\n");
}

TEST(FileCipherTest, UnreadableSourceGivesNothing) {
    struct Case {
        const char *path;
        const char *log;
    };
    // Linux lets a directory be opened for reading and fails only at the read, yet both cases must
    // end in the same message, each with its own system error.
    const Case cases[] = {
        {"/tmp/missing.conf", "Failed to open source file.(/tmp/missing.conf No such file or directory)"},
        {"/tmp/adir", "Failed to open source file.(/tmp/adir Is a directory)"},
    };
    ASSERT_EQ(mkdir("/tmp/adir", 0755), 0);
    for (const Case &c : cases) {
        tovutest::ClearLogs();
        EXPECT_EQ(TOVUPFFileCrypt(c.path), nullptr) << c.path;
        EXPECT_TRUE(HasLog(c.log, LOG_ERR)) << DumpLogs();
        EXPECT_TRUE(HasLog("lib/file_cipher.cpp:", LOG_ERR));
        EXPECT_FALSE(FileExists(TempName(c.path)));
    }
    EXPECT_EQ(TOVUPFFileCrypt(nullptr), nullptr);
}

TEST(FileCipherTest, TablesThatBreakTheMachineGiveNothing) {
    // Without its key the platform's set-up call leaves the tables as they are, so what is
    // planted here is what the machine would run with.
    std::string defaults = ReadFile("/etc.defaults/tovuinfo.conf");
    std::string withoutKey;
    for (std::size_t pos = 0; pos < defaults.size();) {
        std::size_t end = defaults.find('\n', pos);
        // Keeps the newline with its line, and takes the rest of the text when the last line has
        // none. end is always past pos, so the loop ends.
        end = end == std::string::npos ? defaults.size() : end + 1;
        std::string line = defaults.substr(pos, end - pos);
        if (line.find("pf_cipher_key") == std::string::npos) { withoutKey += line; }
        pos = end;
    }
    WriteFile("/etc.defaults/tovuinfo.conf", withoutKey);
    WriteFile("/tmp/plain.conf", "[global]\nkey=value\n");

    // Builds tables that meet all the conditions: 7 goes to 248 in t1 and back to 7 in t2, while
    // t3 swaps neighbours such as 6 and 7.
    auto sound = [] {
        for (int v = 0; v < 256; ++v) {
            t1[v] = static_cast<unsigned char>(255 - v);
            t2[255 - v] = static_cast<unsigned char>(v);
            t3[v] = static_cast<unsigned char>(v ^ 1);
        }
    };
    const struct {
        const char *name;
        // Each change breaks a condition of the sound tables. With t1[7] equal to t1[8], the value
        // 248 is never produced. The last case sends 0 to 2, 2 to 1, 1 to 3 and 3 to 0: no value
        // stays in place, but t3[t3[0]] is 1.
        void (*breakIt)();
    } cases[] = {
        {"zero tables", [] { std::memset(t1, 0, 256), std::memset(t2, 0, 256), std::memset(t3, 0, 256); }},
        {"t1 no permutation", [] { t1[7] = t1[8]; }},
        {"t2 not t1's inverse", [] { std::swap(t2[3], t2[4]); }},
        {"t3 leaves a value in place", [] { t3[10] = 10, t3[11] = 11; }},
        {"t3 not its own inverse", [] { t3[0] = 2, t3[1] = 3, t3[2] = 1, t3[3] = 0; }},
    };
    for (const auto &c : cases) {
        // Restores all three tables first, so that damage from the previous case cannot cause the
        // refusal.
        sound();
        c.breakIt();
        tovutest::ClearLogs();
        EXPECT_EQ(TOVUPFFileCrypt("/tmp/plain.conf"), nullptr) << c.name;
        EXPECT_TRUE(HasLog("file cipher tables are not set up", LOG_ERR)) << c.name << "\n" << DumpLogs();
        EXPECT_FALSE(FileExists(TempName("/tmp/plain.conf"))) << c.name;
    }
    // The same sound tables run.
    sound();
    FILE *f = TOVUPFFileCrypt("/tmp/plain.conf");
    ASSERT_NE(f, nullptr) << DumpLogs();
    std::fclose(f);
}

// Runs in a child: a file-size limit makes the writes to the temporary file fail part way.
[[noreturn]] void CryptUnderSizeLimit(const char *path) {
    struct rlimit limit {};
    limit.rlim_cur = limit.rlim_max = 4096;
    // Past the limit the default action of SIGXFSZ would kill the process; ignored, it lets the
    // write fail with "File too large" instead.
    std::signal(SIGXFSZ, SIG_IGN);
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) { std::_Exit(10); }
    if (TOVUPFFileCrypt(path) != nullptr) { std::_Exit(1); }
    // Buffering decides whether the error shows up in a write or only at the flush, so either
    // message will do.
    if (!HasLog("Failed to write date. (File too large) ", LOG_ERR) && !HasLog("fflush failed", LOG_ERR)) {
        std::_Exit(2);
    }
    // Must be checked here, since the temporary name carries the child's process id.
    if (FileExists(TempName(path))) { std::_Exit(3); }
    std::exit(0);
}

TEST(FileCipherTest, FailedWriteHandsOutNothing) {
    WriteFile("/tmp/big.bin", Pattern(200000));
    // The limit and the ignored signal stay in the child and do not reach later tests.
    EXPECT_EXIT(CryptUnderSizeLimit("/tmp/big.bin"), testing::ExitedWithCode(0), "");
}

TEST(FileCipherTest, EncipheredSectionFileReadsBackPlain) {
    const std::string plain =
        "[router]\nbrand=Sample\nmodel=R1\n\n[PF add port]\npage=/fw.htm\nmethod=post\n[empty]\n";
    WriteFile("/tmp/plain.desc", plain);
    std::optional<std::string> ciphered = Crypt("/tmp/plain.desc");
    ASSERT_TRUE(ciphered);
    const std::string path = "/var/lib/portforward/Sample/R1/1.0/desc";
    WriteFile(path, *ciphered);

    HashNode *expected = nullptr;
    // The plain file gives the reference list. The text has three headings, the last without any
    // key, and the expected result is 2.
    ASSERT_EQ(TOVUPFConfGet(&expected, "/tmp/plain.desc", 1, 0, nullptr), 2);
    HashNode *got = nullptr;
    ASSERT_EQ(TOVUPFConfGet(&got, path.c_str(), 1, 1, nullptr), 2) << DumpLogs();
    const HashNode *e = expected;
    const HashNode *g = got;
    // Walks both lists in step and stops at the shorter one; the null checks after the loop prove
    // equal length.
    for (; e != nullptr && g != nullptr; e = e->pNext, g = g->pNext) {
        EXPECT_STREQ(g->szName, e->szName);
        ASSERT_EQ(g->pHash->nItem, e->pHash->nItem);
        for (const char *key : {"brand", "model", "page", "method"}) {
            const char *ev = TLIBCSzHashGetValue(e->pHash, key);
            const char *gv = TLIBCSzHashGetValue(g->pHash, key);
            // A key may be missing, but then it must be missing on both sides.
            EXPECT_EQ(ev == nullptr, gv == nullptr) << key;
            if (ev != nullptr && gv != nullptr) { EXPECT_STREQ(gv, ev) << key; }
        }
    }
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(g, nullptr);
    // The section is found although the letter case differs from the heading.
    EXPECT_STREQ(TOVUPFConfGetValueByKey(got, "pf ADD port", "page"), "/fw.htm");
    TOVUPFConfFree(expected);
    TOVUPFConfFree(got);

    // The enciphered file read as plain text holds none of the sections.
    HashNode *raw = nullptr;
    EXPECT_LE(TOVUPFConfGet(&raw, path.c_str(), 1, 0, "router"), 0);
    TOVUPFConfFree(raw);
    EXPECT_FALSE(FileExists(TempName(path)));
}

}  // namespace
