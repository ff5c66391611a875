// Deadlines and limits of the port-mapping protocols, read from the appliance's defaults file.
#include <time.h>

#include <cstdlib>
#include <string>

#include <tovu/core.h>

#include "lib/internal/paths.h"
#include "portmap/portmap.h"

namespace tovu::portmap {

namespace {

constexpr const char *kDefaultsFile = paths::kDefaults;

// A key's value when it is a whole number in [low, high]; otherwise the default stays.
void ReadInt(const char *key, int low, int high, int *value) {
    char text[64] = {};
    if (TLIBCFileGetKeyValue(kDefaultsFile, key, text, sizeof text, 0) < 1 || text[0] == '\0') { return; }
    char *end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < low || v > high) { return; }
    *value = static_cast<int>(v);
}

}  // namespace

long long MonotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

Settings LoadSettings() {
    Settings s;
    ReadInt("portmap_upnp_timeout_ms", 10, 60000, &s.upnpMs);
    ReadInt("portmap_discover_ms", 10, 10000, &s.discoverMs);
    ReadInt("portmap_natpmp_timeout_ms", 10, 60000, &s.natpmpMs);
    ReadInt("portmap_pcp_timeout_ms", 10, 60000, &s.pcpMs);
    ReadInt("portmap_web_timeout_ms", 10, 60000, &s.webMs);
    ReadInt("portmap_lease_seconds", 0, 604800, &s.leaseSeconds);
    ReadInt("portmap_max_ports", 1, 65535, &s.maxPorts);
    ReadInt("portmap_keep_max_backoff", 1, 86400, &s.keepMaxBackoff);
    ReadInt("portmap_run_timeout", 1, 86400, &s.runSeconds);
    ReadInt("portmap_renew_floor_seconds", 1, 3600, &s.renewFloorSeconds);
    ReadInt("portmap_check_seconds", 1, 3600, &s.checkSeconds);
    ReadInt("portmap_address_program_seconds", 1, 3600, &s.addressProgramSeconds);
    char program[1024] = {};
    if (TLIBCFileGetKeyValue(kDefaultsFile, "portmap_address_program", program, sizeof program, 0) > 0) {
        s.addressProgram = program;
    }
    return s;
}

std::string RunOverText(const Settings &settings) {
    return "the port-mapping run did not end within its " + std::to_string(settings.runSeconds) +
           " s (portmap_run_timeout)";
}

}  // namespace tovu::portmap
