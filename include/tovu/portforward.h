/*
 * tovu-portforward: port forwarding on the home router in front of the appliance, driven through
 * the router's own web pages with /usr/bin/curl, or by UPnP IGD, NAT-PMP or PCP.
 *
 * Conventions: status results are 0 (or a count) on success and -1 on failure; pointer results
 * are NULL on failure. Every list a function hands out belongs to the caller and is freed with
 * the matching free function; strings read out of a list belong to the list. Failures go to the
 * system log at error priority. Nothing here is thread-safe: callers run one application of
 * rules at a time.
 */
#ifndef TOVU_PORTFORWARD_H
#define TOVU_PORTFORWARD_H

#include <stdio.h>
#include <tovu/core.h>
#include <tovu/portforward_version.h>

#if defined(TOVU_BUILDING_LIBRARY)
#define TOVUPF_API __attribute__((visibility("default")))
#else
#define TOVUPF_API
#endif

/* No exception leaves the library: C++ callers may rely on it. */
#if defined(__cplusplus)
#define TOVUPF_NOEXCEPT noexcept
#else
#define TOVUPF_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------- shared run state */

/* Run state of one application of rules; the layout is part of the ABI. */
typedef struct RouterVar {
    int nAddPortId;        /* rule-id offset of the next "PF add port" job */
    int nDelPortId;        /* ... "PF delete port" */
    int nAddRangeId;       /* ... "PF add range" */
    int nDelRangeId;       /* ... "PF delete range" */
    int nDelay;            /* seconds to wait before each request; <= 0 for none */
    int nReserved;         /* the caller's */
    int nAddJobNum;        /* value of ${pf_add_job_num} */
    int blLocalRouter;     /* 1 when the local router's description was loaded */
    char szSrcIp[16];      /* the appliance's own dotted address */
    char szReserved[1024]; /* the caller's */
    int nAddTotal;         /* denominator of "add=" progress lines */
    int nDelTotal;         /* denominator of "del=" progress lines */
} RouterVar;

TOVUPF_API extern RouterVar gRouterVar;
/* In debug mode with a local router: non-zero lets every request through, 0 only login/logout. */
TOVUPF_API extern int gblRun;
/* Non-zero prints each request of a local router (password masked) on standard output. */
TOVUPF_API extern int gblShowDebug;
/* Module results: custom-operation token to result text; present between TOVUPFInit and TOVUPFFree. */
TOVUPF_API extern PSZHASH pgCustomizeOpResult;

/* Sets up the module result table and opens /tmp/pfProgress. Call first. */
TOVUPF_API void TOVUPFInit(void) TOVUPF_NOEXCEPT;
/* Releases the module result table, closes and removes /tmp/pfProgress and /tmp/pfOutput.
 * Returns 0 when /tmp/pfOutput was removed, else -1. */
TOVUPF_API int TOVUPFFree(void) TOVUPF_NOEXCEPT;
/* Creates the module result table when there is none. 0 or -1. */
TOVUPF_API int TOVUPFModuleInit(void) TOVUPF_NOEXCEPT;
/* Removes /tmp/pfWebPageGet and releases the module result table. Returns 0. */
TOVUPF_API int TOVUPFModuleFree(void) TOVUPF_NOEXCEPT;
/* Appends "add=done/total" or "del=done/total" to the progress file for the four PF job names. */
TOVUPF_API void TOVUPFReportProgress(const char *szJobName, int nDone) TOVUPF_NOEXCEPT;
/* Zeroes every field of the record. */
TOVUPF_API void TOVUPFInitRouterVar(RouterVar *pVar) TOVUPF_NOEXCEPT;

/* ---------------------------------------------------------------- section lists and files */

/* Section node with a key/value table. Lists are chains through pNext; free with TOVUPFConfFree. */
typedef struct HashNode {
    char szName[1024];
    PSZHASH pHash;
    struct HashNode *pNext;
} HashNode;

/* Section node with the section's lines. Free chains with TOVURouterScriptFree. */
typedef struct ListNode {
    char szName[1024];
    PSZLIST pList;
    struct ListNode *pNext;
} ListNode;

/* New node: named szName with a copy of pSrc's table (or an empty table), or a copy of pSrc. */
TOVUPF_API HashNode *TOVUPFHashNodeNew(const HashNode *pSrc, const char *szName) TOVUPF_NOEXCEPT;
/* Stores a deep copy of pTable in *ppDst, overwriting (not freeing) what it held; on failure
 * *ppDst is left as it was. */
TOVUPF_API void TOVUPFCopyHash(const SzHash *pTable, PSZHASH *ppDst) TOVUPF_NOEXCEPT;
/* New line node without lines. */
TOVUPF_API ListNode *TOVUPFListNodeNew(const char *szName) TOVUPF_NOEXCEPT;
/* Links pNode (and any chain behind it) at the end of the list *ppHead, which may be NULL for
 * an empty list and then points at pNode. 0, or -1 with the list unchanged. */
TOVUPF_API int TOVUPFHashNodeAppend(HashNode **ppHead, HashNode *pNode) TOVUPF_NOEXCEPT;
/* Counts all nodes (NULL name) or the nodes of that name and the empty-named nodes after them. */
TOVUPF_API int TOVUPFCountNodeNumber(const HashNode *pHead, const char *szName) TOVUPF_NOEXCEPT;
/* Value of szKey in the first node of szSection (any node when NULL) that has it; owned by the list. */
TOVUPF_API const char *TOVUPFConfGetValueByKey(const HashNode *pHead, const char *szSection, const char *szKey) TOVUPF_NOEXCEPT;
/* Frees a HashNode chain and its tables. */
TOVUPF_API void TOVUPFConfFree(HashNode *pHead) TOVUPF_NOEXCEPT;
/* Frees a ListNode chain and its line lists. */
TOVUPF_API void TOVURouterScriptFree(ListNode *pHead) TOVUPF_NOEXCEPT;
/* "/etc/portforward/rule.conf". */
TOVUPF_API const char *TOVUPFRuleConfPathGet(void) TOVUPF_NOEXCEPT;

/* Stream readers; each rewinds the stream first. */
/* Pushes every section name onto the existing list *ppList (not NULL on entry); returns its
 * element count, or -1 (names pushed before a failure stay). */
TOVUPF_API int TOVUPFFileEnumSectionByFd(FILE *pStream, PSZLIST *ppList) TOVUPF_NOEXCEPT;
/* Sets the key/value lines of the first section szName into the existing table *ppHash (not
 * NULL on entry); returns its key count, or -1 (keys set before a failure stay). */
