// The preparation of one job's script, for the apply road's dry run, which shows the requests of
// every job without sending them.
#pragma once

#include <tovu/portforward.h>

namespace tovu {

// The job's filled script from the loaded description and operation script (or from previous,
// a batched script), as the job runner prepares it before sending; null on failure.
ListNode *CGIGetJobScript(const HashNode *gateway, const HashNode *desc, ListNode *script, const HashNode *job,
                          int index, const ListNode *previous);

}  // namespace tovu
