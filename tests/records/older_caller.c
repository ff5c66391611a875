/* A program built against an older header: each growing record has one field less at its end
 * (tests/records/older_header.py). It must keep working with this library: the library reads
 * only as much of its options as their size says, and it reaches entries through the accessors,
 * never by its own sizeof.
 *
 *   older_caller WEB-ROUTER NATPMP-ROUTER SILENT-ROUTER */
#include <stdio.h>
#include <string.h>

#include <tovu/portforward.h>

static int failures;
static int steps;
static int stepUserSeen;

#define CHECK(cond)                                                     \
    do {                                                                \
        if (!(cond)) {                                                  \
            fprintf(stderr, "older caller: %s:%d: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                 \
        }                                                               \
    } while (0)

static void OnStep(const TOVUPFStep *step, void *user) {
    ++steps;
    /* This caller's options end before pStepUser: the library must hand over its default. */
    if (user != NULL) { stepUserSeen = 1; }
    CHECK(step->nSize >= sizeof(TOVUPFStep));
    CHECK(step->szRule != NULL);
}

int main(int argc, char **argv) {
    /* Bytes after the options are not the caller's options: a library reading past nSize would
     * take them for pStepUser. */
    struct {
        TOVUPFApplyOptions options;
        unsigned char beyond[64];
    } holder;
    TOVUPFApplyOptions init = TOVUPF_APPLY_OPTIONS_INIT;
    TOVUPFApplyReport *report = NULL;
    TOVUPFMappingList *list = NULL;
    TOVUPFDetectReport *detect = NULL;
    const TOVUPFRuleReport *rule;
    const TOVUPFMapping *m;
    int rc;
    if (argc != 4) { return 2; }

    memset(&holder, 0xA5, sizeof holder);
    holder.options = init;
    holder.options.szRouter = argv[1];
    holder.options.szSrcIp = "192.168.1.10";
    holder.options.pfnStep = OnStep;
    rc = TOVUPFApplyRouter(&holder.options, &report);
    CHECK(rc == TOVUPF_APPLY_OK);
    CHECK(steps > 0);
    CHECK(!stepUserSeen);
    CHECK(TOVUPFErrorLast()->nCode == TOVUPF_E_NONE);
    CHECK(report != NULL);
    if (report != NULL) {
        CHECK(report->nSize >= sizeof(TOVUPFApplyReport));
        CHECK(strcmp(report->szRouter, argv[1]) == 0);
        CHECK(strcmp(report->szMethod, "web") == 0);
        CHECK(report->szError[0] == '\0');
        CHECK(report->nRules == 2);
        CHECK(report->nApplied == 2);
        rule = TOVUPFApplyReportRule(report, 0);
        CHECK(rule != NULL && rule->nSize >= sizeof(TOVUPFRuleReport));
        CHECK(rule != NULL && strcmp(rule->szRule, "web") == 0 && rule->nStatus == TOVUPF_RULE_APPLIED);
        CHECK(rule != NULL && strcmp(rule->szHostPorts, "8080") == 0 && strcmp(rule->szHost, "192.168.1.20") == 0);
        rule = TOVUPFApplyReportRule(report, 1);
        CHECK(rule != NULL && strcmp(rule->szRule, "torrent") == 0 && rule->nStatus == TOVUPF_RULE_APPLIED);
        CHECK(rule != NULL && strcmp(rule->szHostPorts, "6881-6889") == 0 && strcmp(rule->szProto, "all") == 0);
        CHECK(TOVUPFApplyReportRule(report, 2) == NULL);
    }
    TOVUPFApplyReportFree(report);

    /* This caller's list ends before nMappings: it reads the entries it knows of. */
    CHECK(TOVUPFMappingsGet(argv[2], &list) == 0);
    CHECK(list != NULL);
    if (list != NULL) {
        CHECK(list->nSize >= sizeof(TOVUPFMappingList));
        CHECK(strcmp(list->szRouter, argv[2]) == 0 && strcmp(list->szMethod, "natpmp") == 0);
        m = TOVUPFMappingListAt(list, 0);
        CHECK(m != NULL && m->nSize >= sizeof(TOVUPFMapping));
        CHECK(m != NULL && m->nExternalPort == 18080 && strcmp(m->szHost, "192.168.1.10") == 0 && m->blOurs);
        CHECK(m != NULL && strcmp(m->szRule, "web") == 0 && strcmp(m->szProto, "tcp") == 0);
        m = TOVUPFMappingListAt(list, 1);
        CHECK(m != NULL && m->nExternalPort == 18081 && m->nInternalPort == 8081 && strcmp(m->szProto, "udp") == 0);
        CHECK(TOVUPFMappingListAt(list, 2) == NULL);
    }
    TOVUPFMappingListFree(list);

    CHECK(TOVUPFRouterDetect(argv[3], &detect) == 0);
    CHECK(detect != NULL);
    if (detect != NULL) {
        CHECK(detect->nSize >= sizeof(TOVUPFDetectReport));
        CHECK(strcmp(detect->szRouter, argv[3]) == 0);
        CHECK(!detect->blUpnp && !detect->blNatpmp && !detect->blPcp && !detect->blWeb);
        CHECK(detect->szUpnpName[0] == '\0' && detect->szModels != NULL);
    }
    TOVUPFDetectReportFree(detect);

    /* Without its size the library cannot tell which fields are there: refused. */
    holder.options.nSize = 0;
    CHECK(TOVUPFApplyRouter(&holder.options, &report) == TOVUPF_APPLY_FAILED);
    CHECK(report == NULL);
    CHECK(TOVUPFErrorLast()->nCode == TOVUPF_E_INVALID);

    if (failures == 0) { printf("older caller: ok\n"); }
    return failures == 0 ? 0 : 1;
}
