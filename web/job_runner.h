// The job runner as the apply road uses it: one job's script prepared (for the dry run, which
// shows the requests of every job without sending them), and a job list run against the
// description and operation script the road loaded once for the whole run.
#pragma once

#include <tovu/portforward.h>

namespace tovu {

// The job's filled script from the loaded description and operation script (or from previous,
// a batched script), as the job runner prepares it before sending; null on failure.
ListNode *CGIGetJobScript(const HashNode *gateway, const HashNode *desc, ListNode *script, const HashNode *job,
                          int index, const ListNode *previous);

// TOVUPFCGIRunJobList without loading the router database again: desc and script are the loaded
// ones (the script's sections are expanded in place, as the runner always does).
int RunJobList(HashNode *jobs, const HashNode *gateway, int firstIndex, const HashNode *desc, ListNode *script);

}  // namespace tovu
