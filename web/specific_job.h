// The delete jobs that clear a router's old entries, for the apply road, which runs them one at
// a time so that each answer can be judged.
#pragma once

#include <tovu/portforward.h>

namespace tovu {

// Appends the delete jobs of both pages to *jobs as TOVUPFRunSpecificJob plans them, writing the
// same "del=" progress lines. False when a job could not be made.
bool PlanDeleteJobs(const HashNode *tmpl, const HashNode *desc, HashNode **jobs);

}  // namespace tovu