TOVUPF_API int TOVUPFFileGetSectionByFd(FILE *pStream, const char *szName, PSZHASH *ppHash) TOVUPF_NOEXCEPT;
/* Pushes the lines of the first section szName onto the existing list *ppList (not NULL on
 * entry); returns its element count, or -1 (lines pushed before a failure stay). */
TOVUPF_API int TOVUPFFileGetSectionByFdWithList(FILE *pStream, const char *szName, PSZLIST *ppList) TOVUPF_NOEXCEPT;

/* Reads a section file into a new HashNode list stored in *ppOut (caller frees with
 * TOVUPFConfFree); "pass" values are handed out deciphered. Returns the number of sections kept,
 * or -1. What *ppOut held on entry is overwritten, not freed; on failure it is left as it was. */
TOVUPF_API int TOVUPFConfGet(HashNode **ppOut, const char *szPath, int blByStream, int blDeciphered, const char *szOnly) TOVUPF_NOEXCEPT;
/* Replaces the file at szPath with the list, through a temporary file and a rename. 0 or -1. */
TOVUPF_API int TOVUPFConfSet(const HashNode *pHead, const char *szPath) TOVUPF_NOEXCEPT;

/* ---------------------------------------------------------------- file cipher */

/* Rotor tables, filled by TOVUICryptInit. */
TOVUPF_API extern unsigned char t1[256];
TOVUPF_API extern unsigned char t2[256];
TOVUPF_API extern unsigned char t3[256];
TOVUPF_API extern unsigned char deck[256];
TOVUPF_API extern unsigned char buf[13];

/* Returns a stream on the (de)ciphered content of szPath, positioned at its end; the caller
 * rewinds it and closes it with fclose. NULL on failure. */
TOVUPF_API FILE *TOVUPFFileCrypt(const char *szPath) TOVUPF_NOEXCEPT;

/* ---------------------------------------------------------------- text utilities */

/* 0 for n < 1, else n rounded down to a multiple of 4, plus 4. */
TOVUPF_API int TOVUPFCountAlignmentSize(int n) TOVUPF_NOEXCEPT;
/* Appends szText to the heap buffer *ppBuf of capacity nCapacity (NULL and 0 for a new buffer);
 * returns the new capacity, which the caller passes back next time: 512 at first, then grown by
 * steps of 512 and aligned as TOVUPFCountAlignmentSize does. 0 when out of memory, -1 on a bad
 * argument; on either, *ppBuf is unchanged. The owner frees *ppBuf with free(). */
TOVUPF_API int TOVUPFAppendString(char **ppBuf, int nCapacity, const char *szText) TOVUPF_NOEXCEPT;
/* Appends szParam to the heap buffer *ppBuf, preceded by "&" when nPosition > 0. Its results,
 * and the state of *ppBuf on entry and on failure, are those of TOVUPFAppendString. */
TOVUPF_API int TOVUPFCGIAppendParam(int nPosition, char **ppBuf, int nCapacity, const char *szParam) TOVUPF_NOEXCEPT;
/* Appends szSource, with every szPattern replaced, to the string in szDest (nSize bytes; clear
 * it for a fresh result). 0, or -1 on a bad argument or when the result does not fit, in which
 * case szDest keeps what did fit. */
TOVUPF_API int TOVUPFReplaceString(const char *szSource, char *szDest, int nSize, const char *szPattern, const char *szReplace) TOVUPF_NOEXCEPT;
/* Number of ports a port list names. */
TOVUPF_API int TOVUPFCountPortNum(const char *szPorts) TOVUPF_NOEXCEPT;
/* Splits a request line at its last "?" into szAddress and szQuery, each cut to its size. 0, or
 * -1 on a bad argument with both buffers untouched. szQuery is written only when text follows the
 * "?"; otherwise it keeps what it held. */
TOVUPF_API int TOVUPFCGISplitUrlAndParam(const char *szLine, char *szAddress, int nAddressSize, char *szQuery, int nQuerySize) TOVUPF_NOEXCEPT;
/* Parses name(p1, p2, ...) into consecutive 1024-byte slots (nMax of them); returns the number
 * stored, or -1. Slots past the last parameter are not written. */
TOVUPF_API int TOVUPFGetFunctionParam(const char *szText, char (*pszSlots)[1024], int nMax) TOVUPF_NOEXCEPT;

/* ---------------------------------------------------------------- rules and gateway settings */

#define PF_PORT_SINGLE    0x1
#define PF_PORT_MULTI     0x2
#define PF_RANGE_SINGLE   0x10
#define PF_RANGE_MULTI    0x20
#define PF_PORT_RANGE_MIX 0x100

/* Rule record built by callers; the library only frees it (TOVUPFRuleConfFree). */
typedef struct PFRuleConf {
    char *szName;
    char *szSrcPort;
    char *szRouterPort;
    int blEnabled;
    int nProtocol;
    struct PFRuleConf *pNext;
} PFRuleConf;

/* Rules: /etc/portforward/rule.conf holds one section per rule. The section's name is the rule's id:
 * keep it when the rule changes, since the router's entries and mappings made for the rule are
 * marked with it; ids are compared without regard to case, and one id names one section (the
 * readers take the first section of a name for every section of that name). Each section is a
 * HashNode whose table holds these keys (a caller writes them with TLIBCSzHashSetValue and
 * TOVUPFRuleBuild; values are text and never hold a line break):
 *   "enabled"        "1" when the rule is in force; any other value leaves it out
 *   "s_port"         ports on the LAN host's side: single ports and ranges "low-high", separated
 *                    by "," (80,443,6881-6889); 1 to 65535
 *   "r_port"         the router's outside ports, paired entry by entry with "s_port" (a range
 *                    with a range of the same length)
 *   "protocol name"  "tcp", "udp", or "all" for both
 *   "s_ip"           the LAN host that receives the traffic, dotted IPv4; absent: this appliance
 *   "s_ip6"          also open the "s_port" ports on this IPv6 address of the appliance (a
 *                    pinhole, by UPnP IGD or PCP; no port translation), or "auto": the
 *                    appliance's stable global address at each apply
 *   "ipv4"           "0": the rule is for IPv6 alone (with "s_ip6"); absent or else: IPv4 too
 *   "r_ip"           the router the rule belongs to, as its section in router.conf is named;
 *                    absent: whichever router is the default gateway
 *   "name"           a name for people (pfctl rules add --name); the library carries it along
 * Further keys are carried along unchanged. Two enabled rules of one router asking for the same
 * outside port and protocol are refused by the apply, the later one. */

