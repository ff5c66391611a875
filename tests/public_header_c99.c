/* Callers may be plain C99 built with strict warnings: the public header must compile alone. */
#include <tovu/portforward.h>

/* C99 has no static_assert; a negative array size fails the build instead. */
typedef char RouterVarSizeCheck[sizeof(RouterVar) == 1080 ? 1 : -1];
/* The version macros are what the build says; the build passes its own number in. */
typedef char VersionCheck[TOVUPF_VERSION_MAJOR * 10000 + TOVUPF_VERSION_MINOR * 100 + TOVUPF_VERSION_PATCH
                          == TOVUPF_VERSION && TOVUPF_VERSION_MAJOR == TOVU_EXPECT_VERSION_MAJOR ? 1 : -1];
typedef char HashNodeNameCheck[sizeof(((HashNode *)0)->szName) == 1024 ? 1 : -1];

int PublicHeaderUse(void);

int PublicHeaderUse(void) {
    HashNode *list = TOVUPFHashNodeNew(NULL, "probe");
    int n = TOVUPFCountNodeNumber(list, NULL) + gblRun + gblShowDebug + (int)t1[0] + (int)buf[0];
    TOVUPFConfFree(list);
    return n + (pgCustomizeOpResult != NULL) + gRouterVar.nAddTotal;
}

int PublicHeaderRecords(void);

/* The caller-filled record's initialiser stays clean under strict C99 warnings. */
int PublicHeaderRecords(void) {
    TOVUPFApplyOptions options = TOVUPF_APPLY_OPTIONS_INIT;
    const TOVUPFError *last = TOVUPFErrorLast();
    return (int)options.nSize + last->nCode + (TOVUPFApplyReportRule(NULL, 0) == NULL);
}
