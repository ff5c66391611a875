// Set-up and tear-down of the library, the shared run state and the progress file.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <tovu/portforward.h>

#include "lib/internal/job_kinds.h"
#include "lib/internal/log.h"
#include "lib/internal/paths.h"
#include "lib/internal/text.h"
#include "lib/internal/workfile.h"

RouterVar gRouterVar{};
int gblRun = 0;
int gblShowDebug = 0;
PSZHASH pgCustomizeOpResult = nullptr;

namespace {

constexpr const char *kProgressPath = tovu::paths::kProgress;
constexpr const char *kOutputPath = tovu::paths::kOutput;
constexpr const char *kWebPagePath = tovu::paths::kWebPage;

// The user interface polls the progress file, possibly as another user, and it holds nothing
// secret: readable by all, as a plain fopen would have made it.
constexpr mode_t kProgressMode = 0644;

FILE *gProgress = nullptr;

void CloseProgress() {
    if (gProgress != nullptr) {
        std::fclose(gProgress);
        gProgress = nullptr;
    }
}

// /tmp is shared: a symlink or a foreign file planted at the name must never be written through.
FILE *OpenProgress() {
    int fd = tovu::OpenWorkFileAppend(kProgressPath, kProgressMode);
    if (fd < 0) { return nullptr; }
    FILE *stream = fdopen(fd, "a+");
    if (stream == nullptr) { close(fd); }
    return stream;
}

}  // namespace

extern "C" void TOVUPFInit(void) noexcept {
    TOVUPFModuleInit();
    // A second set-up without tear-down reopens rather than leaking the first stream.
    CloseProgress();
    gProgress = OpenProgress();
    if (gProgress == nullptr) { PF_ERR("open progress status failed"); }
}

extern "C" int TOVUPFFree(void) noexcept {
    TOVUPFModuleFree();
    CloseProgress();
    unlink(kProgressPath);
    return unlink(kOutputPath) == 0 ? 0 : -1;
}

extern "C" int TOVUPFModuleInit(void) noexcept {
    if (pgCustomizeOpResult != nullptr) { return 0; }
    PSZHASH table = TLIBCSzHashAlloc(1024);
    if (table == nullptr) {
        PF_ERR("failed to TLIBCSzHashAlloc, tovu_error=[%X]", TLIBCErrGet());
        return -1;
    }
    pgCustomizeOpResult = table;
    return 0;
}

extern "C" int TOVUPFModuleFree(void) noexcept {
    unlink(kWebPagePath);
    if (pgCustomizeOpResult != nullptr) {
        TLIBCSzHashFree(pgCustomizeOpResult);
        pgCustomizeOpResult = nullptr;
    }
    return 0;
}

extern "C" void TOVUPFReportProgress(const char *szJobName, int nDone) noexcept {
    if (gProgress == nullptr || szJobName == nullptr || nDone < 1) { return; }
    if (const tovu::JobKind *kind = tovu::FindJobKind(szJobName)) {
        std::fprintf(gProgress, "%s=%d/%d\n", kind->progressWord, nDone, gRouterVar.*kind->total);
    }
    // Flushed at once: the reader is another process.
    std::fflush(gProgress);
}

extern "C" void TOVUPFInitRouterVar(RouterVar *pVar) noexcept {
    if (pVar == nullptr) {
        PF_ERR("BAD parameter");
        return;
    }
    std::memset(pVar, 0, sizeof *pVar);
}
