// Section nodes and the lists made of them: construction, copying, linking, counting, lookup
// and release.
#include <cstdlib>
#include <mutex>

#include <tovu/portforward.h>

#include "lib/section_list.h"

#include "lib/internal/holders.h"
#include "lib/internal/log.h"
#include "lib/internal/paths.h"
#include "lib/internal/text.h"

namespace {

// The end of the list last appended to: valid while that list keeps its first node and its last
// node is not freed (TOVUPFConfFree forgets it). Nodes appended by hand after it are walked over.
struct KnownEnd {
    HashNode **head = nullptr;
    const HashNode *first = nullptr;
    HashNode *last = nullptr;
};
std::mutex gEndLock;
KnownEnd gEnd;

}  // namespace

namespace tovu {

HashNode **ListEnd(HashNode **head) {
    HashNode **link = head;
    {
        std::lock_guard<std::mutex> hold(gEndLock);
        if (gEnd.last != nullptr && gEnd.head == head && *head == gEnd.first) { link = &gEnd.last->pNext; }
    }
    while (*link != nullptr) { link = &(*link)->pNext; }
    return link;
}

void RememberListEnd(HashNode **head, HashNode *last) {
    std::lock_guard<std::mutex> hold(gEndLock);
    gEnd = last != nullptr && *head != nullptr ? KnownEnd{head, *head, last} : KnownEnd{};
}

}  // namespace tovu

// Builds, chains, counts, searches and frees singly linked section nodes, each of which may own a
// key/value table. TOVUPFHashNodeNew gives a node an empty table or a copy made by TOVUPFCopyHash,
// which hands its copy over only once every pair is in, so a failure leaves the destination as it
// was. TOVUPFHashNodeAppend puts a node at the end of a chain, and TOVUPFConfFree on the head then
// releases it together with its table. Script nodes carry a list instead of a table and have their
// own release function.
extern "C" void TOVUPFCopyHash(const SzHash *pTable, PSZHASH *ppDst) noexcept {
    if (pTable == nullptr || ppDst == nullptr) { return; }
    tovu::HashHolder copy(TLIBCSzHashAlloc(1024));
    if (!copy) { return; }
    tovu::ListHolder keys(tovu::NewList(pTable->nItem > 0 ? pTable->nItem : 512));
    if (!keys || TLIBCSzHashEnumKey(pTable, keys.addr()) < 0) { return; }
    for (int i = 0; i < keys->nItem; ++i) {
        const char *key = TLIBCSzListGet(keys.get(), i);
        const char *value = key != nullptr ? TLIBCSzHashGetValue(pTable, key) : nullptr;
        if (value == nullptr || TLIBCSzHashSetValue(copy.addr(), key, value) < 0) { return; }
    }
    *ppDst = copy.release();
}

// The name given wins over the source's: both together yield the source's pairs under the new
// name, a name alone an empty table, a source alone a copy under its own name. With neither, or
// with an unnamed source alone, the result is null.
extern "C" HashNode *TOVUPFHashNodeNew(const HashNode *pSrc, const char *szName) noexcept {
    auto *node = static_cast<HashNode *>(std::calloc(1, sizeof(HashNode)));
    if (node == nullptr) {
        PF_ERR("malloc failed");
        return nullptr;
    }
    if (szName != nullptr && pSrc != nullptr) {
        tovu::CopyFixed(node->szName, sizeof node->szName, szName);
        // A source without a table, or a copy that fails, leaves the node without one.
        if (pSrc->pHash != nullptr) { TOVUPFCopyHash(pSrc->pHash, &node->pHash); }
    } else if (szName != nullptr) {
        tovu::CopyFixed(node->szName, sizeof node->szName, szName);
        node->pHash = TLIBCSzHashAlloc(1024);
        if (node->pHash == nullptr) {
            PF_ERR("malloc failed");
            std::free(node);
            return nullptr;
        }
    } else if (pSrc != nullptr && pSrc->szName[0] != '\0') {
        tovu::CopyFixed(node->szName, sizeof node->szName, pSrc->szName);
        if (pSrc->pHash != nullptr) { TOVUPFCopyHash(pSrc->pHash, &node->pHash); }
    } else {
        PF_ERR("no section name, error");
        std::free(node);
        return nullptr;
    }
    return node;
}

// The zeroed node starts without a list, which TOVURouterScriptFree accepts.
extern "C" ListNode *TOVUPFListNodeNew(const char *szName) noexcept {
    if (szName == nullptr) {
        PF_ERR("Bad parameter");
        return nullptr;
    }
    auto *node = static_cast<ListNode *>(std::calloc(1, sizeof(ListNode)));
    if (node == nullptr) {
        PF_ERR("malloc failed");
        return nullptr;
    }
    tovu::CopyFixed(node->szName, sizeof node->szName, szName);
    return node;
}

extern "C" int TOVUPFHashNodeAppend(HashNode **ppHead, HashNode *pNode) noexcept {
    if (ppHead == nullptr || pNode == nullptr) {
        PF_ERR("append node failed");
        return -1;
    }
    HashNode **link = tovu::ListEnd(ppHead);
    *link = pNode;
    // A node that heads a chain brings the chain; the next append walks over it from here.
    tovu::RememberListEnd(ppHead, pNode);
    return 0;
}

// With nodes A, "", B, "" the name A gives 2 and a null name gives 4.
extern "C" int TOVUPFCountNodeNumber(const HashNode *pHead, const char *szName) noexcept {
    int count = 0;
    // An unnamed node belongs with the named node before it, so it counts with that one.
    bool inRun = false;
    for (const HashNode *node = pHead; node != nullptr; node = node->pNext) {
        if (szName == nullptr || tovu::EqualsNoCase(node->szName, szName)) {
            ++count;
            inRun = true;
        } else if (inRun && node->szName[0] == '\0') {
            ++count;
        } else {
            // A node of another name ends the run, so unnamed nodes after it are not counted.
            inRun = false;
        }
    }
    return count;
}

extern "C" const char *TOVUPFConfGetValueByKey(const HashNode *pHead, const char *szSection, const char *szKey) noexcept {
    if (pHead == nullptr || szKey == nullptr) { return nullptr; }
    for (const HashNode *node = pHead; node != nullptr; node = node->pNext) {
        if (szSection != nullptr) {
            if (!tovu::EqualsNoCase(node->szName, szSection)) { continue; }
            // A matching section without a table ends the search, while one that merely lacks the
            // key lets a later section of the same name answer.
            if (node->pHash == nullptr) { return nullptr; }
        } else if (node->pHash == nullptr) {
            continue;
        }
        const char *value = TLIBCSzHashGetValue(node->pHash, szKey);
        if (value != nullptr) { return value; }
    }
    return nullptr;
}

extern "C" void TOVUPFConfFree(HashNode *pHead) noexcept {
    std::lock_guard<std::mutex> hold(gEndLock);
    while (pHead != nullptr) {
        if (pHead == gEnd.last || pHead == gEnd.first) { gEnd = KnownEnd{}; }
        HashNode *next = pHead->pNext;
        if (pHead->pHash != nullptr) { TLIBCSzHashFree(pHead->pHash); }
        std::free(pHead);
        pHead = next;
    }
}

extern "C" void TOVURouterScriptFree(ListNode *pHead) noexcept {
    while (pHead != nullptr) {
        ListNode *next = pHead->pNext;
        if (pHead->pList != nullptr) { TLIBCSzListFree(pHead->pList); }
        std::free(pHead);
        pHead = next;
    }
}

extern "C" const char *TOVUPFRuleConfPathGet(void) noexcept { return tovu::paths::kRuleConf; }
