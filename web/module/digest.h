// Digests the module runtime computes for custom operations.
#pragma once

namespace tovu {

// The 16 raw MD5 bytes of text. 0 or -1.
int Md5Digest(const char *text, unsigned char digest[16]);

}  // namespace tovu
