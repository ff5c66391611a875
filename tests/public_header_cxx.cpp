// C++ callers include the same header; it must stay clean under strict warnings there too.
#include <tovu/portforward.h>

static_assert(sizeof(RouterVar) == 1080);

int PublicHeaderUseCxx();

int PublicHeaderUseCxx() {
    HashNode *list = TOVUPFHashNodeNew(nullptr, "probe");
    int n = TOVUPFCountNodeNumber(list, nullptr) + gblRun + gblShowDebug + t1[0] + buf[0];
    TOVUPFConfFree(list);
    return n + (pgCustomizeOpResult != nullptr) + gRouterVar.nAddTotal;
}

int PublicHeaderRecordsCxx();

int PublicHeaderRecordsCxx() {
    TOVUPFApplyOptions options = TOVUPF_APPLY_OPTIONS_INIT;
    return static_cast<int>(options.nSize) + TOVUPFErrorLast()->nCode + (TOVUPFMappingListAt(nullptr, 0) == nullptr);
}
