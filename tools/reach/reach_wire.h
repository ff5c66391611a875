// The check service's few lines, as pfctl reach and the service both speak them.
//
// pfctl connects over TCP and sends "TOVU-REACH 1 TOKEN", then one line per port to try,
// "tcp PORT" or "udp PORT", then an empty line. The service connects back to the address the
// request came from (never another), on each port, within its deadline, and sends
// "TOVU-REACH TOKEN" on what it reached; it answers a line per port, "tcp PORT RESULT", then "END".
// The answer starts with "FROM ADDR", the address the request came from.
// RESULT: echo (the token came back: pfctl's own listener), reachable (a connection was made),
// refused (a reset came back), silent (no answer). A service that cannot take the request answers
// "BUSY why" or "ERROR why" instead.
#pragma once

namespace reach {

inline constexpr char kHello[] = "TOVU-REACH 1";
inline constexpr char kProbe[] = "TOVU-REACH";
inline constexpr int kMaxPorts = 32;          // ports one request may ask about
inline constexpr int kProbeMs = 3000;         // one connection back, or one datagram's echo
inline constexpr int kRequestMs = 5000;       // the request must arrive within this
inline constexpr int kTokenHexDigits = 32;    // a one-time token: 16 random bytes

}  // namespace reach
