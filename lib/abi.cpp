// The record layouts are part of the ABI: programs compiled against older headers must keep
// working, so any change of offset or size must fail the build.
#include <cstddef>

#include <tovu/portforward.h>

static_assert(offsetof(RouterVar, nAddPortId) == 0);
static_assert(offsetof(RouterVar, nDelPortId) == 4);
static_assert(offsetof(RouterVar, nAddRangeId) == 8);
static_assert(offsetof(RouterVar, nDelRangeId) == 12);
static_assert(offsetof(RouterVar, nDelay) == 16);
static_assert(offsetof(RouterVar, nReserved) == 20);
static_assert(offsetof(RouterVar, nAddJobNum) == 24);
static_assert(offsetof(RouterVar, blLocalRouter) == 28);
static_assert(offsetof(RouterVar, szSrcIp) == 32);
static_assert(offsetof(RouterVar, szReserved) == 48);
static_assert(offsetof(RouterVar, nAddTotal) == 1072);
static_assert(offsetof(RouterVar, nDelTotal) == 1076);
static_assert(sizeof(RouterVar) == 1080);

static_assert(offsetof(HashNode, szName) == 0);
static_assert(offsetof(HashNode, pHash) == 1024);
static_assert(offsetof(HashNode, pNext) == 1024 + sizeof(void *));
static_assert(sizeof(HashNode) == 1024 + 2 * sizeof(void *));
static_assert(offsetof(ListNode, szName) == 0);
static_assert(offsetof(ListNode, pList) == 1024);
static_assert(offsetof(ListNode, pNext) == 1024 + sizeof(void *));
static_assert(sizeof(ListNode) == 1024 + 2 * sizeof(void *));

// The road's own records grow at their end; what every caller reads first is their size.
static_assert(offsetof(TOVUPFApplyOptions, nSize) == 0);
static_assert(offsetof(TOVUPFApplyReport, nSize) == 0);
static_assert(offsetof(TOVUPFRuleReport, nSize) == 0);
static_assert(offsetof(TOVUPFStep, nSize) == 0);
static_assert(offsetof(TOVUPFMappingList, nSize) == 0);
static_assert(offsetof(TOVUPFMapping, nSize) == 0);
static_assert(offsetof(TOVUPFDetectReport, nSize) == 0);
static_assert(offsetof(TOVUPFError, nSize) == 0);
