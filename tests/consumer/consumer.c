/* A caller built against the installed tree. */
#include <stdio.h>
#include <tovu/portforward.h>

/* The installed header carries the version a caller adapts to. */
#if !defined(TOVUPF_VERSION_MAJOR) || TOVUPF_VERSION < 20000
#error "installed header lacks the version macros"
#endif

int main(void) {
    int type = TOVUPFRulePortTypeGet("80,100-199");
    printf("port type 0x%x, valid 443: %d\n", type, TOVUPFIsValidPortNo(443));
    return type == 0x111 ? 0 : 1;
}
