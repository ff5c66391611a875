// Functions shared between the library's own files that are not part of its interface.
#pragma once

#include <string>

#include <tovu/portforward.h>

namespace tovu {

// Rule store: creates dir (one level, mode 0644) when it is missing, then replaces path with
// the list. 0 or -1, logged.
int WriteConfFileIn(const HashNode *list, const char *dir, const char *path);

// Router database loading.
int RouterDBLoadDesc(const char *brand, const char *model, const char *version, HashNode **desc, int local);
int RouterDBLoadOps(const char *brand, const char *model, const char *version, ListNode **script, int local);

// Rule-to-job translation: one job for a pair of port lists, appended to *jobs.
int JobListAddJob(HashNode **jobs, const HashNode *rule, const HashNode *desc, const char *portSrc,
                  const char *portRouter);

// Script expansion of one query parameter into *expansion (emptied first); count is the number
// of jobs from job to the end of its list. Positive when *expansion holds the text to use.
int HandleNumPrefix(const HashNode *job, int index, const HashNode *desc, const char *parameter,
                    std::string *expansion, int count);

// Fills a line as TOVUPFCGIReplaceVarByUrl does; with ownCopiesOnly only the variables tagged
// with this job's index are filled and everything else stays as it stands, so that a batched
// pass never reads again what an earlier pass filled in.
int FillLine(const char *line, char **result, const HashNode *job, int index, const HashNode *gateway,
             const HashNode *desc, bool ownCopiesOnly);

// Job runner.
ListNode *CGIGetJobScript(const HashNode *gateway, const HashNode *desc, ListNode *script, const HashNode *job,
                          int index, const ListNode *previous);
int CGIRunUrlList(const HashNode *job, int index, const ListNode *jobScript, const HashNode *gateway,
                  const HashNode *desc);

// Module runtime: the 16 raw MD5 bytes of text. 0 or -1.
int Md5Digest(const char *text, unsigned char digest[16]);

}  // namespace tovu
