// The platform stand-ins: what the library relies on them for.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>

#include <tovu/core.h>
#include <tovu/crypt_init.h>
#include <tovu/portforward.h>

#include "support/files.h"
#include "sandbox/sandbox.h"

using tovutest::ReadFile;
using tovutest::WriteFile;

namespace {

// Pins down the return codes and edge cases of the list, hash, file, text, process, password and
// cipher-table calls. The tests use fixed absolute paths and overwrite files under /etc and
// /etc.defaults, so they depend on the sandbox that the first test checks. Lists and hashes go by
// address into the calls that add to them and are read through the possibly updated pointer, then
// freed by the test. Success is not coded alike everywhere: some calls return 0, others a count or
// any non-zero value.
TEST(PlatformSandbox, IsPrivate) {
    ASSERT_TRUE(tovutest::InSandbox());
    EXPECT_NE(ReadFile("/etc.defaults/tovuinfo.conf").find("pf_cipher_key="), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat("/tmp", &st), 0);
    // The mask keeps the permission, set-id and sticky bits and drops the file type. 01777 means
    // everyone may write, but only a file's owner, the directory's owner or root may delete it.
    EXPECT_EQ(st.st_mode & 07777, 01777u);
    EXPECT_EQ(tovutest::Run({"/bin/ls", "/tmp"}), 0);
}

TEST(PlatformList, PushInsertRemoveSort) {
    PSZLIST list = TLIBCSzListAlloc(1024);
    ASSERT_NE(list, nullptr);
    for (const char *s : {"pear", "apple", "fig"}) { ASSERT_GT(TLIBCSzListPush(&list, s), 0); }
    // Three items become four, which is the value returned: pear, kiwi, apple, fig.
    ASSERT_EQ(TLIBCSzListInsert(&list, 1, "kiwi"), 4);
    EXPECT_STREQ(TLIBCSzListGet(list, 1), "kiwi");
    // Index 0 drops pear. Index 7 is past the end, so the next call returns 0 and the list keeps
    // its three items.
    EXPECT_NE(TLIBCSzListRemove(list, 0), 0);
    EXPECT_EQ(TLIBCSzListRemove(list, 7), 0);
    ASSERT_EQ(TLIBCSzListSortItems(list, 16), 0);
    ASSERT_EQ(list->nItem, 3);
    EXPECT_STREQ(TLIBCSzListGet(list, 0), "apple");
    EXPECT_STREQ(TLIBCSzListGet(list, 2), "kiwi");
    EXPECT_EQ(TLIBCSzListGet(list, 3), nullptr);
    // Many pushes force the list to grow.
    for (int i = 0; i < 5000; ++i) { ASSERT_GT(TLIBCSzListPush(&list, std::to_string(i).c_str()), 0); }
    // Three items were left before the loop, so number i lands at index i + 3 and 4999 at 5002.
    EXPECT_STREQ(TLIBCSzListGet(list, 4999 + 3), "4999");
    TLIBCSzListFree(list);
}

TEST(PlatformHash, CaseInsensitiveKeysInInsertionOrder) {
    PSZHASH hash = TLIBCSzHashAlloc(1024);
    ASSERT_NE(hash, nullptr);
    ASSERT_EQ(TLIBCSzHashSetValue(&hash, "s_port", "80"), 0);
    ASSERT_EQ(TLIBCSzHashSetValue(&hash, "Enabled", "1"), 0);
    // Differs from the first key only in case, so it replaces the value 80 and adds no item. The
    // key keeps its first spelling and its place, as the enumeration below shows.
    ASSERT_EQ(TLIBCSzHashSetValue(&hash, "S_PORT", "81"), 0);
    EXPECT_EQ(hash->nItem, 2);
    EXPECT_STREQ(TLIBCSzHashGetValue(hash, "s_port"), "81");
    EXPECT_STREQ(TLIBCSzHashGetValue(hash, "ENABLED"), "1");
    EXPECT_EQ(TLIBCSzHashGetValue(hash, "none"), nullptr);
    PSZLIST keys = TLIBCSzListAlloc(512);
    EXPECT_EQ(TLIBCSzHashEnumKey(hash, &keys), 2);
    EXPECT_STREQ(TLIBCSzListGet(keys, 0), "s_port");
    EXPECT_STREQ(TLIBCSzListGet(keys, 1), "Enabled");
    TLIBCSzListFree(keys);
    TLIBCSzHashFree(hash);
}

// A value read out stays valid while other keys are added (a description page grows past the
// size a hash is scanned at, and gets an index); keys keep their case rules either way.
TEST(PlatformHash, ValuesStayPutWhileTheHashGrows) {
    PSZHASH hash = TLIBCSzHashAlloc(1024);
    ASSERT_EQ(TLIBCSzHashSetValue(&hash, "Proto", "tcp"), 0);
    // Points into the hash's own storage and is read again only after 200 insertions, so growth
    // must not move or free the value.
    const char *proto = TLIBCSzHashGetValue(hash, "proto");
    for (int i = 0; i < 200; ++i) {
        std::string key = "key" + std::to_string(i);
        ASSERT_EQ(TLIBCSzHashSetValue(&hash, key.c_str(), std::to_string(i).c_str()), 0);
    }
    EXPECT_STREQ(proto, "tcp");
    EXPECT_EQ(hash->nItem, 201);
    EXPECT_STREQ(TLIBCSzHashGetValue(hash, "KEY199"), "199");
    EXPECT_STREQ(TLIBCSzHashGetValue(hash, "pROTO"), "tcp");
    ASSERT_EQ(TLIBCSzHashSetValue(&hash, "PROTO", "udp"), 0);
    EXPECT_EQ(hash->nItem, 201);
    EXPECT_STREQ(TLIBCSzHashGetValue(hash, "proto"), "udp");
    PSZLIST keys = TLIBCSzListAlloc(512);
    ASSERT_EQ(TLIBCSzHashEnumKey(hash, &keys), 201);
    EXPECT_STREQ(TLIBCSzListGet(keys, 0), "Proto");
    // Proto holds index 0, so key199 is at 1 + 199 = 200.
    EXPECT_STREQ(TLIBCSzListGet(keys, 200), "key199");
    TLIBCSzListFree(keys);
    TLIBCSzHashFree(hash);
}

TEST(PlatformSectionFile, WritesAndReadsBackVerbatim) {
    const char *path = "/etc/portforward/x.conf";
    WriteFile(path, "");
    PSZHASH hash = TLIBCSzHashAlloc(1024);
    TLIBCSzHashSetValue(&hash, "enabled", "1 ");
    // Outer spaces, an equals sign and brackets are all legal in a value. To return them intact,
    // the reader must split at the first equals sign only and must not trim.
    TLIBCSzHashSetValue(&hash, "name", " a=b [c] ");
    ASSERT_EQ(TLIBCFileAddSection(path, "rule 1", hash, 0), 1);
    // A repeated name is accepted, not merged or refused: enumeration then counts 2 sections,
    // while reading the section still yields its 2 keys.
    ASSERT_EQ(TLIBCFileAddSection(path, "rule 1", hash, 0), 1);
    PSZLIST names = TLIBCSzListAlloc(1024);
    EXPECT_EQ(TLIBCFileEnumSection(path, &names), 2);
    EXPECT_STREQ(TLIBCSzListGet(names, 0), "rule 1");
    PSZHASH back = TLIBCSzHashAlloc(1024);
    EXPECT_EQ(TLIBCFileGetSection(path, "RULE 1", &back), 2);
    EXPECT_STREQ(TLIBCSzHashGetValue(back, "enabled"), "1 ");
    EXPECT_STREQ(TLIBCSzHashGetValue(back, "name"), " a=b [c] ");
    PSZHASH none = TLIBCSzHashAlloc(1024);
    EXPECT_EQ(TLIBCFileGetSection(path, "other", &none), 0);
    // A missing section gives 0 but a missing file gives -1, so callers can tell them apart.
    EXPECT_EQ(TLIBCFileGetSection("/etc/portforward/missing", "x", &none), -1);
    TLIBCSzHashFree(none);
    TLIBCSzHashFree(back);
    TLIBCSzListFree(names);
    TLIBCSzHashFree(hash);
}

TEST(PlatformSectionFile, RefusesWhatWouldNotReadBack) {
    const char *path = "/etc/portforward/x.conf";
    // Each case would change the file's structure if written as it is. For example, the value
    // "v\n[evil]" would read back as the value v followed by a new section named evil.
    struct Case {
        const char *name, *key, *value;
    } cases[] = {
        {"a]b", "k", "v"}, {"a\nb", "k", "v"}, {"a", "k=x", "v"}, {"a", "k\n", "v"},
        {"a", "", "v"},    {"a", "[k", "v"},   {"a", "k", "v\n[evil]"}, {"a", "k", "v\r"},
    };
    for (const auto &c : cases) {
        // Known content is restored for every case, so the comparison below shows that a refused
        // call leaves the file untouched, not partly written.
        WriteFile(path, "[old]\nk=v\n");
        PSZHASH hash = TLIBCSzHashAlloc(1024);
        TLIBCSzHashSetValue(&hash, c.key, c.value);
        EXPECT_EQ(TLIBCFileAddSection(path, c.name, hash, 0), -1) << c.name << " " << c.key;
        EXPECT_EQ(ReadFile(path), "[old]\nk=v\n");
        TLIBCSzHashFree(hash);
    }
}

TEST(PlatformSectionFile, ReparsesAFileThatChanged) {
    const char *path = "/etc/portforward/y.conf";
    WriteFile(path, "[a]\nk=1\n");
    PSZHASH h = TLIBCSzHashAlloc(1024);
    ASSERT_EQ(TLIBCFileGetSection(path, "a", &h), 1);
    EXPECT_STREQ(TLIBCSzHashGetValue(h, "k"), "1");
    // The new content arrives by rename right after the first read, so anything remembered about
    // the path must be dropped. The same hash is reused, and 22 has to replace 1 in it.
    WriteFile("/etc/portforward/y.new", "[a]\nk=22\n");
    ASSERT_EQ(rename("/etc/portforward/y.new", path), 0);
    ASSERT_EQ(TLIBCFileGetSection(path, "a", &h), 1);
    EXPECT_STREQ(TLIBCSzHashGetValue(h, "k"), "22");
    TLIBCSzHashFree(h);
}

TEST(PlatformKeyValue, ReadsTrimmedAndQuotedValues) {
    WriteFile("/etc/kv.conf", "# comment\n a = 1 \nb=\"two words\"\nc=\nlong=abcdefgh\n");
    // Room for five characters and the terminator: "two words" loses its quotes and is cut to "two
    // w", yet the call still returns 1.
    char buf[6];
    EXPECT_EQ(TLIBCFileGetKeyValue("/etc/kv.conf", "a", buf, sizeof buf, 0), 1);
    EXPECT_STREQ(buf, "1");
    EXPECT_EQ(TLIBCFileGetKeyValue("/etc/kv.conf", "b", buf, sizeof buf, 0), 1);
    EXPECT_STREQ(buf, "two w");
    // A key with an empty value counts as found and returns 1; an absent key returns 0 and an
    // absent file -1.
    EXPECT_EQ(TLIBCFileGetKeyValue("/etc/kv.conf", "c", buf, sizeof buf, 0), 1);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(TLIBCFileGetKeyValue("/etc/kv.conf", "zz", buf, sizeof buf, 0), 0);
    EXPECT_EQ(TLIBCFileGetKeyValue("/etc/none.conf", "a", buf, sizeof buf, 0), -1);
}

TEST(PlatformText, HeaderTestAndMatch) {
    EXPECT_NE(TLIBCIFileIsSection("  [ a ] ", 8), 0);
    EXPECT_EQ(TLIBCIFileIsSection("a=[b]", 5), 0);
    EXPECT_NE(TLIBCIFileMatchSection(" [PF Port Page]\r\n", 17, "pf port page"), 0);
    // Whitespace outside the brackets is ignored, but spaces inside belong to the name: "[ a ]"
    // matches " a " and not "a".
    EXPECT_EQ(TLIBCIFileMatchSection("[ a ]", 5, "a"), 0);
    EXPECT_NE(TLIBCIFileMatchSection("[ a ]", 5, " a "), 0);
    EXPECT_EQ(TLIBCIFileMatchSection("[a", 2, "a"), 0);
}

TEST(PlatformText, TrimSepPairLowerReplace) {
    char t[] = " \t a b \r\n";
    TLIBCStrTrimSpace(t, 0);
    EXPECT_STREQ(t, "a b");
    PSZLIST pair = TLIBCSzListAlloc(512);
    EXPECT_EQ(TLIBCStrSepPair(" support port = multi ", &pair), 0);
    EXPECT_STREQ(TLIBCSzListGet(pair, 0), "support port");
    EXPECT_STREQ(TLIBCSzListGet(pair, 1), "multi");
    // The pair list is reused without being cleared. Index 1 now holds the new value, so each
    // successful call replaces the earlier pair.
    EXPECT_EQ(TLIBCStrSepPair("x=a=b", &pair), 0);
    EXPECT_STREQ(TLIBCSzListGet(pair, 1), "a=b");
    for (const char *bad : {"", "   ", "# a=b", "; a=b", "=b", "no pair"}) {
        EXPECT_NE(TLIBCStrSepPair(bad, &pair), 0) << bad;
    }
    TLIBCSzListFree(pair);
    char low[] = "NaMe";
    TLIBCStrCaseLower(low, 0, 0, 0);
    EXPECT_STREQ(low, "name");
    char buf[16] = "a=${num1-3}";
    EXPECT_EQ(TLIBCStrReplace(buf, "${num1-3}", "07", 0, sizeof buf), 1);
    EXPECT_STREQ(buf, "a=07");
    EXPECT_EQ(TLIBCStrReplace(buf, "zz", "y", 0, sizeof buf), 0);
    // The result would need 16 + 3 characters and a terminator, 20 bytes in a buffer of 16. The
    // call returns -1 and leaves the text as it was.
    EXPECT_EQ(TLIBCStrReplace(buf, "a", "0123456789abcdef", 0, sizeof buf), -1);
    EXPECT_STREQ(buf, "a=07");
}

TEST(PlatformProcess, ExecStatusesAndPipes) {
    char *ok[] = {const_cast<char *>("/bin/sh"), const_cast<char *>("-c"), const_cast<char *>("exit 3"), nullptr};
    EXPECT_EQ(TLIBCExecv("/bin/sh", ok, 1), 3);
    char *missing[] = {const_cast<char *>("/no/such/program"), nullptr};
    // A program that cannot be started is reported as status 127, as a shell does, so it looks the
    // same as a program that exits with 127.
    EXPECT_EQ(TLIBCExecv("/no/such/program", missing, 1), 127);
    EXPECT_EQ(TLIBCExecl("/bin/touch", 187, "/tmp/touched", nullptr), 0);
    EXPECT_TRUE(tovutest::FileExists("/tmp/touched"));
    char *echo[] = {const_cast<char *>("/bin/echo"), const_cast<char *>("a;b $HOME"), nullptr};
    FILE *f = TLIBCPopenv("/bin/echo", "r", echo);
    ASSERT_NE(f, nullptr);
    char line[64] = {0};
    ASSERT_NE(fgets(line, sizeof line, f), nullptr);
    EXPECT_STREQ(line, "a;b $HOME\n");  // no shell: nothing expanded
    EXPECT_EQ(TLIBCPclose(f), 0);
    // A stream that TLIBCPopenv did not open gets -1. The descriptor is duplicated so that
    // standard output itself is not handed over.
    EXPECT_EQ(TLIBCPclose(stdin == nullptr ? nullptr : fdopen(dup(1), "w")), -1);
}

TEST(PlatformPassword, RoundTripAndTamper) {
    char stored[1024], plain[1024];
    // Here non-zero means success and 0 failure, the reverse of the calls that return 0 when they
    // succeed.
    ASSERT_NE(TLIBCCryptSzEncrypt("s3cr=t pass", stored, sizeof stored), 0);
    EXPECT_EQ(std::strstr(stored, "s3cr"), nullptr);
    struct stat st {};
    ASSERT_EQ(stat("/etc/tovu/pf_secret.key", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_NE(TLIBCCryptSzDecrypt(stored, plain, sizeof plain), 0);
    EXPECT_STREQ(plain, "s3cr=t pass");
    char small[4];
    // A buffer too small for the 11 characters is a failure, not a shortened password.
    EXPECT_EQ(TLIBCCryptSzDecrypt(stored, small, sizeof small), 0);
    std::string bad = stored;
    // Swaps one character for one that is sure to differ; decryption must then fail instead of
    // returning altered text.
    bad[bad.size() - 3] = bad[bad.size() - 3] == 'A' ? 'B' : 'A';
    EXPECT_EQ(TLIBCCryptSzDecrypt(bad.c_str(), plain, sizeof plain), 0);
    EXPECT_EQ(TLIBCCryptSzDecrypt("plain text", plain, sizeof plain), 0);
    char other[1024];
    ASSERT_NE(TLIBCCryptSzEncrypt("s3cr=t pass", other, sizeof other), 0);
    EXPECT_STRNE(stored, other);  // a fresh nonce each time
}

TEST(PlatformCryptInit, TablesHaveTheCipherProperties) {
    TOVUICryptInit();
    unsigned char first[256];
    // The tables are globals that the next initialisation writes again, so the first result is
    // copied for comparison.
    std::memcpy(first, t1, sizeof first);
    std::set<int> seen(t1, t1 + 256);
    EXPECT_EQ(seen.size(), 256u);
    for (int i = 0; i < 256; ++i) {
        // With 256 distinct values t1 is a permutation, and t2 must undo it: if t1[5] is 9, t2[9]
        // is 5. t3 pairs up the positions, so applying it twice gives i back and no position maps
        // to itself.
        EXPECT_EQ(t2[t1[i]], i);
        EXPECT_NE(t3[i], i);
        EXPECT_EQ(t3[t3[i]], i);
    }
    TOVUICryptInit();
    EXPECT_EQ(std::memcmp(first, t1, sizeof first), 0);
    // Another key gives other tables.
    WriteFile("/etc.defaults/tovuinfo.conf", "pf_cipher_key=another key\n");
    // The key is read from the file at each initialisation, so the change takes effect within the
    // same process.
    TOVUICryptInit();
    EXPECT_NE(std::memcmp(first, t1, sizeof first), 0);
}

}  // namespace
