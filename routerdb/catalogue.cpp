// Catalogue of the routers that the installed database supports, one line per choice.
#include <dirent.h>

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
constexpr std::size_t kPathSize = 4096;
constexpr std::size_t kVersionSize = 128;

// One directory listing, released with its entries.
class Listing {
public:
    explicit Listing(const char *path) : count_(scandir(path, &entries_, nullptr, nullptr)) {}
    ~Listing() {
        for (int i = 0; i < count_; ++i) { std::free(entries_[i]); }
        std::free(entries_);
    }
    Listing(const Listing &) = delete;
    Listing &operator=(const Listing &) = delete;

    bool ok() const { return count_ >= 0; }
    int size() const { return count_ < 0 ? 0 : count_; }
    const char *name(int i) const { return entries_[i]->d_name; }

private:
    dirent **entries_ = nullptr;
    int count_;
};

bool IsDotOrDotDot(const char *name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

// The default version counts only when both of its files are there. A "version" that is not
// one path component could not be loaded for a gateway, so it never makes an entry.
bool DefaultVersionComplete(const char *modelDir, const char *generic) {
    char version[kVersionSize] = {};
    if (TLIBCFileExist(generic) == 0 ||
        TLIBCFileGetKeyValue(generic, "version", version, sizeof version, 0) <= 0 ||
        !tovu::IsPathComponent(version)) {
        return false;
    }
    char path[kPathSize];
    for (const char *file : {"router.des", "router.tov"}) {
        tovu::FormatFixed(path, sizeof path, "%s/%s/%s", modelDir, version, file);
        if (TLIBCFileExist(path) == 0) { return false; }
    }
    return true;
}

int ListModel(PSZLIST *list, const char *brand, const char *model) {
    char modelDir[kPathSize];
    tovu::FormatFixed(modelDir, sizeof modelDir, "%s/%s/%s", kDbRoot, brand, model);
    Listing versions(modelDir);
    if (!versions.ok()) { return 0; }

    char generic[kPathSize];
    tovu::FormatFixed(generic, sizeof generic, "%s/generic", modelDir);
    char defaultVersion[kVersionSize] = {};
    (void)TLIBCFileGetKeyValue(generic, "version", defaultVersion, sizeof defaultVersion, 0);

    int count = 0;
    char entry[kPathSize];
    for (int i = 0; i < versions.size(); ++i) {
        const char *name = versions.name(i);
        // The default version is listed once, as the model itself, through its generic file.
        if (IsDotOrDotDot(name) || std::strcmp(name, defaultVersion) == 0) { continue; }
        if (std::strcmp(name, "generic") == 0) {
            if (!DefaultVersionComplete(modelDir, generic)) { continue; }
            tovu::FormatFixed(entry, sizeof entry, "%s: %s", brand, model);
        } else {
            tovu::FormatFixed(entry, sizeof entry, "%s: %s(%s)", brand, model, name);
        }
        if (TLIBCSzListPush(list, entry) >= 0) { ++count; }
    }
    return count;
}

}  // namespace

extern "C" int RouterDBList(PSZLIST *ppList) noexcept {
    if (ppList == nullptr) {
        PF_ERR("Bad parameter");
        return -1;
    }
    tovu::ListHolder list(tovu::NewList(1024));
    if (!list) {
        PF_ERR("out of memory");
        return -1;
    }
    Listing brands(kDbRoot);
    if (!brands.ok()) {
        PF_ERR("scandir fail");
        return 0;
    }
    int count = 0;
    char path[kPathSize];
    for (int b = 0; b < brands.size(); ++b) {
        const char *brand = brands.name(b);
        if (IsDotOrDotDot(brand)) { continue; }
        tovu::FormatFixed(path, sizeof path, "%s/%s", kDbRoot, brand);
        Listing models(path);
        if (!models.ok()) {
            // Handed out with the list, yet no catalogue entry: only entries count.
            (void)TLIBCSzListPush(list.addr(), brand);
            continue;
        }
        for (int m = 0; m < models.size(); ++m) {
            const char *model = models.name(m);
            if (IsDotOrDotDot(model)) { continue; }
            count += ListModel(list.addr(), brand, model);
        }
    }
    if (count == 0) { return 0; }
    (void)TLIBCSzListSortItems(list.get(), 16);
    *ppList = list.release();
    return count;
}
