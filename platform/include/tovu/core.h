/*
 * Core utility library of the appliance (stand-in): string lists and hashes, section and
 * key/value files, programs started without a shell, error codes, stored passwords.
 *
 * Results are int; negative is failure unless a call says otherwise.
 */
#ifndef TOVU_CORE_H
#define TOVU_CORE_H

#include <stdio.h>

#if defined(TOVU_BUILDING_PLATFORM)
#define TOVU_CORE_API __attribute__((visibility("default")))
#else
#define TOVU_CORE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Ordered list of string copies. Callers read nItem directly. */
typedef struct SzList {
    int nItem;        /* number of strings */
    int nCapacity;    /* slots allocated in ppszItem */
    char **ppszItem;  /* owned copies */
} SzList, *PSZLIST;

/*
 * String-to-string hash. Keys are compared without regard to ASCII letter case and keep the
 * spelling of their first store; enumeration is in insertion order. Callers read nItem directly.
 */
typedef struct SzHash {
    int nItem;        /* number of keys */
    void *pImpl;      /* private */
} SzHash, *PSZHASH;

/* Lists. The hint is a capacity hint; an allocated list is empty. */
TOVU_CORE_API PSZLIST TLIBCSzListAlloc(int nHint);
TOVU_CORE_API void TLIBCSzListRemoveAll(PSZLIST pList);
TOVU_CORE_API void TLIBCSzListFree(PSZLIST pList);
/* Appends a copy; returns the new element count, -1 on failure. *ppList may move. */
TOVU_CORE_API int TLIBCSzListPush(PSZLIST *ppList, const char *szText);
/* Inserts a copy before position nIndex (0..nItem); returns the new count or -1. */
TOVU_CORE_API int TLIBCSzListInsert(PSZLIST *ppList, int nIndex, const char *szText);
/* Removes element nIndex; non-zero when done. */
TOVU_CORE_API int TLIBCSzListRemove(PSZLIST pList, int nIndex);
/* Element nIndex (from 0), owned by the list, or NULL. */
TOVU_CORE_API const char *TLIBCSzListGet(const SzList *pList, int nIndex);
/* Sorts the list; mode 16 is ascending byte order. 0 on success, -1 on failure. */
TOVU_CORE_API int TLIBCSzListSortItems(PSZLIST pList, int nMode);

/* Hashes. */
TOVU_CORE_API PSZHASH TLIBCSzHashAlloc(int nHint);
TOVU_CORE_API void TLIBCSzHashFree(PSZHASH pHash);
/* Stores copies, replacing the value of an existing key. 0 on success, -1 on failure. */
TOVU_CORE_API int TLIBCSzHashSetValue(PSZHASH *ppHash, const char *szKey, const char *szValue);
/* Value owned by the hash, or NULL. */
TOVU_CORE_API const char *TLIBCSzHashGetValue(const SzHash *pHash, const char *szKey);
/* Pushes every key onto *ppList in insertion order; returns the number pushed, -1 on failure. */
TOVU_CORE_API int TLIBCSzHashEnumKey(const SzHash *pHash, PSZLIST *ppList);

/*
 * Path-based section files, in this library's own format:
 *
 *   [section name]
 *   key=value
 *
 * A header is a line whose first non-blank character is "[", its name what lies between the
 * first "[" and the last "]". A pair line is split at its first "="; key and value are taken
 * verbatim (no trimming). Other lines are ignored. A name that occurs twice is listed twice and
 * read at its first occurrence. The writer refuses what it could not read back the same:
 * names with "]", CR or LF; keys that are empty, start with "[" or blanks, or hold "=", CR or
 * LF; values with CR or LF.
 */
/* Pushes section names in file order; returns their number, -1 when unreadable. */
TOVU_CORE_API int TLIBCFileEnumSection(const char *szPath, PSZLIST *ppList);
/* Fills *ppHash from the first section of that name; returns the pair count, -1 on error. */
TOVU_CORE_API int TLIBCFileGetSection(const char *szPath, const char *szName, PSZHASH *ppHash);
/* Appends the section at the end of the file; 1 on success, -1 on failure. */
TOVU_CORE_API int TLIBCFileAddSection(const char *szPath, const char *szName, const SzHash *pHash, int nFlags);
/*
 * Key/value files: lines "key=value" (blanks around both trimmed, a pair of double quotes
 * around the value dropped, "#" starts a comment line). Returns 1 when found (value copied,
 * cut to nSize - 1), 0 when the key is absent, -1 when the file cannot be read.
 */