/* Gateway settings of /etc/portforward/router.conf, one section per router address, or NULL. */
TOVUPF_API HashNode *TOVUPFGwRouterConfGet(void) TOVUPF_NOEXCEPT;
/* Writes the list as the whole of /etc/portforward/router.conf ("pass" already in stored form). */
TOVUPF_API int TOVUGwRouterConfSet(const HashNode *pList) TOVUPF_NOEXCEPT;
/* All rules of /etc/portforward/rule.conf, as a new list (free with TOVUPFConfFree), or NULL. */
TOVUPF_API HashNode *TOVUPFRuleGet(void) TOVUPF_NOEXCEPT;
/* All rules of /etc/portforward/testrule.conf, as a new list (free with TOVUPFConfFree), or NULL. */
TOVUPF_API HashNode *TOVUPFTestRuleGet(void) TOVUPF_NOEXCEPT;
/* All rules of the rule file szPath, as a new list (free with TOVUPFConfFree), or NULL. */
TOVUPF_API HashNode *TOVUPFRuleGetByPath(const char *szPath) TOVUPF_NOEXCEPT;
/* Rules of rule.conf with the ids of the comma-separated szIds (the caller's text, split in place;
 * NULL for all), as a new list (free with TOVUPFConfFree), or NULL. */
TOVUPF_API HashNode *TOVUPFRuleGetByIdList(char *szIds) TOVUPF_NOEXCEPT;
/* Rules of testrule.conf with the ids of the comma-separated szIds (the caller's text, split in
 * place; NULL for all), as a new list (free with TOVUPFConfFree), or NULL. */
TOVUPF_API HashNode *TOVUPFTestRuleGetByIdList(char *szIds) TOVUPF_NOEXCEPT;
/* Copies of the rules that belong to the router szRouterIp (no "r_ip": the default gateway's). */
TOVUPF_API HashNode *TOVUPFRuleGetByIp(const HashNode *pRules, const char *szRouterIp) TOVUPF_NOEXCEPT;
/* Writes the list as the whole of /etc/portforward/rule.conf (an empty list leaves an empty
 * file); on failure the old file stands. 0 or -1. */
TOVUPF_API int TOVUPFRuleBuild(const HashNode *pList) TOVUPF_NOEXCEPT;
/* Writes the list as the whole of /etc/portforward/testrule.conf (an empty list leaves an empty
 * file); on failure the old file stands. 0 or -1. */
TOVUPF_API int TOVUPFTestRuleBuild(const HashNode *pList) TOVUPF_NOEXCEPT;
/* Writes the list as the whole of the rule file szPath, creating its directory when missing; on
 * failure the old file stands. 0 or -1. */
TOVUPF_API int TOVUPFRuleBuildByPath(const HashNode *pList, const char *szPath) TOVUPF_NOEXCEPT;
/* PF_* bits of a port list, 0 for no entry, -1 for NULL. */
TOVUPF_API int TOVUPFRulePortTypeGet(const char *szPorts) TOVUPF_NOEXCEPT;
/* 1 for 1..65535, else 0. */
TOVUPF_API int TOVUPFIsValidPortNo(int nPort) TOVUPF_NOEXCEPT;
/* 1 for "udp", "tcp", "all" in any case, else 0. */
TOVUPF_API int TOVUPFIsValidProto(const char *szProto) TOVUPF_NOEXCEPT;
/* Router entries (blPerEntry non-zero) or ports taken by the enabled rules of the list. */
TOVUPF_API int TLIBPFCountRuleConf(const HashNode *pRules, int blPerEntry) TOVUPF_NOEXCEPT;
/* Router entries (blPerEntry non-zero) or ports taken by the enabled rules of the rule file
 * szPath; 0 when nothing could be read. */
TOVUPF_API int TOVUPFCountRuleByPath(int blPerEntry, const char *szPath) TOVUPF_NOEXCEPT;
/* Router entries (blPerEntry non-zero) or ports taken by the enabled rules of
 * /etc/portforward/rule.conf; 0 when nothing could be read. */
TOVUPF_API int TOVUPFCountRuleConf(int blPerEntry) TOVUPF_NOEXCEPT;
/* Frees a chain of caller-built rule records. */
TOVUPF_API void TOVUPFRuleConfFree(PFRuleConf *pRecords) TOVUPF_NOEXCEPT;

/* ---------------------------------------------------------------- router database */

/* Loads the description (*ppDesc, free with TOVUPFConfFree) and operation script (*ppScript,
 * free with TOVURouterScriptFree) for a gateway settings section. Both must be NULL on entry:
 * on failure whatever they hold is freed and they are set to NULL. 0 or -1. */
TOVUPF_API int TOVUPFRouterDBLoadDescAndOpsByIp(const HashNode *pGateway, HashNode **ppDesc, ListNode **ppScript) TOVUPF_NOEXCEPT;
/* Loads an operation-script file into a new chain in *ppScript (free with TOVURouterScriptFree),
 * overwriting (not freeing) what it held; on failure it is left as it was. 0 or -1. */
TOVUPF_API int RouterDBLoad(const char *szPath, ListNode **ppScript, int blCipher) TOVUPF_NOEXCEPT;
/* First script section of that name (any case), or NULL; owned by the script. */
TOVUPF_API ListNode *RouterDBOpsGetSection(ListNode *pScript, const char *szName) TOVUPF_NOEXCEPT;
/* Download base of the router database; static storage valid until the next call. */
TOVUPF_API const char *GetRouterDBPath(void) TOVUPF_NOEXCEPT;

/* Description section of a job ("PF port page", "PF range page", "global"), a constant, or NULL. */
TOVUPF_API const char *TOVUPFGetDescPageByUrl(const char *szJob) TOVUPF_NOEXCEPT;
/* 1 when the job's requests are sent as POST, else 0. */
TOVUPF_API int TOVUPFblUsePost(const char *szJob, const HashNode *pDesc) TOVUPF_NOEXCEPT;
/* 0 when the page takes all rules in one request ("add type" all), else 1. */
TOVUPF_API int TOVUPFIsAddPerRule(const HashNode *pDesc, const char *szPage) TOVUPF_NOEXCEPT;
/* PF_* bits of what the page accepts. */
TOVUPF_API unsigned int TOVUPFRouterPortTypeGet(const HashNode *pDesc, const char *szPage) TOVUPF_NOEXCEPT;
/* The account to log in with (custom or the description's default) in *pszUser and *pszPass,
 * either of which may come back NULL; the strings belong to the gateway section or the
 * description and must not be freed. 0, or -1 on a bad argument with both untouched. */
