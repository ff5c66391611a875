// pfctl models and the db verbs: the installed router database, its update, the file cipher of
// its descriptions and scripts, and the checker and builder for database authors.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/internal/replace_file.h"
#include "lib/internal/shown.h"
#include "pfctl.h"

namespace pfctl {

// Text as the database's plain sources are: no control bytes but tab and line ends.
bool LooksLikeText(const std::string &content) {
    // Bytes are taken as unsigned so that those from 0x80 up, as in UTF-8 text, pass instead of
    // comparing below 0x20. Empty content counts as text; callers for whom that matters test for
    // it themselves.
    for (unsigned char c : content) {
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') { return false; }
        if (c == 0x7f) { return false; }
    }
    return true;
}

// Appends to content rather than replacing it, so the caller passes an empty string. On false,
// content may hold what was read before the error.
bool ReadThroughCipher(const std::string &path, std::string *content) {
    FILE *stream = TOVUPFFileCrypt(path.c_str());
    if (stream == nullptr) { return false; }
    // Reading has to begin at the first byte, whatever position the stream was handed over at.
    std::rewind(stream);
    char block[4096];
    std::size_t n;
    while ((n = std::fread(block, 1, sizeof block, stream)) > 0) { content->append(block, n); }
    // fread returns 0 both at the end and on an error; only ferror tells them apart, and it has to
    // be asked before the stream is closed.
    bool ok = std::ferror(stream) == 0;
    std::fclose(stream);
    return ok;
}

bool CipherKeySet() {
    char key[256] = {};
    bool set = TLIBCFileGetKeyValue(kDefaultsFile, "pf_cipher_key", key, sizeof key, 0) == 1 && key[0] != '\0';
    explicit_bzero(key, sizeof key);
    return set;
}

int CmdModels(const Args &args) {
    if (!args.operands.empty()) { return UsageError("models", "takes no argument"); }
    SzList *list = nullptr;
    int n = RouterDBList(&list);
    List owned(list);
    if (n < 0) { return Error("cannot list the router database %s (--verbose shows why)", kDbRoot); }
    if (n == 0) { return Error("no router models in %s; install the database with 'pfctl db update'", kDbRoot); }
    // A database installed by an earlier version may hold any name: one model a line, whatever it is called.
    for (int i = 0; i < owned->nItem; ++i) { std::printf("%s\n", tovu::Shown(TLIBCSzListGet(owned.get(), i)).c_str()); }
    return 0;
}

namespace {

int Cipher(const Args &args, bool encipher) {
    const char *what = encipher ? "encipher" : "decipher";
    if (args.operands.size() != 1) { return UsageError(std::string("db ") + what, "needs one FILE"); }
    const std::string &in = args.operands[0];
    const std::string *out = args.Value("-o");
    if (!CipherKeySet()) {
        return Error("no pf_cipher_key in %s: the result would not be readable by the library", kDefaultsFile);
    }
    struct stat st {};
    if (stat(in.c_str(), &st) != 0) { return Error("cannot read %s: %s", in.c_str(), std::strerror(errno)); }
    if (!S_ISREG(st.st_mode)) { return Error("%s is not a file", in.c_str()); }
    std::string plainIn;
    {
        FILE *f = std::fopen(in.c_str(), "rb");
        if (f == nullptr) { return Error("cannot read %s: %s", in.c_str(), std::strerror(errno)); }
        char block[4096];
        std::size_t n;
        while ((n = std::fread(block, 1, sizeof block, f)) > 0) { plainIn.append(block, n); }
        std::fclose(f);
    }
    // The cipher is its own inverse, so a second encipher would quietly undo the first.
    if (encipher && !LooksLikeText(plainIn)) { return Error("%s does not look like plain text: enciphered already?", in.c_str()); }
    if (!encipher && !plainIn.empty() && LooksLikeText(plainIn)) {
        return Error("%s is plain text already", in.c_str());
    }
    std::string result;
    if (!ReadThroughCipher(in, &result)) { return Error("cannot %s %s", what, in.c_str()); }
    if (out == nullptr || *out == "-") {
        if (encipher && isatty(STDOUT_FILENO)) { return Error("not writing enciphered bytes to a terminal; use -o OUT"); }
        if (std::fwrite(result.data(), 1, result.size(), stdout) != result.size() || std::fflush(stdout) != 0) {
            return Error("cannot write the result: %s", std::strerror(errno));
        }
        return 0;
    }
    if (!tovu::ReplaceFile(*out, result, 0644)) { return Error("cannot write %s: %s", out->c_str(), std::strerror(errno)); }
    return 0;
}

int Update(bool allowDowngrade) {
    int rc = TOVUPFRouterDBUpdateEx(allowDowngrade ? TOVUPF_DBUPDATE_ALLOW_DOWNGRADE : 0u);
    // Read after the update attempt, so it tells what is installed now and can be held against rc.
    int installed = TOVUPFRouterDBVersionGet();
    if (rc == 0 && installed > 0) {
        std::printf("the router database is up to date (version %d)\n", installed);
        return 0;
    }
    // A failed final move reports its status, which could pass for a version.
    if (rc > 0 && rc == installed) {
        std::printf("the router database was updated to version %d\n", rc);
        return 0;
    }
    return Error("the router database update failed; %s", gVerbose ? "the lines above say why"
                                                                    : "run 'pfctl --verbose db update' to see why");
}

}  // namespace

int CmdDbVersion(const Args &args) {
    if (!args.operands.empty()) { return UsageError("db version", "takes no argument"); }
    int version = TOVUPFRouterDBVersionGet();
    if (version < 0) { return Error("no router database version installed; try 'pfctl db update'"); }
    std::printf("%d\n", version);
    return 0;
}

int CmdDbUpdate(const Args &args) {
    if (!args.operands.empty()) { return UsageError("db update", "takes no argument"); }
    return Update(args.Has("--allow-downgrade"));
}

int CmdDbEncipher(const Args &args) { return Cipher(args, true); }
int CmdDbDecipher(const Args &args) { return Cipher(args, false); }

int CmdDbInstall(const Args &args) {
    if (args.operands.size() != 1) { return UsageError("db install", "needs one DIR"); }
    std::string problem;
    if (!InstallModels(args.operands[0], &problem)) { return problem.empty() ? kFailed : Error("%s", problem.c_str()); }
    std::printf("router database version %d\n", TOVUPFRouterDBVersionGet());
    return 0;
}

int CmdDbBuild(const Args &args) {
    if (args.operands.size() != 2) { return UsageError("db build", "needs SRCDIR and OUTDIR"); }
    std::string problem;
    if (!BuildModels(args.operands[0], args.operands[1], &problem)) { return Error("%s", problem.c_str()); }
    return 0;
}

int CmdDbCheck(const Args &args) {
    if (args.operands.size() != 1) { return UsageError("db check", "needs one DIR"); }
    int problems = CheckDatabase(args.operands[0], stdout);
    std::fflush(stdout);
    if (problems < 0) { return kUsage; }
    return problems > 0 ? kFailed : 0;
}

}  // namespace pfctl
