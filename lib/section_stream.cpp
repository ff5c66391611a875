// Section files read from an open stream, such as the deciphered stream of a router database
// file. None of these readers logs: their callers decide what a failure means.
#include <sys/types.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <tovu/portforward.h>

#include "lib/internal/holders.h"

namespace {

// Longest header line, line feed included, that the listing takes.
constexpr ssize_t kMaxHeaderLine = 1023;

// Whole lines of any length, each with its line feed as read. Rewinds the stream first, so the
// readers may be called in any order on one stream.
struct LineReader {
    explicit LineReader(FILE *s) : stream(s) { rewind(s); }
    ~LineReader() { std::free(line); }
    LineReader(const LineReader &) = delete;
    LineReader &operator=(const LineReader &) = delete;

    bool Next() {
        errno = 0;
        length = getline(&line, &capacity, stream);
        if (length < 0) {
            // getline reports running out of memory like the end of the file.
            failed = std::ferror(stream) != 0 || errno == ENOMEM;
            return false;
        }
        return true;
    }
    int Length() const { return length > INT_MAX ? INT_MAX : static_cast<int>(length); }
    void DropLineFeed() {
        if (length > 0 && line[length - 1] == '\n') { line[--length] = '\0'; }
    }

    FILE *stream;
    char *line = nullptr;
    size_t capacity = 0;
    ssize_t length = 0;
    bool failed = false;
};

// Moves past the first header that names name; false when there is none.
bool SeekSection(LineReader &reader, const char *name) {
    while (reader.Next()) {
        if (TLIBCIFileIsSection(reader.line, reader.Length()) &&
            TLIBCIFileMatchSection(reader.line, reader.Length(), name)) {
            return true;
        }
    }
    return false;
}

// Next line of the current body. Only a "[" in the first column ends a body, so an indented
// bracket stays part of it.
bool NextBodyLine(LineReader &reader) { return reader.Next() && reader.line[0] != '['; }

}  // namespace

extern "C" int TOVUPFFileEnumSectionByFd(FILE *pStream, PSZLIST *ppList) noexcept {
    if (pStream == nullptr || ppList == nullptr || *ppList == nullptr) { return -1; }
    LineReader reader(pStream);
    char header[kMaxHeaderLine + 1];
    while (reader.Next()) {
        if (!TLIBCIFileIsSection(reader.line, reader.Length())) { continue; }
        if (reader.length > kMaxHeaderLine) { return -1; }
        std::memcpy(header, reader.line, static_cast<size_t>(reader.length));
        header[reader.length] = '\0';
        TLIBCStrTrimSpace(header, 0);
        char *open = std::strchr(header, '[');
        char *close = std::strrchr(header, ']');
        if (open == nullptr || close == nullptr || close < open) { continue; }
        *close = '\0';
        if (TLIBCSzListPush(ppList, open + 1) < 0) { return -1; }
    }
    if (reader.failed) { return -1; }
    return (*ppList)->nItem;
}

extern "C" int TOVUPFFileGetSectionByFd(FILE *pStream, const char *szName, PSZHASH *ppHash) noexcept {
    if (pStream == nullptr || szName == nullptr || ppHash == nullptr || *ppHash == nullptr) { return -1; }
    tovu::ListHolder pair(tovu::NewList(512));
    if (!pair) {
        TLIBCErrSetEx(TLIBC_ERR_OUT_OF_MEMORY, __FILE__, __LINE__);
        return -1;
    }
    LineReader reader(pStream);
    if (SeekSection(reader, szName)) {
        while (NextBodyLine(reader)) {
            reader.DropLineFeed();
            TLIBCSzListRemoveAll(pair.get());
            // Blank lines, comments and lines without "=" are not pairs.
            if (TLIBCStrSepPair(reader.line, pair.addr()) != 0 || pair->nItem < 2) { continue; }
            if (TLIBCSzHashSetValue(ppHash, TLIBCSzListGet(pair.get(), 0), TLIBCSzListGet(pair.get(), 1)) < 0) {
                return -1;
            }
        }
    }
    if (reader.failed) { return -1; }
    return (*ppHash)->nItem;
}

extern "C" int TOVUPFFileGetSectionByFdWithList(FILE *pStream, const char *szName, PSZLIST *ppList) noexcept {
    if (pStream == nullptr || szName == nullptr || ppList == nullptr || *ppList == nullptr) { return -1; }
    LineReader reader(pStream);
    if (SeekSection(reader, szName)) {
        while (NextBodyLine(reader)) {
            // Scripts keep their lines as written, carriage returns and blank lines included.
            reader.DropLineFeed();
            if (TLIBCSzListPush(ppList, reader.line) < 0) { return -1; }
        }
    }
    if (reader.failed) { return -1; }
    return (*ppList)->nItem;
}
