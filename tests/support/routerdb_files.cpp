/*
 * Prepares the files and settings nodes that router database tests start from. Model files pass
 * through the library's file cipher and gateway nodes are filled key by key; a cipher or node
 * failure there aborts the process. Default settings are changed by rewriting the whole file
 * without the key's old lines, while a failed database copy is reported as text.
 */
#include "support/routerdb_files.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "lib/internal/paths.h"
#include "support/files.h"

namespace tovutest {

void WriteEnciphered(const std::string &path, const std::string &plain) {
    std::string source = path + ".plain";
    WriteFile(source, plain);
    FILE *stream = TOVUPFFileCrypt(source.c_str());
    // Removed before the result is checked, so the plain copy goes away on failure too.
    std::remove(source.c_str());
    if (stream == nullptr) {
        std::fprintf(stderr, "WriteEnciphered: cipher failed for %s\n", path.c_str());
        std::abort();
    }
    std::rewind(stream);
    std::string out;
    char chunk[4096];
    std::size_t n;
    // Appending by count keeps zero bytes in the ciphertext.
    while ((n = std::fread(chunk, 1, sizeof chunk, stream)) > 0) { out.append(chunk, n); }
    std::fclose(stream);
    WriteFile(path, out);
}

HashNode *MakeGateway(const std::string &name, const std::vector<std::pair<std::string, std::string>> &keys) {
    HashNode *node = TOVUPFHashNodeNew(nullptr, name.c_str());
    if (node == nullptr) { std::abort(); }
    for (const auto &[key, value] : keys) {
        if (TLIBCSzHashSetValue(&node->pHash, key.c_str(), value.c_str()) != 0) { std::abort(); }
    }
    return node;
}

std::string ModelDir(const std::string &brand, const std::string &model, const std::string &version) {
    return "/var/lib/portforward/routerdb/" + brand + "/" + model + "/" + version;
}

static constexpr const char *kDefaults = tovu::paths::kDefaults;

static std::string WithoutKey(const std::string &key) {
    std::string text = ReadFile(kDefaults);
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        std::size_t next = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(pos, next - pos);
        // The "=" belongs to the match: dropping "port" removes each "port=..." line but keeps
        // "port2=1".
        if (line.rfind(key + "=", 0) != 0) { out += line; }
        pos = next;
    }
    // SetDefaultsValue appends its line directly, so the kept text must end in a line feed.
    if (!out.empty() && out.back() != '\n') { out += '\n'; }
    return out;
}

void SetDefaultsValue(const std::string &key, const std::string &value) {
    WriteFile(kDefaults, WithoutKey(key) + key + "=" + value + "\n");
}

void RemoveDefaultsKey(const std::string &key) { WriteFile(kDefaults, WithoutKey(key)); }

std::string InstallSampleDatabase() {
    std::error_code ec;
    std::filesystem::create_directories("/var/lib/portforward", ec);
    // No overwrite option is given, so a file already in place makes the copy fail.
    std::filesystem::copy(TOVU_BUILD_DIR "/routerdb", "/var/lib/portforward/routerdb",
                          std::filesystem::copy_options::recursive, ec);
    return ec ? std::string("sample router database " TOVU_BUILD_DIR "/routerdb: ") + ec.message() : std::string();
}

}  // namespace tovutest
