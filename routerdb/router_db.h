// Where a router's description and script are looked for, and what is missing there when they
// cannot be loaded: the database, the model, one of its files, or the local router description.
#pragma once

#include <string>

#include <tovu/portforward.h>

namespace tovu {

// Why the description and script of the gateway's router cannot be had, naming what is missing;
// a general reason when everything is there and the files would not read.
std::string WhyRouterFilesMissing(const HashNode *gateway);

}  // namespace tovu