TOVU_CORE_API int TLIBCFileGetKeyValue(const char *szPath, const char *szKey, char *szBuf, int nSize, int nFlags);
TOVU_CORE_API int TLIBCFileExist(const char *szPath);
/* Non-zero when the line's first non-blank character is "[". */
TOVU_CORE_API int TLIBCIFileIsSection(const char *szLine, int nLength);
/* Non-zero when the header line names szName (compared without regard to case). */
TOVU_CORE_API int TLIBCIFileMatchSection(const char *szLine, int nLength, const char *szName);

/* Text, in place. */
/* Trims blanks, tabs, CR and LF from both ends; 0 on success, -1 for NULL. */
TOVU_CORE_API int TLIBCStrTrimSpace(char *szText, int nFlags);
/*
 * Splits "key=value" at the first "=" into a two-element list (both parts trimmed); refuses
 * lines without "=", with an empty key, or whose key starts with "#" or ";". 0 on success.
 */
TOVU_CORE_API int TLIBCStrSepPair(const char *szText, PSZLIST *ppList);
TOVU_CORE_API int TLIBCStrCaseLower(char *szText, int a, int b, int c);
/*
 * Replaces every occurrence of szPattern in the NUL-terminated szBuf (nSize bytes). Returns 1
 * when replaced and the result fits, 0 when the pattern does not occur, -1 when it would not
 * fit (szBuf is then unchanged).
 */
TOVU_CORE_API int TLIBCStrReplace(char *szBuf, const char *szPattern, const char *szReplace, int nFlags, int nSize);

/*
 * Programs, started directly (posix_spawn, or fork and exec), never through a shell. The child's
 * standard input is /dev/null and its output and errors are discarded for TLIBCExecv and
 * TLIBCExecl; for TLIBCPopenv standard input is inherited, standard output is the returned stream
 * and errors are discarded. Results: 0 on success, else the exit status (128 + signal when killed, 127 when the
 * program could not be started), -1 when no process could be made.
 */
TOVU_CORE_API int TLIBCExecv(const char *szProgram, char *const argv[], int nFlags);
/* Argument list after the option ends with NULL; argv[0] is the program itself. */
TOVU_CORE_API int TLIBCExecl(const char *szProgram, int nOption, ...);
TOVU_CORE_API FILE *TLIBCPopenv(const char *szProgram, const char *szMode, char *const argv[]);
/* Closes the stream and reaps the child; returns its status as TLIBCExecv does, -1 on error. */
TOVU_CORE_API int TLIBCPclose(FILE *pStream);

/* Last error of this library. */
#define TLIBC_ERR_OUT_OF_MEMORY 0x0200   /* 512 */
#define TLIBC_ERR_BAD_PARAMETER 0x0D00   /* 3328 */
#define TLIBC_ERR_NOT_FOUND     0x0E00
#define TLIBC_ERR_IO            0x0F00
TOVU_CORE_API int TLIBCErrGet(void);
TOVU_CORE_API void TLIBCErrSetEx(int nCode, const char *szFile, int nLine);
TOVU_CORE_API const char *TLIBCErrorGetFile(void);
TOVU_CORE_API int TLIBCErrorGetLine(void);

/*
 * Stored passwords: authenticated encryption (AES-256-GCM) under a random per-machine key kept
 * in a root-only key file, created at the first encryption. The stored form is printable text.
 * Both return non-zero on success, 0 on failure.
 */
TOVU_CORE_API int TLIBCCryptSzDecrypt(const char *szStored, char *szBuf, int nSize);
TOVU_CORE_API int TLIBCCryptSzEncrypt(const char *szPlain, char *szBuf, int nSize);

#ifdef __cplusplus
}
#endif

#endif