TOVUPF_API int TOVUPFRouterUserPassGet(const HashNode *pGateway, const HashNode *pDesc, const char **pszUser, const char **pszPass) TOVUPF_NOEXCEPT;

/* Installed database version, or -1. */
TOVUPF_API int TOVUPFRouterDBVersionGet(void) TOVUPF_NOEXCEPT;
/* Updates the database from the download server: the signed archive routerdb2.tgz (with the
 * version inside it) is checked, unpacked into a private staging folder, every model in it is
 * loaded, and then it replaces the live database in one step; on any failure the live database
 * and its version stay as they were. Holds the lock below for the whole update. Returns the new
 * version, 0 when the server offers nothing newer, -1 on failure (or, when the final swap fails,
 * its non-zero error number). Same as TOVUPFRouterDBUpdateEx(0). */
TOVUPF_API int TOVUPFRouterDBUpdate(void) TOVUPF_NOEXCEPT;
/* TOVUPFRouterDBUpdate with flags: TOVUPF_DBUPDATE_ALLOW_DOWNGRADE also installs a version that
 * is not above the installed one (the administrator's explicit choice). Unknown flags: -1. */
#define TOVUPF_DBUPDATE_ALLOW_DOWNGRADE 0x1u
TOVUPF_API int TOVUPFRouterDBUpdateEx(unsigned int nFlags) TOVUPF_NOEXCEPT;
/* Installs model folders by hand: szDir holds BRAND/MODEL/VERSION folders of files in the
 * database's (enciphered) form, and maybe a BRAND/MODEL/generic. A new release is made from the
 * live one with these folders replacing their namesakes (a model without a generic gets its
 * first version as default; no version installed becomes version 0), every model in it is
 * loaded, and it replaces the live database in one step, under the lock below. On any failure,
 * or a kill, the live database and its version stay as they were. nFlags must be 0. 0, or -1
 * with the reason in the system log. */
TOVUPF_API int TOVUPFRouterDBInstallModels(const char *szDir, unsigned int nFlags) TOVUPF_NOEXCEPT;
/* Sorted catalogue "brand: model" / "brand: model(version)" in a new list in *ppList (free with
 * TLIBCSzListFree), overwriting (not freeing) what it held; returns the count, 0 for nothing,
 * -1 on failure with *ppList left as it was. */
TOVUPF_API int RouterDBList(PSZLIST *ppList) TOVUPF_NOEXCEPT;

/* ---------------------------------------------------------------- job planner */

/* Appends the jobs of one rule to the job list *ppJobs (NULL for an empty one; free with
 * TOVUPFConfFree). 0, or -1: jobs appended before the failure stay in the list. */
TOVUPF_API int TOVUPFRuleToJobList(const HashNode *pDesc, const HashNode *pRule, HashNode **ppJobs) TOVUPF_NOEXCEPT;
/* Number of jobs (of szJobName, or all) that the enabled rules of the router become. */
TOVUPF_API unsigned int TOVUPFCountJobNumber(const HashNode *pRules, const char *szRouterIp, const char *szJobName) TOVUPF_NOEXCEPT;
/* Runs one named job, or plans and runs the delete jobs. 0 or -1. */
TOVUPF_API int TOVUPFRunSpecificJob(const HashNode *pTemplate, const HashNode *pGateway, const HashNode *pDesc, const char *szJobName) TOVUPF_NOEXCEPT;
/* Advances the rule-id counter of the job's kind. */
TOVUPF_API void TOVVUPFAddRuleId(const char *szJobName) TOVUPF_NOEXCEPT;
/* Writes the job's current rule id into szBuffer (nSize bytes, cut to fit); 0 with szBuffer
 * untouched for a job without rule ids or a page without "rule id start", -1 on a bad argument. */
TOVUPF_API int TOVUPFGetCurrentRuleId(const char *szJobName, const HashNode *pDesc, char *szBuffer, int nSize) TOVUPF_NOEXCEPT;

/* ---------------------------------------------------------------- script engine */

/* Expands the counters of a script section's lines: *ppScript is replaced by the expanded list
 * (the old one freed), or left as it was when nothing is expanded or expansion fails. */
TOVUPF_API void TOVUPFExpandScript(PSZLIST *ppScript, const HashNode *pJob, int nIndex, const HashNode *pDesc) TOVUPF_NOEXCEPT;
/* Gives copies of jobs that do not exist their defaults, rebuilding lines of *ppScript in place;
 * a failure leaves that line and the ones after it as they were. */
TOVUPF_API void TOVUPFRemoveReduant(PSZLIST *ppScript, const HashNode *pJob, int nIndex, const HashNode *pGateway, const HashNode *pDesc) TOVUPF_NOEXCEPT;
/* Fills the variables of szLine for a job; a non-empty result is a new heap string in
 * *pszResult that the caller frees with free(), overwriting (not freeing) what it held. With an
 * empty result, or out of memory, *pszResult is untouched and 0 is returned. 0 or -1. */
TOVUPF_API int TOVUPFCGIReplaceVarByUrl(const char *szLine, char **pszResult, const HashNode *pJob, int nIndex, const HashNode *pGateway, const HashNode *pDesc) TOVUPF_NOEXCEPT;
/* Writes szLine into szBuffer (nSize bytes, cleared first) with the references starting with
 * szPrefix replaced by their module results. 0 or -1; szBuffer stays empty when there is nothing
 * to replace (use szLine as it is) and after -1. */
TOVUPF_API int CGIReplaceVarOneByCustomOp(const char *szLine, char *szBuffer, int nSize, const char *szPrefix) TOVUPF_NOEXCEPT;
/* Carries a job list out against the router. 0 or -1; the caller keeps the list. */
TOVUPF_API int TOVUPFCGIRunJobList(HashNode *pJobs, const HashNode *pGateway, int nFirstIndex) TOVUPF_NOEXCEPT;

/* ---------------------------------------------------------------- request runner */

/* Argument vector of one program run; free with TOVUPFFreeParamContainer. */
typedef struct ParamContainer {
    PSZLIST pParams;
} ParamContainer;

