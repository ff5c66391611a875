// String lists and string hashes.
#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <tovu/core.h>

#include "core_internal.h"

namespace {

// Keeps growable arrays of heap-copied C strings and string maps whose keys match without regard
// to case, both behind plain C handles. Lists live on malloc and own each string pushed into them,
// and insertion makes its copy and grows the array before it moves anything. A hash is a C shell
// around a C++ object that holds the entries in insertion order plus an index by lower-cased key.
// Enumerating a hash joins the two halves by pushing its keys into a caller's list. Pointers
// handed out are borrowed from the container.
char *Dup(const char *s) {
    std::size_t n = std::strlen(s);
    char *p = static_cast<char *>(std::malloc(n + 1));
    if (p != nullptr) { std::memcpy(p, s, n + 1); }
    return p;
}

// Doubles the capacity until need fits, starting from 16 for a new list: with capacity 64, a need
// of 65 gives 128. When realloc fails the old block is still valid and the list is left unchanged,
// so callers can simply report the error.
bool Grow(SzList *list, int need) {
    if (need <= list->nCapacity) { return true; }
    int cap = list->nCapacity > 0 ? list->nCapacity : 16;
    while (cap < need) { cap *= 2; }
    void *p = std::realloc(list->ppszItem, static_cast<std::size_t>(cap) * sizeof(char *));
    if (p == nullptr) { return false; }
    list->ppszItem = static_cast<char **>(p);
    list->nCapacity = cap;
    return true;
}

// One key and its value in one block, so that a value handed out stays where it is while other
// keys come and go (it moves only when its own key is set again).
struct Entry {
    char *key;
    char *value;  // inside the key's block
};

Entry NewEntry(const char *key, std::size_t keyLength, const char *value) {
    std::size_t valueLength = std::strlen(value);
    char *block = static_cast<char *>(std::malloc(keyLength + valueLength + 2));
    if (block == nullptr) { return {nullptr, nullptr}; }
    std::memcpy(block, key, keyLength);
    block[keyLength] = '\0';
    std::memcpy(block + keyLength + 1, value, valueLength + 1);
    return {block, block + keyLength + 1};
}

std::string LowerKey(const char *key) {
    std::string k(key);
    for (char &c : k) { c = static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }
    return k;
}

// Rules, jobs and description pages hold a handful of keys: those are found by looking at each.
// Only a hash that grows past that gets an index.
constexpr std::size_t kScanned = 16;

struct HashImpl {
    std::vector<Entry> entries;                          // insertion order
    std::unordered_map<std::string, std::size_t> index;  // lower-cased key to entry, once past kScanned

    ~HashImpl() {
        for (const Entry &e : entries) { std::free(e.key); }
    }
    Entry *Find(const char *key) {
        if (entries.size() <= kScanned) {
            for (Entry &e : entries) {
                if (strcasecmp(e.key, key) == 0) { return &e; }
            }
            return nullptr;
        }
        auto it = index.find(LowerKey(key));
        return it == index.end() ? nullptr : &entries[it->second];
    }
    // False when memory runs out; the hash is then as it was.
    bool Add(Entry e) {
        try {
            entries.push_back(e);
        } catch (const std::bad_alloc &) {
            return false;
        }
        try {
            if (entries.size() == kScanned + 1) {
                for (std::size_t i = 0; i < entries.size(); ++i) { index.emplace(LowerKey(entries[i].key), i); }
            } else if (entries.size() > kScanned + 1) {
                index.emplace(LowerKey(e.key), entries.size() - 1);
            }
        } catch (const std::bad_alloc &) {
            entries.pop_back();
            if (entries.size() <= kScanned) { index.clear(); }
            return false;
        }
        return true;
    }
};

HashImpl *Impl(const SzHash *h) { return static_cast<HashImpl *>(h->pImpl); }

}  // namespace

