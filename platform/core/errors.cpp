// Last error of the core library, per thread like errno.
#include <tovu/core.h>

namespace {
thread_local int tCode = 0;
thread_local const char *tFile = "";
thread_local int tLine = 0;
}  // namespace

extern "C" TOVU_CORE_API int TLIBCErrGet(void) { return tCode; }

extern "C" TOVU_CORE_API void TLIBCErrSetEx(int nCode, const char *szFile, int nLine) {
    tCode = nCode;
    tFile = szFile != nullptr ? szFile : "";
    tLine = nLine;
}

extern "C" TOVU_CORE_API const char *TLIBCErrorGetFile(void) { return tFile; }
extern "C" TOVU_CORE_API int TLIBCErrorGetLine(void) { return tLine; }