/* New empty container, or NULL; free with TOVUPFFreeParamContainer. */
TOVUPF_API ParamContainer *TOVUPFCreateParamContainer(void) TOVUPF_NOEXCEPT;
/* Appends a copy of a non-empty argument. 0 or -1. */
TOVUPF_API int TOVUPFPushParam(ParamContainer *pContainer, const char *szParam) TOVUPF_NOEXCEPT;
/* Frees the container and its arguments; NULL is ignored. */
TOVUPF_API void TOVUPFFreeParamContainer(ParamContainer *pContainer) TOVUPF_NOEXCEPT;
/* Starts the container's program; its output stream is closed with TLIBCPclose. */
TOVUPF_API FILE *TOVUPFPopenParamContainer(ParamContainer *pContainer) TOVUPF_NOEXCEPT;
/* Runs the container and copies its output into szPath (none when NULL). 0 or -1. */
TOVUPF_API int TOVUPFCurlRunParamContainer(ParamContainer *pContainer, const char *szPath) TOVUPF_NOEXCEPT;
/* Builds the curl command for one request line into a new container in *ppContainer (free with
 * TOVUPFFreeParamContainer), overwriting (not freeing) what it held; on failure it is left as
 * it was. 0 or -1. */
TOVUPF_API int TOVUPFCGIUrlToCurlCmd(const char *szLine, ParamContainer **ppContainer, const HashNode *pGateway, const HashNode *pDesc, const char *szJob) TOVUPF_NOEXCEPT;

/* ---------------------------------------------------------------- module runtime */

/* Runs the module call bound to the script line szOp and stores its result under szOp. 0 or -1. */
TOVUPF_API int TOVUPFModuleRun(const char *szOp, const HashNode *pRouter, const HashNode *pDesc, const char *szPage, const char *szJobName, const HashNode *pJob, int nIndex) TOVUPF_NOEXCEPT;
/* MD5 of szText as 32 lower-case hex digits in szOut (nSize bytes). 0 or -1. */
TOVUPF_API int Str2Md5Hex(const char *szText, char *szOut, int nSize) TOVUPF_NOEXCEPT;
/* MD5 of szText as 24 Base64 characters in szOut (nSize bytes). 0 or -1. */
TOVUPF_API int Str2Md5Base64(const char *szText, char *szOut, int nSize) TOVUPF_NOEXCEPT;
/* tovu_if_greater_than(a, b, n): lines to skip (n unless a > b), or -1. */
TOVUPF_API int TOVUPFModuleFlowIfGreaterThan(const char *szLine) TOVUPF_NOEXCEPT;
/* tovu_sleep(seconds). 0 or -1. */
TOVUPF_API int TOVUPFModuleFlowSleep(const char *szLine) TOVUPF_NOEXCEPT;
/* Fetches the request line into /tmp/pfWebPageGet. 0 or -1. */
TOVUPF_API int TOVUPFModuleWebPageGet(const char *szParams, const HashNode *pRouter, const HashNode *pDesc, const char *szJobName) TOVUPF_NOEXCEPT;
/* Value of the first input tag named szName in an HTML file: 1 found, 0 none, -1 failure. */
TOVUPF_API int WebpageInputGet(const char *szPath, const char *szName, char *szOut, int nSize) TOVUPF_NOEXCEPT;

/* ---------------------------------------------------------------- records that grow
 *
 * The road's records below grow only at their end, and a compiled caller keeps working with a
 * newer library:
 * - A record the caller fills (TOVUPFApplyOptions) starts with nSize, which the caller sets with
 *   its _INIT macro to the size the caller was compiled with; the library reads a field only when
 *   nSize covers it, and takes its default otherwise. nSize 0 is refused.
 * - A record the library makes (reports, lists, entries, steps, errors) starts with nSize, its
 *   size as the library made it: a field lies beyond nSize only in an older library. Entries of a
 *   report or list are reached through their accessor, never by indexing with the caller's
 *   sizeof. Its strings belong to the record, are never NULL ("" when empty) and stay valid until
 *   the record is freed.
 */

/* ---------------------------------------------------------------- errors */

/* What went wrong, as a code: the last error of a call (TOVUPFErrorLast), the cause of each rule
 * entry beside its status, the error of a report. */
#define TOVUPF_E_NONE               0  /* nothing went wrong */
#define TOVUPF_E_FAILED             1  /* a failure none of the codes below names */
#define TOVUPF_E_TIMEOUT            2  /* a deadline passed: a request, an exchange, a whole run */
#define TOVUPF_E_UNREACHABLE        3  /* the router did not answer, or the connection was refused */
#define TOVUPF_E_REFUSED            4  /* the router answered and refused */
#define TOVUPF_E_TOO_LARGE          5  /* an answer beyond its size limit; a rule beyond a page or a cap */
#define TOVUPF_E_INVALID            6  /* a value that cannot be used: an argument, a setting, a rule */
#define TOVUPF_E_BUSY               7  /* another apply, update or settings change holds the lock */
#define TOVUPF_E_NOT_FOUND          8  /* no such router, settings, model or record */
#define TOVUPF_E_BAD_ANSWER         9  /* the router answered something that is not what was asked */
#define TOVUPF_E_LOGIN             10  /* the router refused the login */
#define TOVUPF_E_NO_PUBLIC_ADDRESS 11  /* the router has no public address: a mapping on it reaches nobody */
#define TOVUPF_E_IO                12  /* a file of the library could not be read or written */
#define TOVUPF_E_NO_MEMORY         13  /* out of memory */
#define TOVUPF_E_CONFLICT          14  /* another rule, host or mapping holds the same outside port */
#define TOVUPF_E_UNSUPPORTED       15  /* the way the router is reached cannot do it */
#define TOVUPF_E_NOT_CONFIRMED     16  /* sent, but nothing the router shows confirms it */
#define TOVUPF_E_STOPPED           17  /* not attempted: the run stopped before it (the report's error says why) */

typedef struct TOVUPFError {
    unsigned int nSize;       /* bytes of this record as the library made it */
    int nCode;                /* TOVUPF_E_*; TOVUPF_E_NONE when the last call succeeded */
    const char *szMessage;    /* what went wrong, in words; "" with TOVUPF_E_NONE; password never in it */
} TOVUPFError;

/* The calling thread's last error of the road's and the protocols' calls (TOVUPFApplyRouter,
 * TOVUPFMappingsGet, TOVUPFMappingsRemove, TOVUPFMappingsRenew, TOVUPFRouterDetect): each of them
 * sets it when it ends, to TOVUPF_E_NONE on success. Never NULL; valid until the next of those
 * calls on this thread. */
