/*
 * Set-up of the file cipher's rotor tables (stand-in). Fills the tables t1, t2 and t3 that the
 * port-forwarding library exports, found by name in the running process, from the key
 * "pf_cipher_key" of /etc.defaults/tovuinfo.conf: t1 a permutation, t2 its inverse, t3 a pairing
 * of all 256 values without a fixed point. The same key always gives the same tables.
 */
#ifndef TOVU_CRYPT_INIT_H
#define TOVU_CRYPT_INIT_H

#if defined(TOVU_BUILDING_PLATFORM)
#define TOVU_CRYPT_API __attribute__((visibility("default")))
#else
#define TOVU_CRYPT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

TOVU_CRYPT_API void TOVUICryptInit(void);

#ifdef __cplusplus
}
#endif

#endif
