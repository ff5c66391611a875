// Planted by the rooms' test where it does not belong: the protocol clients sit beside the
// web-page engine and may not include it.
#include "web/substitute.h"