TOVUPF_API const TOVUPFError *TOVUPFErrorLast(void) TOVUPF_NOEXCEPT;
/* A TOVUPF_E_* code in words ("timed out", "refused", ...); "unknown error" for any other value. */
TOVUPF_API const char *TOVUPFErrorText(int nCode) TOVUPF_NOEXCEPT;

/* ---------------------------------------------------------------- applying a router's rules */

/* What the router holds of one enabled rule after TOVUPFApplyRouter. */
#define TOVUPF_RULE_APPLIED        0 /* sent, and confirmed by a judged answer or the router's own table */
#define TOVUPF_RULE_NOT_CONFIRMED  1 /* sent; nothing the router shows can confirm it */
#define TOVUPF_RULE_REFUSED        2 /* sent and refused by the router; szReason holds its reason */
#define TOVUPF_RULE_INVALID        3 /* never sent: a value the rule holds or the router cannot take */
#define TOVUPF_RULE_NO_FAMILY    (-1) /* nStatus6: the rule has no IPv6 side */
#define TOVUPF_RULE_NOT_SENT       4 /* never sent: the run stopped before it (szReason: why) */

/* Kinds of the router's outside address (nOutsideKind). Only a public one can be reached from the
 * internet; the others mean another NAT (usually the provider's) stands in front of the router. */
#define TOVUPF_OUTSIDE_UNKNOWN    0 /* not learned: the router was not reached, or its way in does not say */
#define TOVUPF_OUTSIDE_PUBLIC     1
#define TOVUPF_OUTSIDE_PRIVATE    2 /* 10/8, 172.16/12, 192.168/16 (and other reserved ranges) */
#define TOVUPF_OUTSIDE_SHARED     3 /* the providers' shared space 100.64/10: carrier-grade NAT */
#define TOVUPF_OUTSIDE_LINK_LOCAL 4 /* 169.254/16: no address from the provider */
#define TOVUPF_OUTSIDE_NONE       5 /* the router says it has none */

/* Results of TOVUPFApplyRouter and nResult of a report. */
#define TOVUPF_APPLY_OK             0  /* every enabled rule of the router is applied and confirmed */
#define TOVUPF_APPLY_UNCONFIRMED    1  /* nothing failed, but some rules are sent and not confirmed */
#define TOVUPF_APPLY_FAILED        (-1) /* a rule was refused or invalid, or the run stopped */
/* The router answered, but its own outside address is not public (private, the providers' shared
 * space, link-local or none): whatever its table holds, nothing outside can reach the appliance
 * through it. szError says the address, what it means and what can help. */
#define TOVUPF_APPLY_NO_PUBLIC_ADDRESS 2

/* What a run did about one rule on the router's table (nChange of TOVUPFRuleReport). */
#define TOVUPF_CHANGE_NONE       0  /* nothing was sent for it: invalid, not sent, a dry run, a protocol way */
#define TOVUPF_CHANGE_RESENT     1  /* sent again after the router's old entries were cleared (the whole sequence) */
#define TOVUPF_CHANGE_UNCHANGED  2  /* the router's table already held it: nothing was sent for it */
#define TOVUPF_CHANGE_ADDED      3  /* the table did not hold it (or not all of it): the missing entries were added */

/* One enabled rule of the report: TOVUPFApplyReportRule(report, i). */
typedef struct TOVUPFRuleReport {
    unsigned int nSize;         /* bytes of this entry as the library made it */
    const char *szRule;         /* the rule's section name (id) in rule.conf */
    int nStatus;                /* TOVUPF_RULE_* */
    int nCause;                 /* TOVUPF_E_* beside the status: why it is not applied; TOVUPF_E_NONE when applied */
    const char *szReason;       /* why, in words, for every status but TOVUPF_RULE_APPLIED; password never shown */
    const char *szProto;        /* "tcp", "udp" or "all"; "" when the rule's protocol could not be read */
    const char *szHost;         /* LAN host the traffic goes to, IPv4 or IPv6 text; "" when unknown */
    const char *szHostPorts;    /* port list on the host's side (the rule's "s_port") */
    const char *szRouterPorts;  /* port list the router now holds on its side; may differ from the
                                 * rule's "r_port" where a protocol granted other ports; "" when the
                                 * router holds none */
    /* The rule's IPv6 side: a pinhole for its inside ports on the address "s_ip6" names (no
     * translation: the ports opened are the inside ones). Through a port-mapping protocol nStatus
     * above is the rule as a whole (the weaker of its sides); the web pages open no pinholes, and
     * there nStatus is the IPv4 side alone. */
    int nStatus6;               /* TOVUPF_RULE_*, or TOVUPF_RULE_NO_FAMILY when the rule has no IPv6 side */
    int nCause6;                /* TOVUPF_E_* beside it */
    const char *szReason6;      /* why, in words, when not applied */
    const char *szHost6;        /* the IPv6 address opened ("s_ip6", or this appliance's when "auto") */
    const char *szPorts6;       /* the ports the router holds open on it; "" when none */
    int nChange;                /* TOVUPF_CHANGE_*: what the run did about it on the router's table */
} TOVUPFRuleReport;

typedef struct TOVUPFApplyReport {
    unsigned int nSize;         /* bytes of this record as the library made it */
    const char *szRouter;       /* the router's address (its section in router.conf) */
    const char *szMethod;       /* how it was reached: "web", "upnp", "natpmp" or "pcp" ("auto": none answered) */
    int nResult;                /* TOVUPF_APPLY_* */
    int nError;                 /* TOVUPF_E_* of szError; TOVUPF_E_NONE when szError is empty */
    const char *szError;        /* why the run stopped or failed; "" on success */
    int blCleared;              /* non-zero when the router's old forwards were cleared */
    int nCleared;               /* how many: delete requests sent (web), mappings of ours removed (protocols) */
    const char *szCleared;      /* the same in words ("every old entry (12 delete requests)", "3 mappings of ours") */
    int nRules;                 /* entries: the enabled rules of the router, in file order */
    int nApplied;               /* entries of each status */
    int nNotConfirmed;
    int nRefused;
    int nInvalid;
    int nNotSent;
    /* The router's outside address as the way in learned it (IGD, NAT-PMP, PCP), and what it means
     * for reaching the appliance from the internet. */
    int nOutsideKind;           /* TOVUPF_OUTSIDE_* */
    const char *szOutsideAddress; /* as the router said it; "" when it said none or was not asked */
    const char *szOutsideMeaning; /* in words: what the kind means and what can help; "" when unknown */
    /* Mappings and pinholes of ours on other routers, where the rules no longer go (a rule names
     * another router now or is gone, a router is no longer set up, the default gateway that rules
     * without a router follow changed): after the run, each is removed from the router holding
     * it, or kept in our record while that router cannot be reached, for the next run to try. */
    int nElsewhereRemoved;
    int nElsewhereKept;
    const char *szElsewhere;    /* the same in words, router by router; "" when there were none */
    int blFromTable;            /* non-zero when the run read the router's table first and sent only the
                                 * difference (the model describes its table and the removal of one entry) */
    int nUnchanged;             /* rules the router's table already held: nothing was sent for them */
    int nAdded;                 /* rules whose missing entries were sent and not refused (all of them,
                                 * or the part the table lacked); in a dry run, those it would add */
    int nRemoved;               /* entries of ours that no enabled rule asks for any more, removed; in a
                                 * dry run, those it would remove */
} TOVUPFApplyReport;

