// Section files through the library's stream readers (as router descriptions and operation
// scripts are read) and through the core library's path-based reader (as rules and settings are).
#include <cstdio>
#include <cstring>

#include <tovu/core.h>
#include <tovu/portforward.h>

#include "fuzz_support.h"

using tovufuzz::Check;

// Writes the fuzz input to a scratch file and reads it back through several of the library's
// readers. TOVUPFConfGet runs twice on the same file, once for each value of byStream, and must
// either leave the caller's pointer alone or hand out a list as long as its result says. Then the
// section names are listed, and up to 64 of them are read as lines and as a hash table through one
// open stream.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string path = tovufuzz::WriteScratch("section.conf", data, size);

    for (int byStream = 1; byStream >= 0; --byStream) {
        // The variable's own address serves as a marker that no real node can have, so an
        // untouched pointer can be told from one set to null.
        HashNode *sentinel = reinterpret_cast<HashNode *>(&sentinel);
        HashNode *list = sentinel;
        int rc = TOVUPFConfGet(&list, path.c_str(), byStream, 0, nullptr);
        if (rc < 0) {
            Check(list == sentinel, "a failed read changed the caller's list pointer");
            continue;
        }
        if (list == sentinel) {
            Check(rc == 0, "sections kept but no list handed out");
            continue;
        }
        int nodes = 0;
        for (const HashNode *n = list; n != nullptr; n = n->pNext, ++nodes) {
            Check(n->pHash != nullptr && n->pHash->nItem > 0, "a section without keys was kept");
            Check(std::memchr(n->szName, '\0', sizeof n->szName) != nullptr, "section name not terminated");
        }
        Check(nodes == rc, "result differs from the sections kept");
        TOVUPFConfFree(list);
    }

    // Operation scripts: every listed section read back as lines.
    FILE *stream = std::fopen(path.c_str(), "re");
    if (stream == nullptr) { return 0; }
    PSZLIST names = TLIBCSzListAlloc(1024);
    if (names != nullptr && TOVUPFFileEnumSectionByFd(stream, &names) >= 0) {
        for (int i = 0; i < names->nItem && i < 64; ++i) {
            PSZLIST lines = TLIBCSzListAlloc(1024);
            if (lines == nullptr) { break; }
            const char *name = TLIBCSzListGet(names, i);
            Check(name != nullptr, "listed name missing");
            // The results of these two reads are not checked, so this part finds only crashes and
            // memory errors.
            TOVUPFFileGetSectionByFdWithList(stream, name, &lines);
            PSZHASH table = TLIBCSzHashAlloc(1024);
            if (table != nullptr) {
                TOVUPFFileGetSectionByFd(stream, name, &table);
                TLIBCSzHashFree(table);
            }
            TLIBCSzListFree(lines);
        }
    }
    if (names != nullptr) { TLIBCSzListFree(names); }
    std::fclose(stream);
    return 0;
}
