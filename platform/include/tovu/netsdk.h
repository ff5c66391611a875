/* Network library of the appliance (stand-in). */
#ifndef TOVU_NETSDK_H
#define TOVU_NETSDK_H

#if defined(TOVU_BUILDING_PLATFORM)
#define TOVU_NETSDK_API __attribute__((visibility("default")))
#else
#define TOVU_NETSDK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Writes the IPv4 default gateway, dotted, into szBuf (nSize bytes) and returns 0; returns
 * non-zero when there is no default route or the buffer is too small.
 */
TOVU_NETSDK_API int TOVUNetDefaultGatewayGet(char *szBuf, int nSize);

#ifdef __cplusplus
}
#endif

#endif