/* Entry nIndex (0 .. nRules - 1) of a report, or NULL out of range. */
TOVUPF_API const TOVUPFRuleReport *TOVUPFApplyReportRule(const TOVUPFApplyReport *pReport, int nIndex) TOVUPF_NOEXCEPT;

/* What a step of the run is about (nKind of TOVUPFStep). */
#define TOVUPF_STEP_NOTE        0  /* what the run found or does next, in words */
#define TOVUPF_STEP_LOGIN       1  /* logging in to the router */
#define TOVUPF_STEP_CLEAR       2  /* the router's old entries are being cleared: nTotal requests */
#define TOVUPF_STEP_CLEARED     3  /* progress: nDone of nTotal clearing requests sent */
#define TOVUPF_STEP_ADDED       4  /* progress: nDone of nTotal add jobs sent */
#define TOVUPF_STEP_RULE        5  /* a rule's outcome, known before the end (refused by the router) */
#define TOVUPF_STEP_READ_BACK   6  /* reading the router's own table: back after the changes, or first, before any */
#define TOVUPF_STEP_LOGOUT      7  /* logging out */
#define TOVUPF_STEP_WOULD_SEND  8  /* dry run: what would be sent (a request, a mapping, a removal) */
#define TOVUPF_STEP_MAPPING     9  /* a port-mapping protocol holds a mapping: nDone of nTotal asked */
#define TOVUPF_STEP_REMOVED    10  /* a stale mapping or table entry of ours removed: nDone so far (of nTotal) */
#define TOVUPF_STEP_WOULD_MODULE 11 /* dry run: a module line of the model and the call bound to it,
                                     * run only when the requests are sent */
#define TOVUPF_STEP_WOULD_FLOW 12   /* dry run: a flow line of the model (a condition, a pause) */
#define TOVUPF_STEP_TABLE      13  /* the router's table read before any change: nDone entries of ours to
                                    * remove, nTotal entries to add */

/* One step of a run, given to the options' pfnStep while the run goes on. */
typedef struct TOVUPFStep {
    unsigned int nSize;         /* bytes of this record as the library made it */
    int nKind;                  /* TOVUPF_STEP_* */
    int nDone;                  /* progress so far, where the kind counts (else 0) */
    int nTotal;                 /* what it counts towards (else 0) */
    int nRule;                  /* the report entry it is about (TOVUPFApplyReportRule), or -1 */
    const char *szRule;         /* that rule's id, or "" */
    const char *szText;         /* the step in words, as the line written to pSteps; password never shown */
} TOVUPFStep;

/* Called for every step, on the calling thread, before TOVUPFApplyRouter returns; pStep is valid
 * only during the call. It must not call TOVUPFApplyRouter. */
typedef void (*TOVUPFStepFn)(const TOVUPFStep *pStep, void *pUser);

typedef struct TOVUPFApplyOptions {
    unsigned int nSize;     /* sizeof(TOVUPFApplyOptions) as the caller knows it: TOVUPF_APPLY_OPTIONS_INIT */
    const char *szRouter;   /* router address; NULL or "": the only router of router.conf, else
                             * the default gateway */
    const char *szSrcIp;    /* the appliance's own address for rules without "s_ip"; NULL or "":
                             * the address the appliance reaches the router from */
    int nDelay;             /* whole seconds to wait before each request */
    int blDebug;            /* print each request of a local router, password masked */
    int blDryRun;           /* send nothing that changes the router; print what would be sent */
    FILE *pSteps;           /* NULL, or a stream that gets one line per step of the run */
    TOVUPFStepFn pfnStep;   /* NULL, or called with each step as a record */
    void *pStepUser;        /* handed to pfnStep as it is */
} TOVUPFApplyOptions;

#define TOVUPF_APPLY_OPTIONS_INIT {sizeof(TOVUPFApplyOptions), NULL, NULL, 0, 0, 0, NULL, NULL, NULL}

/* Applies the enabled rules of one router, whichever way reaches it, holding the apply lock, and
 * stores a new report in *ppReport (NULL on entry; free with TOVUPFApplyReportFree) whenever one
 * could be made, on failure too. pOptions NULL takes every default; its nSize 0 is refused.
 * Returns TOVUPF_APPLY_OK, TOVUPF_APPLY_UNCONFIRMED or TOVUPF_APPLY_FAILED; failures also go to
 * the system log and to TOVUPFErrorLast. The run makes its own TOVUPFInit, TOVUPFInitRouterVar
 * and TOVUPFFree (call it outside any other run) and removes the router's session cookie
 * (/tmp/pfHeader.<pid>) when it ends. */
TOVUPF_API int TOVUPFApplyRouter(const TOVUPFApplyOptions *pOptions, TOVUPFApplyReport **ppReport) TOVUPF_NOEXCEPT;
/* Frees a report and its entries; NULL is ignored. */
TOVUPF_API void TOVUPFApplyReportFree(TOVUPFApplyReport *pReport) TOVUPF_NOEXCEPT;
/* A TOVUPF_RULE_* status in words ("applied", "sent, not confirmed", "refused", "invalid",
 * "not sent"); "unknown" for any other value. */
TOVUPF_API const char *TOVUPFRuleStatusText(int nStatus) TOVUPF_NOEXCEPT;

