// Planted by the rooms' test where it does not belong: it calls the road and the job runner
// through the public header, as a room below them must not.
#include <tovu/portforward.h>

int PlantedUpwardCall() {
    return TOVUPFApplyRouter(nullptr, nullptr) + TOVUPFCGIRunJobList(nullptr, nullptr, 1);
}
