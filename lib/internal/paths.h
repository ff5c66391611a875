// The fixed paths of the appliance (there is no override: tests run in a sandbox instead), and
// the one check of a name that outside text puts into them. Header-only, so tools use it too.
#pragma once

#include <string_view>

namespace tovu {

// True for a name that is exactly one path component: not empty, not "." or "..", no "/".
// Names from rules and settings go below the fixed directories only through this check.
inline bool IsPathComponent(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}
inline bool IsPathComponent(const char *name) { return name != nullptr && IsPathComponent(std::string_view(name)); }

// A brand, model or version folder of the router database: one path component, not hidden, and
// no control bytes (a newline in a name would be printed into every listing of the models).
inline bool IsModelFolderName(std::string_view name) {
    if (!IsPathComponent(name) || name[0] == '.') { return false; }
    for (char ch : name) {
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) { return false; }
    }
    return true;
}

}  // namespace tovu

namespace tovu::paths {

// Settings and rules, owned by the administrator.
inline constexpr char kConfDir[] = "/etc/portforward";
inline constexpr char kRuleConf[] = "/etc/portforward/rule.conf";
inline constexpr char kTestRuleConf[] = "/etc/portforward/testrule.conf";
inline constexpr char kRouterConf[] = "/etc/portforward/router.conf";
inline constexpr char kSdkVersion[] = "/etc/portforward/routersdk_version";
inline constexpr char kDefaults[] = "/etc.defaults/tovuinfo.conf";

// The router database and the local router's own description.
inline constexpr char kDbDir[] = "/var/lib/portforward";
inline constexpr char kDbRoot[] = "/var/lib/portforward/routerdb";
inline constexpr char kDbVersion[] = "/var/lib/portforward/routerdb_version";
// The live release that kDbRoot and kDbVersion lead to (see routerdb/db_layout.h).
inline constexpr char kDbCurrent[] = "/var/lib/portforward/current";
inline constexpr char kLocalDesc[] = "/var/lib/portforward/router.des";
inline constexpr char kLocalOps[] = "/var/lib/portforward/router.tov";
// The record of the port mappings the protocol clients made.
inline constexpr char kPortmapState[] = "/var/lib/portforward/portmap.state";
// What names this appliance in its IGD mappings: the machine's id, else one of our own.
inline constexpr char kMachineId[] = "/etc/machine-id";
inline constexpr char kApplianceId[] = "/var/lib/portforward/appliance-id";

// Work files of one run; the library makes them safely (see workfile.h).
inline constexpr char kProgress[] = "/tmp/pfProgress";
inline constexpr char kOutput[] = "/tmp/pfOutput";
inline constexpr char kWebPage[] = "/tmp/pfWebPageGet";
inline constexpr char kHeader[] = "/tmp/pfHeader";
inline constexpr char kTmpDbVersion[] = "/tmp/pfRouterdbTmp";
inline constexpr char kTmpArchive[] = "/tmp/routerdb2.tgz";
inline constexpr char kTmpSignature[] = "/tmp/routerdb2.tgz.sig";

inline constexpr char kLock[] = "/run/tovu-portforward.lock";

// Programs the library runs.
inline constexpr char kCurl[] = "/usr/bin/curl";
inline constexpr char kWget[] = "/usr/bin/wget";
inline constexpr char kPhp[] = "/usr/bin/php";
inline constexpr char kTar[] = "/bin/tar";
inline constexpr char kGzip[] = "/bin/gzip";
inline constexpr char kMv[] = "/bin/mv";
inline constexpr char kTouch[] = "/bin/touch";
inline constexpr char kSh[] = "/bin/sh";

}  // namespace tovu::paths