/* How TOVUPFRouterChoose found the router (0 or above), or why it found none (below 0). */
#define TOVUPF_ROUTER_NAMED          0  /* the caller named it */
#define TOVUPF_ROUTER_ONLY           1  /* none named: the only router set up in router.conf */
#define TOVUPF_ROUTER_GATEWAY        2  /* none named: the default gateway (router.conf holds none or several) */
#define TOVUPF_ROUTER_NONE         (-1) /* none named, none set up and no default gateway */
#define TOVUPF_ROUTER_AMBIGUOUS    (-2) /* none named, several set up and no default gateway */
#define TOVUPF_ROUTER_BAD_PARAMETER (-3) /* szChosen is NULL, or nSize too small for the address */

/* The router a call is about, chosen as TOVUPFApplyRouter chooses it: szRouter when it is given
 * (not NULL or ""), else the only router set up in router.conf, else the default gateway. Copies
 * its address into szChosen (nSize bytes; 64 always suffice) and returns how it was found, a
 * TOVUPF_ROUTER_* value. Whether the router's settings are usable is the caller's to check; no
 * stored password is deciphered. */
TOVUPF_API int TOVUPFRouterChoose(const char *szRouter, char *szChosen, int nSize) TOVUPF_NOEXCEPT;

/* Takes the advisory lock that serializes applies, database updates and every read-modify-write
 * of the settings files (/run/tovu-portforward.lock), waiting at most nWaitSeconds (a negative
 * value: the "pf_lock_wait" setting of /etc.defaults/tovuinfo.conf, 30 by default). Nested calls
 * in one process only count; each success is matched by one TOVUPFLockRelease. 0 or -1. */
TOVUPF_API int TOVUPFLockAcquire(int nWaitSeconds) TOVUPF_NOEXCEPT;
TOVUPF_API void TOVUPFLockRelease(void) TOVUPF_NOEXCEPT;

/* ---------------------------------------------------------------- standard port-mapping protocols */

/* A router's section in router.conf may say how it is reached: "method" is "web" (its model in
 * the router database; the default when brand and model are set), "upnp", "natpmp", "pcp" or
 * "auto" (the default otherwise: the IGD, then PCP, then NAT-PMP). "upnp_url" names the IGD's
 * description instead of a search; "lease" is the lifetime asked for, in seconds. */

/* One mapping of a list: TOVUPFMappingListAt(list, i). */
typedef struct TOVUPFMapping {
    unsigned int nSize;         /* bytes of this entry as the library made it */
    const char *szProto;        /* "tcp" or "udp" */
    int nExternalPort;          /* on the router's side */
    const char *szHost;         /* LAN host the traffic goes to, IPv4 or IPv6 text */
    int nInternalPort;
    int nLeaseSeconds;          /* lifetime left (IGD: as the router lists it); 0: none */
    int blOurs;                 /* made by this library for this appliance */
    const char *szRule;         /* ours: the rule it was made for; else "" */
    const char *szDescription;  /* IGD only: the mapping's description, as the router lists it */
    int nFamily;                /* 4, or 6 for an IPv6 mapping */
} TOVUPFMapping;

typedef struct TOVUPFMappingList {
    unsigned int nSize;         /* bytes of this record as the library made it */
    const char *szRouter;
    const char *szMethod;       /* "upnp": the router's own list, every host's; "natpmp", "pcp": these
                                 * protocols list nothing, so only ours, as the router granted them */
    int nMappings;              /* entries: TOVUPFMappingListAt(list, 0 .. nMappings - 1) */
} TOVUPFMappingList;

/* Entry nIndex (0 .. nMappings - 1) of a list, or NULL out of range. */
TOVUPF_API const TOVUPFMapping *TOVUPFMappingListAt(const TOVUPFMappingList *pList, int nIndex) TOVUPF_NOEXCEPT;
/* The router's current mappings, ours marked. szRouter NULL or "": the default gateway. Stores a
 * new list in *ppList (free with TOVUPFMappingListFree). 0 or -1 (TOVUPFErrorLast says why). */
TOVUPF_API int TOVUPFMappingsGet(const char *szRouter, TOVUPFMappingList **ppList) TOVUPF_NOEXCEPT;
TOVUPF_API void TOVUPFMappingListFree(TOVUPFMappingList *pList) TOVUPF_NOEXCEPT;
/* Removes every mapping of ours from the router, never another's, holding the apply lock.
 * Returns how many, or -1 (TOVUPFErrorLast says why). */
TOVUPF_API int TOVUPFMappingsRemove(const char *szRouter) TOVUPF_NOEXCEPT;
/* One round of keeping our mappings: renews those past half their lifetime and, when the router
 * has restarted (NAT-PMP/PCP epoch gone back, IGD mappings gone), applies the router's rules
 * again. *pnNextSeconds (may be NULL) gets the wait until the next round: until the soonest
 * mapping is due. Returns 0 when all was renewed, 1 when the rules were applied again, -1 on
 * failure (logged; TOVUPFErrorLast says why). */
TOVUPF_API int TOVUPFMappingsRenew(const char *szRouter, int *pnNextSeconds) TOVUPF_NOEXCEPT;

typedef struct TOVUPFDetectReport {
    unsigned int nSize;               /* bytes of this record as the library made it */
    const char *szRouter;
    int blUpnp;                       /* the router's UPnP IGD answered */
    const char *szUpnpUrl;            /* its description */
    const char *szUpnpName;           /* friendly name */
    const char *szUpnpManufacturer;
    const char *szUpnpModel;
    const char *szUpnpExternalIp;
    int blNatpmp;                     /* NAT-PMP answered */
    const char *szNatpmpExternalIp;
    int blPcp;                        /* PCP answered */
    int blWeb;                        /* its web server answered */
    const char *szWebTitle;           /* the title of its first page */
    const char *szModels;             /* database models that might fit: "brand/model", ", " between */
    const char *szNotes;              /* why a protocol did not answer, "; " between */
    int nOutsideKind;                 /* TOVUPF_OUTSIDE_* of the first outside address learned */
    const char *szOutsideAddress;
    const char *szOutsideMeaning;     /* what it means and what can help, in words */
} TOVUPFDetectReport;

/* What the router answers: its IGD, NAT-PMP, PCP and web server, each within its deadline.
 * szRouter NULL or "": the default gateway. Stores a new report in *ppReport (free with
 * TOVUPFDetectReportFree). 0 or -1 (TOVUPFErrorLast says why). */
TOVUPF_API int TOVUPFRouterDetect(const char *szRouter, TOVUPFDetectReport **ppReport) TOVUPF_NOEXCEPT;
TOVUPF_API void TOVUPFDetectReportFree(TOVUPFDetectReport *pReport) TOVUPF_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
