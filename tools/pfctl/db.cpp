// pfctl models and pfctl db: the installed router database, its update, the file cipher of its
// descriptions and scripts, and the checker for database authors.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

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

// Replaces out as a whole: a reader sees the old file or the new one.
bool WriteWhole(const std::string &out, const std::string &content) {
    // The temporary file sits beside out because rename cannot cross file systems; the process id
    // keeps two running pfctl processes from sharing a name.
    std::string temp = out + ".pfctl." + std::to_string(getpid());
    // O_EXCL makes an existing file or link of that name a failure. The return below then comes
    // before the unlink, so a file this call did not create is left in place.
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) { return false; }
    // A short write counts as a failure. fsync runs before the rename so that the final name does
    // not come to stand for data that has not reached the disk.
    bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) && fsync(fd) == 0;
    // close stands first in the expression so that the descriptor is released even when the write
    // has already failed.
    ok = close(fd) == 0 && ok;
    ok = ok && std::rename(temp.c_str(), out.c_str()) == 0;
    if (!ok) { unlink(temp.c_str()); }
    return ok;
}

namespace {

constexpr const char *kModelsHelp =
    "usage: pfctl models\n"
    "\n"
    "Lists the router models of the installed router database, as \"brand: model\" for a\n"
    "model's default firmware and \"brand: model(version)\" for the others.\n";

constexpr const char *kDbHelp =
    "usage: pfctl db version\n"
    "       pfctl db update [--allow-downgrade]\n"
    "       pfctl db encipher|decipher FILE [-o OUT]\n"
    "       pfctl db install DIR\n"
    "       pfctl db check DIR\n"
    "       pfctl db publish DIR --key KEY.pem --version N [-o OUTDIR]\n"
    "\n"
    "  version    the installed router database's version\n"
    "  update     fetch a newer database from the download server: its signature and contents\n"
    "             are checked and every model is loaded before it replaces the installed one\n"
    "             in one step. --allow-downgrade also installs an older version.\n"
    "  encipher   encipher a router description or script (router.des, router.tov) the way the\n"
    "             database holds them; decipher reads one back. The result goes to OUT, or to\n"
    "             standard output. Needs the appliance's pf_cipher_key in\n"
    "             /etc.defaults/tovuinfo.conf.\n"
    "  install    put the model folders at or below DIR (laid out BRAND/MODEL/VERSION, each with\n"
    "             router.des, router.tov and its helper scripts) into the installed database,\n"
    "             enciphering the plain ones; a model without a \"generic\" file gets one naming\n"
    "             the version installed. With no database version installed, version 0 is\n"
    "             recorded (the next 'db update' replaces it). The result replaces the\n"
    "             installed database in one step once every model in it loads, else nothing\n"
    "             changes. Needs pf_cipher_key like encipher.\n"
    "  check      check the router.des and router.tov pairs at or below DIR (plain, or enciphered as\n"
    "             installed): sections missing for the jobs the pages declare, module lines\n"
    "             without a binding, malformed counters, unknown keys and variables (with the\n"
    "             nearest known name), numbers read as the library reads them, values the\n"
    "             library does not act on, and each model's \"generic\" file. Prints\n"
    "             FILE:LINE: PROBLEM per problem and ends with \"N models checked, no problems\"\n"
    "             (or the count of problems); exit status 0 when clean, 1 with problems, 2 when\n"
    "             DIR cannot be checked. See docs/router-database.md for what a model may say.\n"
    "  publish    pack DIR (routerdb/, routersdk_version, router_upnp.db) with version N into\n"
    "             routerdb2.tgz, sign it with the Ed25519 key KEY.pem into routerdb2.tgz.sig, and\n"
    "             write routerdb_version, all in OUTDIR (default: the current folder).\n";

int Models(const std::vector<std::string> &words) {
    Args args;
    std::string error;
    if (!ParseArgs(words, {}, &args, &error)) { return UsageError("models", "%s", error.c_str()); }
    if (args.help) {
        std::fputs(kModelsHelp, stdout);
        return 0;
    }
    if (!args.positional.empty()) { return UsageError("models", "takes no argument"); }
    SzList *list = nullptr;
    int n = RouterDBList(&list);
    // Handed over before the count is looked at, so the error returns below also leave through the
    // destructor of owned.
    List owned(list);
    // A negative count is a failure to read the database, while 0 is a readable database without
    // models; each gets its own message.
    if (n < 0) { return Error("cannot list the router database %s (--verbose shows why)", kDbRoot); }
    if (n == 0) { return Error("no router models in %s; install the database with 'pfctl db update'", kDbRoot); }
    for (int i = 0; i < owned->nItem; ++i) { std::printf("%s\n", TLIBCSzListGet(owned.get(), i)); }
    return 0;
}

// Both directions run the same pass through ReadThroughCipher; the flag only selects the checks
// made beforehand and the wording of messages. The order is key, input file, form of the content,
// cipher, output, so a refused input never touches OUT.
int Cipher(const Args &args, bool encipher) {
    const char *what = encipher ? "encipher" : "decipher";
    // The first positional is the subcommand itself, so one FILE makes two.
    if (args.positional.size() != 2) { return UsageError("db", "%s needs one FILE", what); }
    const std::string &in = args.positional[1];
    const std::string *out = args.Value("-o");
    if (out == nullptr) { out = args.Value("--output"); }
    // The key is fetched only to learn that one is set. It is not passed on to the cipher call.
    char key[256] = {};
    if (TLIBCFileGetKeyValue(kDefaultsFile, "pf_cipher_key", key, sizeof key, 0) != 1 || key[0] == '\0') {
        return Error("no pf_cipher_key in %s: the result would not be readable by the library", kDefaultsFile);
    }
    // explicit_bzero is used because a plain memset of a buffer that is not read again may be
    // optimised away.
    explicit_bzero(key, sizeof key);
    struct stat st {};
    if (stat(in.c_str(), &st) != 0) { return Error("cannot read %s: %s", in.c_str(), std::strerror(errno)); }
    // On Linux fopen can open a directory for reading, and opening a pipe could block, so anything
    // but a regular file is turned away first.
    if (!S_ISREG(st.st_mode)) { return Error("%s is not a file", in.c_str()); }
    // The raw bytes are read apart from the cipher pass because the form of the input has to be
    // judged before it is transformed.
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
    // An empty file passes LooksLikeText, so it is exempted here; deciphering it goes on to the
    // cipher pass instead of being refused as plain text.
    if (!encipher && !plainIn.empty() && LooksLikeText(plainIn)) {
        return Error("%s is plain text already", in.c_str());
    }
    std::string result;
    if (!ReadThroughCipher(in, &result)) { return Error("cannot %s %s", what, in.c_str()); }
    if (out == nullptr || *out == "-") {
        if (encipher && isatty(STDOUT_FILENO)) { return Error("not writing enciphered bytes to a terminal; use -o OUT"); }
        // fwrite may only fill the stdio buffer, so a full disk can show up first at the flush;
        // both results have to be good before success is returned.
        if (std::fwrite(result.data(), 1, result.size(), stdout) != result.size() || std::fflush(stdout) != 0) {
            return Error("cannot write the result: %s", std::strerror(errno));
        }
        return 0;
    }
    if (!WriteWhole(*out, result)) { return Error("cannot write %s: %s", out->c_str(), std::strerror(errno)); }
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

int CmdModels(const std::vector<std::string> &words) { return Models(words); }

int CmdDb(const std::vector<std::string> &words) {
    Args args;
    std::string error;
    // One option table serves every subcommand, so parsing accepts options that do not suit the
    // one given; the loop further down sorts those out.
    if (!ParseArgs(words,
                   {{"-o", true}, {"--output", true}, {"--allow-downgrade", false}, {"--key", true}, {"--version", true}},
                   &args, &error)) {
        return UsageError("db", "%s", error.c_str());
    }
    // Help is answered before the subcommand is looked at, so "pfctl db --help" works with no
    // subcommand and "pfctl db update --help" updates nothing.
    if (args.help) {
        std::fputs(kDbHelp, stdout);
        return 0;
    }
    if (args.positional.empty()) { return UsageError("db", "missing version, update, install, encipher, decipher, check or publish"); }
    const std::string &what = args.positional.front();
    bool cipher = what == "encipher" || what == "decipher";
    bool publish = what == "publish";
    for (const auto &[name, value] : args.options) {
        bool output = name == "-o" || name == "--output";
        // --allow-downgrade goes with update alone, -o and --output with publish and the cipher
        // commands, and the rest with publish alone. For "db update -o x", output is true but
        // cipher and publish are false, so it is refused.
        bool fits = name == "--allow-downgrade" ? what == "update" : (publish || (output && cipher));
        if (!fits) { return UsageError("db", "%s does not belong to db %s", name.c_str(), what.c_str()); }
    }
    // Handed over with all positionals, before any count of them is checked here.
    if (publish) { return CmdDbPublish(args); }
    if (what == "version" || what == "update") {
        if (args.positional.size() != 1) { return UsageError("db", "%s takes no argument", what.c_str()); }
        if (what == "update") { return Update(args.Has("--allow-downgrade")); }
        int version = TOVUPFRouterDBVersionGet();
        // Only a negative number means that nothing is installed; version 0, which an install can
        // record, is printed like any other.
        if (version < 0) { return Error("no router database version installed; try 'pfctl db update'"); }
        std::printf("%d\n", version);
        return 0;
    }
    if (cipher) { return Cipher(args, what == "encipher"); }
    if (what == "install") {
        if (args.positional.size() != 2) { return UsageError("db", "install needs one DIR"); }
        std::string problem;
        // An empty problem gives the failed status without printing a further message.
        if (!InstallModels(args.positional[1], &problem)) { return problem.empty() ? kFailed : Error("%s", problem.c_str()); }
        std::printf("router database version %d\n", TOVUPFRouterDBVersionGet());
        return 0;
    }
    if (what == "check") {
        if (args.positional.size() != 2) { return UsageError("db", "check needs one DIR"); }
        // The count is folded into a fixed status because an exit status keeps only eight bits:
        // 256 problems returned directly would look like 0. A negative result means the folder
        // could not be checked at all.
        int problems = CheckDatabase(args.positional[1], stdout);
        std::fflush(stdout);
        if (problems < 0) { return kUsage; }
        return problems > 0 ? kFailed : 0;
    }
    return UsageError("db", "unknown db command '%s'", what.c_str());
}

}  // namespace pfctl
