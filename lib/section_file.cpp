// Whole section files: read into a list of key/value sections, written back by replacing the
// file through a temporary file and a rename.
#include "lib/section_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <tovu/portforward.h>

#include "lib/internal/holders.h"
#include "lib/internal/log.h"
#include "lib/internal/paths.h"
#include "lib/internal/replace_file.h"
#include "lib/internal/text.h"

namespace {

constexpr int kPathSize = 4096;
constexpr int kValueSize = 1024;

// Hands the stored form of "pass" out deciphered. False (logged) when that fails.
bool DecipherPassword(PSZHASH *table) {
    const char *stored = TLIBCSzHashGetValue(*table, "pass");
    if (stored == nullptr) { return true; }
    char plain[kValueSize] = {};
    if (TLIBCCryptSzDecrypt(stored, plain, sizeof plain) == 0) {
        PF_ERR("Failed to decrypt password. errno=0x%X", TLIBCErrGet());
        return false;
    }
    bool storedOk = TLIBCSzHashSetValue(table, "pass", plain) >= 0;
    explicit_bzero(plain, sizeof plain);
    if (!storedOk) {
        PF_ERR("Failed to set hash password, errno=0x%X", TLIBCErrGet());
        return false;
    }
    return true;
}

// Reads one section into a new table. Null when the section gives no key (logged) or when the
// table cannot be had (*abort set, logged).
PSZHASH ReadSection(const char *path, FILE *stream, const char *name, bool *abort) {
    tovu::HashHolder table(TLIBCSzHashAlloc(1024));
    if (!table) {
        PF_ERR("failed to TLIBCSzHashAlloc, tovu_error=[%X]", TLIBCErrGet());
        *abort = true;
        return nullptr;
    }
    int fields = stream != nullptr ? TOVUPFFileGetSectionByFd(stream, name, table.addr())
                                   : TLIBCFileGetSection(path, name, table.addr());
    if (fields < 1) {
        // A section without keys, or one that cannot be read, costs only itself.
        PF_ERR("failed to TLIBCFileGetSection, path: %s, section name: %s, nFields: %d, tovu_error=[%X]\n", path,
               name, fields, TLIBCErrGet());
        return nullptr;
    }
    if (!DecipherPassword(table.addr())) {
        *abort = true;
        return nullptr;
    }
    return table.release();
}

}  // namespace

extern "C" int TOVUPFConfGet(HashNode **ppOut, const char *szPath, int blByStream, int blDeciphered,
                             const char *szOnly) noexcept {
    if (ppOut == nullptr || szPath == nullptr) { return -1; }
    tovu::FileHolder stream;
    if (blByStream != 0) {
        stream.reset(blDeciphered != 0 ? TOVUPFFileCrypt(szPath) : std::fopen(szPath, "re"));
        if (!stream) { return -1; }
    }
    tovu::ListHolder names(tovu::NewList(1024));
    if (!names) {
        PF_ERR("Failed to TLIBCSzListAlloc, errno=0X%X", TLIBCErrGet());
        return -1;
    }
    int listed = stream ? TOVUPFFileEnumSectionByFd(stream.get(), names.addr())
                        : TLIBCFileEnumSection(szPath, names.addr());
    if (listed < 0) { return -1; }
    if (names->nItem == 0) { return 0; }

    tovu::HashChain result;
    HashNode **tail = result.addr();
    int kept = 0;
    for (int i = 0; i < names->nItem; ++i) {
        const char *name = TLIBCSzListGet(names.get(), i);
        if (name == nullptr) { continue; }
        if (szOnly != nullptr && !tovu::EqualsNoCase(name, szOnly)) { continue; }
        bool abort = false;
        tovu::HashHolder table(ReadSection(szPath, stream.get(), name, &abort));
        if (abort) { return -1; }
        if (!table) { continue; }
        auto *node = static_cast<HashNode *>(std::calloc(1, sizeof(HashNode)));
        if (node == nullptr) {
            PF_ERR("Out of memory");
            return -1;
        }
        tovu::CopyFixed(node->szName, sizeof node->szName, name);
        node->pHash = table.release();
        *tail = node;
        tail = &node->pNext;
        ++kept;
    }
    *ppOut = result.release();
    return kept;
}

namespace {

bool WriteSections(const HashNode *head, const char *path) {
    for (const HashNode *node = head; node != nullptr; node = node->pNext) {
        if (TLIBCFileAddSection(path, node->szName, node->pHash, 0) != 1) {
            PF_ERR(" fail add section , errno=0X%X", TLIBCErrGet());
            return false;
        }
    }
    return true;
}

}  // namespace

namespace tovu {

int WriteSectionFile(const HashNode *pHead, const char *szPath, mode_t mode) {
    std::string temp;
    try {
        if (szPath != nullptr) { temp = tovu::TempPathFor(szPath); }
    } catch (const std::bad_alloc &) {
        temp.clear();
    }
    // A temporary name cut to fit could name the target itself (or nothing of ours): refuse it.
    if (szPath == nullptr || temp.empty() || temp.size() >= static_cast<size_t>(kPathSize)) {
        PF_ERR("Bad parameters");
        return -1;
    }
    // The temporary name is made ours first, fresh and exclusively: a stale file of an earlier
    // process would lend us its content, and a link or file that someone else planted there
    // (which a plain user cannot remove from a sticky directory) must never be written through.
    tovu::FileReplacement file;
    if (!file.Begin(szPath, mode, temp)) {
        if (file.fd() >= 0) {
            PF_ERR("chmod %s failed: %m", temp.c_str());
        } else {
            PF_ERR("touch file = %s failed", temp.c_str());
        }
        return -1;
    }
    bool ok = TLIBCExecl(tovu::paths::kTouch, 187, temp.c_str(), static_cast<char *>(nullptr)) == 0;
    if (!ok) { PF_ERR("touch file = %s failed", temp.c_str()); }
    ok = ok && WriteSections(pHead, temp.c_str());
    if (ok && !(ok = file.Finish())) { PF_ERR("fsync %s failed: %m", temp.c_str()); }
    // After a power loss the old file or the new one is there, whole. A folder that does not sync
    // leaves the new one in place, and the caller hears of it rather than being told all is well.
    if (ok && !(ok = file.Commit())) {
        if (file.Placed()) {
            PF_ERR("fsync of folder %s failed: %m", tovu::FolderOf(szPath).c_str());
        } else {
            PF_ERR("rename %s to %s failed", temp.c_str(), szPath);
        }
    }
    return ok ? 0 : -1;
}

}  // namespace tovu

extern "C" int TOVUPFConfSet(const HashNode *pHead, const char *szPath) noexcept {
    return tovu::WriteSectionFile(pHead, szPath, 0644);
}
