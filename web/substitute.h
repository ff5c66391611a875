// Variable substitution into one script line, as the job runner's batched pass needs it.
#pragma once

#include <tovu/portforward.h>

namespace tovu {

// Fills a line as TOVUPFCGIReplaceVarByUrl does; with ownCopiesOnly only the variables tagged
// with this job's index are filled and everything else stays as it stands, so that a batched
// pass never reads again what an earlier pass filled in.
int FillLine(const char *line, char **result, const HashNode *job, int index, const HashNode *gateway,
             const HashNode *desc, bool ownCopiesOnly);

}  // namespace tovu
