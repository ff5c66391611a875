/*
 * Empties a fresh platform list before handing it out; a failed allocation skips that.
 */
#include "lib/internal/holders.h"

namespace tovu {

PSZLIST NewList(int hint) {
    PSZLIST list = TLIBCSzListAlloc(hint);
    if (list != nullptr) { TLIBCSzListRemoveAll(list); }
    return list;
}

}  // namespace tovu
