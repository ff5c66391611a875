// Router database: where a router's description and operation script lie, and loading them for
// the configured gateway.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <tovu/core.h>
#include <tovu/portforward.h>

#include "lib/internal/holders.h"
#include "lib/internal/log.h"
#include "lib/internal/paths.h"
#include "lib/internal/text.h"

namespace {

constexpr const char *kDbRoot = tovu::paths::kDbRoot;
constexpr const char *kLocalDesc = tovu::paths::kLocalDesc;
constexpr const char *kLocalOps = tovu::paths::kLocalOps;
constexpr const char *kDefaultsFile = tovu::paths::kDefaults;
constexpr char kDefaultBase[] = TOVU_DEFAULT_DB_HOST "/routerdb";
constexpr std::size_t kPathSize = 4096;

// Path of one model file; 0, or -1 after logging when a component is not acceptable. A path too
// long for the buffer is cut: a cut path can never name an existing file, since every component
// of a real one fits NAME_MAX.
int ModelFilePath(const char *brand, const char *model, const char *version, const char *file,
                  char (&path)[kPathSize]) {
    // Gateway settings come from users: a value like ".." or "a/b" would walk out of the database.
    if (!tovu::IsPathComponent(brand) || !tovu::IsPathComponent(model) || !tovu::IsPathComponent(version)) {
        PF_ERR("Bad parameter");
        return -1;
    }
    tovu::FormatFixed(path, sizeof path, "%s/%s/%s/%s/%s", kDbRoot, brand, model, version, file);
    return 0;
}

}  // namespace

namespace tovu {

// The path of one of a router's two files: the local router's fixed one, or the model's in the
// database. A missing destination is refused after the model's path is checked, as it always was.
static bool RouterFilePath(const char *brand, const char *model, const char *version, int local, const char *localPath,
                           const char *name, bool haveDestination, char (&path)[kPathSize]) {
    if (local == 0 && ModelFilePath(brand, model, version, name, path) != 0) { return false; }
    if (!haveDestination) {
        PF_ERR("Bad parameter");
        return false;
    }
    if (local != 0) { CopyFixed(path, sizeof path, localPath); }
    return true;
}

static int RouterDBLoadDesc(const char *brand, const char *model, const char *version, HashNode **desc, int local) {
    char path[kPathSize];
    if (!RouterFilePath(brand, model, version, local, kLocalDesc, "router.des", desc != nullptr, path)) { return -1; }
    return TOVUPFConfGet(desc, path, 1, local != 0 ? 0 : 1, nullptr);
}

static int RouterDBLoadOps(const char *brand, const char *model, const char *version, ListNode **script, int local) {
    char path[kPathSize];
    if (!RouterFilePath(brand, model, version, local, kLocalOps, "router.tov", script != nullptr, path)) { return -1; }
    return RouterDBLoad(path, script, local != 0 ? 0 : 1);
}

}  // namespace tovu

extern "C" int TOVUPFRouterDBLoadDescAndOpsByIp(const HashNode *pGateway, HashNode **ppDesc, ListNode **ppScript) noexcept {
    if (pGateway == nullptr || ppDesc == nullptr || ppScript == nullptr) {
        PF_ERR("Bad parameter");
        return -1;
    }
    const char *brand = nullptr;
    const char *model = nullptr;
    const char *version = nullptr;
    int local = 0;
    if (pGateway->pHash == nullptr || pGateway->szName[0] == '\0') {
        local = 1;
    } else {
        brand = TLIBCSzHashGetValue(pGateway->pHash, "brand");
        model = TLIBCSzHashGetValue(pGateway->pHash, "model");
        version = TLIBCSzHashGetValue(pGateway->pHash, "version");
        if (brand == nullptr || model == nullptr || version == nullptr) {
            local = 1;
            gRouterVar.blLocalRouter = 1;
        }
    }

    if (tovu::RouterDBLoadDesc(brand, model, version, ppDesc, local) < 0) {
        PF_ERR("load router desc failed");
    } else if (tovu::RouterDBLoadOps(brand, model, version, ppScript, local) < 0) {
        PF_ERR("load router ops failed");
    } else {
        return 0;
    }
    if (*ppDesc != nullptr) {
        TOVUPFConfFree(*ppDesc);
        *ppDesc = nullptr;
    }
    if (*ppScript != nullptr) {
        TOVURouterScriptFree(*ppScript);
        *ppScript = nullptr;
    }
    return -1;
}

extern "C" int RouterDBLoad(const char *szPath, ListNode **ppScript, int blCipher) noexcept {
    if (szPath == nullptr || ppScript == nullptr) {
        PF_ERR("bad parameter");
        return -1;
    }
    // An unopened stream is left null on purpose: the section listing below then fails and
    // reports the path.
    tovu::FileHolder stream(blCipher != 0 ? TOVUPFFileCrypt(szPath) : std::fopen(szPath, "r"));

    tovu::ListHolder names(tovu::NewList(1024));
    if (!names) {
        PF_ERR("Failed to TLIBCSzListAlloc, errno=0X%X", TLIBCErrGet());
        return -1;
    }
    int count = TOVUPFFileEnumSectionByFd(stream.get(), names.addr());
    if (count < 1) {
        PF_ERR("Failed to TLIBCFileEnumSection %s, errno=0X%X", szPath, TLIBCErrGet());
        return -1;
    }

    tovu::ScriptChain chain;
    ListNode *tail = nullptr;
    for (int i = 0; i < names->nItem; ++i) {
        const char *name = TLIBCSzListGet(names.get(), i);
        if (name == nullptr) { continue; }
        tovu::ListHolder lines(tovu::NewList(1024));
        if (!lines) {
            PF_ERR("Failed to TLIBCSzListAlloc, errno=0X%X", TLIBCErrGet());
            return -1;
        }
        int fields = TOVUPFFileGetSectionByFdWithList(stream.get(), name, lines.addr());
        if (fields < 0) {
            PF_ERR("failed to TLIBCFileGetSection, path: %s, section name: %s, nFields: %d, tovu_error=[%X]\n",
                   szPath, name, fields, TLIBCErrGet());
            return -1;
        }
        auto *node = static_cast<ListNode *>(std::calloc(1, sizeof(ListNode)));
        if (node == nullptr) {
            PF_ERR("out of memory");
            return -1;
        }
        tovu::CopyFixed(node->szName, sizeof node->szName, name);
        node->pList = lines.release();
        if (tail == nullptr) {
            chain.reset(node);
        } else {
            tail->pNext = node;
        }
        tail = node;
    }
    *ppScript = chain.release();
    return 0;
}

extern "C" ListNode *RouterDBOpsGetSection(ListNode *pScript, const char *szName) noexcept {
    if (pScript == nullptr || szName == nullptr) { return nullptr; }
    for (ListNode *node = pScript; node != nullptr; node = node->pNext) {
        if (tovu::EqualsNoCase(node->szName, szName)) { return node; }
    }
    return nullptr;
}

extern "C" const char *GetRouterDBPath(void) noexcept {
    static char base[kPathSize];
    std::memset(base, 0, sizeof base);
    int rc = TLIBCFileGetKeyValue(kDefaultsFile, "routerdbpath", base, sizeof base, 0);
    if (rc < 0 || base[0] == '\0') { return kDefaultBase; }
    return base;
}
