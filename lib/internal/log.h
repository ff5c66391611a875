// One logging macro for the whole library. Lines begin with the reporting file's path relative
// to the repository root (the build maps __FILE__) and the line number. The library never calls
// openlog: the caller owns the identity of its log lines.
#pragma once

#include <syslog.h>

#define PF_LOG(priority, fmt, ...) \
    syslog((priority), "%s:%d " fmt, __FILE__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define PF_ERR(fmt, ...) PF_LOG(LOG_ERR, fmt __VA_OPT__(, ) __VA_ARGS__)
#define PF_DEBUG(fmt, ...) PF_LOG(LOG_DEBUG, fmt __VA_OPT__(, ) __VA_ARGS__)