extern "C" {

TOVU_CORE_API PSZLIST TLIBCSzListAlloc(int nHint) {
    auto *list = static_cast<SzList *>(std::calloc(1, sizeof(SzList)));
    if (list == nullptr) {
        CORE_ERR(TLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    // Hints from 1 to 63 are kept and anything else becomes 64. Grow then rounds up by doubling,
    // so a hint of 20 gives 32 slots and a hint of 1024 gives 64.
    int cap = nHint > 0 && nHint < 64 ? nHint : 64;
    if (!Grow(list, cap)) {
        std::free(list);
        CORE_ERR(TLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    return list;
}

// Frees the strings but keeps the pointer array and its capacity, so the list can be filled again
// at once.
TOVU_CORE_API void TLIBCSzListRemoveAll(PSZLIST pList) {
    if (pList == nullptr) { return; }
    for (int i = 0; i < pList->nItem; ++i) { std::free(pList->ppszItem[i]); }
    pList->nItem = 0;
}

TOVU_CORE_API void TLIBCSzListFree(PSZLIST pList) {
    if (pList == nullptr) { return; }
    TLIBCSzListRemoveAll(pList);
    std::free(pList->ppszItem);
    std::free(pList);
}

TOVU_CORE_API int TLIBCSzListPush(PSZLIST *ppList, const char *szText) {
    if (ppList == nullptr || *ppList == nullptr || szText == nullptr) {
        CORE_ERR(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    return TLIBCSzListInsert(ppList, (*ppList)->nItem, szText);
}

// Returns the new item count, or -1 with the list's items unchanged. An index equal to the count
// appends, which is how TLIBCSzListPush uses it.
TOVU_CORE_API int TLIBCSzListInsert(PSZLIST *ppList, int nIndex, const char *szText) {
    if (ppList == nullptr || *ppList == nullptr || szText == nullptr) {
        CORE_ERR(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    SzList *list = *ppList;
    if (nIndex < 0 || nIndex > list->nItem) {
        CORE_ERR(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    char *copy = Dup(szText);
    if (copy == nullptr || !Grow(list, list->nItem + 1)) {
        std::free(copy);
        CORE_ERR(TLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    // Opens a gap by shifting the tail up one slot: inserting at 1 in a list of 3 moves two
    // pointers. The ranges overlap, hence memmove.
    std::memmove(list->ppszItem + nIndex + 1, list->ppszItem + nIndex,
                 static_cast<std::size_t>(list->nItem - nIndex) * sizeof(char *));
    list->ppszItem[nIndex] = copy;
    list->nItem++;
    return list->nItem;
}

TOVU_CORE_API int TLIBCSzListRemove(PSZLIST pList, int nIndex) {
    if (pList == nullptr || nIndex < 0 || nIndex >= pList->nItem) {
        CORE_ERR(TLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    std::free(pList->ppszItem[nIndex]);
    std::memmove(pList->ppszItem + nIndex, pList->ppszItem + nIndex + 1,
                 static_cast<std::size_t>(pList->nItem - nIndex - 1) * sizeof(char *));
    pList->nItem--;
    return 1;
}

// The pointer belongs to the list and dies when that item is removed. An index out of range gives
// null without setting an error.
TOVU_CORE_API const char *TLIBCSzListGet(const SzList *pList, int nIndex) {
    if (pList == nullptr || nIndex < 0 || nIndex >= pList->nItem) { return nullptr; }
    return pList->ppszItem[nIndex];
}

// qsort passes the addresses of the array slots, so each argument is a pointer to a char pointer.
static int CompareItems(const void *a, const void *b) {
    return std::strcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

TOVU_CORE_API int TLIBCSzListSortItems(PSZLIST pList, int nMode) {
    if (pList == nullptr) {
        CORE_ERR(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    (void)nMode;  // every mode sorts ascending by bytes here
    std::qsort(pList->ppszItem, static_cast<std::size_t>(pList->nItem), sizeof(char *), CompareItems);
    return 0;
}

TOVU_CORE_API PSZHASH TLIBCSzHashAlloc(int nHint) {
    (void)nHint;
    auto *h = static_cast<SzHash *>(std::calloc(1, sizeof(SzHash)));
    if (h == nullptr) {
        CORE_ERR(TLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    h->pImpl = new (std::nothrow) HashImpl();
    if (h->pImpl == nullptr) {
        std::free(h);
        CORE_ERR(TLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    return h;
}

TOVU_CORE_API void TLIBCSzHashFree(PSZHASH pHash) {
    if (pHash == nullptr) { return; }
    delete Impl(pHash);
    std::free(pHash);
}

TOVU_CORE_API int TLIBCSzHashSetValue(PSZHASH *ppHash, const char *szKey, const char *szValue) {
    if (ppHash == nullptr || *ppHash == nullptr || szKey == nullptr || szValue == nullptr) {
        CORE_ERR(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    SzHash *h = *ppHash;
    HashImpl *impl = Impl(h);
    Entry *found = nullptr;
    try {
        found = impl->Find(szKey);
    } catch (const std::bad_alloc &) {
        CORE_ERR(TLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    // A key keeps the spelling of its first store.
    const char *key = found != nullptr ? found->key : szKey;
    Entry e = NewEntry(key, std::strlen(key), szValue);
    if (e.key == nullptr) {
        CORE_ERR(TLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    if (found != nullptr) {
        std::free(found->key);
        *found = e;
        return 0;
    }
    if (!impl->Add(e)) {
        std::free(e.key);
        CORE_ERR(TLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    h->nItem = static_cast<int>(impl->entries.size());
    return 0;
}

TOVU_CORE_API const char *TLIBCSzHashGetValue(const SzHash *pHash, const char *szKey) {
    if (pHash == nullptr || szKey == nullptr) {
        CORE_ERR(TLIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    try {
        const Entry *e = Impl(pHash)->Find(szKey);  // a large hash's lookup makes a lower-cased key
        if (e == nullptr) {
            CORE_ERR(TLIBC_ERR_NOT_FOUND);
            return nullptr;
        }
        return e->value;
    } catch (const std::bad_alloc &) {
        CORE_ERR(TLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
}

TOVU_CORE_API int TLIBCSzHashEnumKey(const SzHash *pHash, PSZLIST *ppList) {
    if (pHash == nullptr || ppList == nullptr || *ppList == nullptr) {
        CORE_ERR(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    int n = 0;
    for (const auto &e : Impl(pHash)->entries) {
        if (TLIBCSzListPush(ppList, e.key) < 0) { return -1; }
        ++n;
    }
    return n;
}

}  // extern "C"
