// The settings files as pfctl edits them: read with the core's own reader (which neither
// deciphers nor drops a section), refused whole when they would not read back as they are, and
// replaced with the previous file kept beside them as FILE.bak.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>


#include "lib/internal/replace_file.h"
#include "lib/internal/shown.h"
#include "pfctl.h"
#include "settings_lines.h"

namespace pfctl {

namespace {

// A rewrite keeps exactly what the core's reader saw, so any line that reader skips or reads
// differently would be lost by it: such a file is left for a person (or 'rules check --fix') to
// mend.
bool ReadsBackCleanly(const char *path, const std::string &content, std::string *problem) {
    SettingsLines lines = ReadSettingsLines(content);
    if (lines.problems.empty()) { return true; }
    const LineProblem &first = lines.problems.front();
    *problem = Located(path, first);
    if (std::strcmp(path, kRuleFile) == 0) {
        *problem += first.fixable ? "; 'pfctl rules check --fix' repairs it" : "; 'pfctl rules check' lists every such line";
    }
    return false;
}

// Copies the file as it is to FILE.bak, whole or not at all.
bool KeepBackup(const char *path, const std::string &content, std::string *problem) {
    std::string backup = std::string(path) + ".bak";
    // Passwords may be in it, if only in their stored form: for root's eyes alone, whatever mode
    // the file it copies had (router.conf was 0644 before).
    if (!tovu::ReplaceFile(backup, content, 0600)) {
        *problem = "cannot keep a copy in " + backup + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

// Callers pass this one in-memory copy to the checks and to the backup, so both see the same bytes
// even if the file changes meanwhile. An empty file gives an empty string and counts as a success.
bool ReadWhole(const char *path, std::string *content, std::string *problem) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *problem = std::string("cannot read ") + path + ": " + std::strerror(errno);
        return false;
    }
    std::ostringstream all;
    all << in.rdbuf();
    *content = all.str();
    return true;
}

bool ReadSettings(const char *path, Conf *out, std::string *problem) {
    out->reset();
    if (access(path, F_OK) != 0 && errno == ENOENT) { return true; }
    std::string content;
    if (!ReadWhole(path, &content, problem) || !ReadsBackCleanly(path, content, problem)) { return false; }
    List names(TLIBCSzListAlloc(1024));
    if (!names) {
        *problem = "out of memory";
        return false;
    }
    TLIBCSzListRemoveAll(names.get());
    SzList *raw = names.release();
    int listed = TLIBCFileEnumSection(path, &raw);
    names.reset(raw);
    if (listed < 0) {
        *problem = std::string("cannot read ") + path;
        return false;
    }
    HashNode *head = nullptr;
    HashNode **end = &head;  // sections go on in file order
    for (int i = 0; i < names->nItem; ++i) {
        const char *name = TLIBCSzListGet(names.get(), i);
        HashNode *node = TOVUPFHashNodeNew(nullptr, name);
        int pairs = node != nullptr && node->pHash != nullptr ? TLIBCFileGetSection(path, name, &node->pHash) : -1;
        if (pairs < 0) {
            TOVUPFConfFree(node);
            TOVUPFConfFree(head);
            *problem = std::string("cannot read [") + name + "] of " + path;
            return false;
        }
        // The library leaves sections without keys out; so does a rewrite.
        if (pairs == 0) {
            TOVUPFConfFree(node);
            continue;
        }
        *end = node;
        end = &node->pNext;
    }
    out->reset(head);
    return true;
}

namespace {

// What the section writer would refuse, said before anything is written.
bool Writable(const HashNode *list, std::string *problem) {
    auto refuse = [problem](const std::string &what, const std::string &why) {
        *problem = what + " " + why + ", which the file cannot hold";
        return false;
    };
    for (const HashNode *n = list; n != nullptr; n = n->pNext) {
        std::string section = "[";  // appended in place: GCC 12's false overlap warning in Release
        section += tovu::Shown(n->szName);
        section += ']';
        if (std::strpbrk(n->szName, "]\r\n") != nullptr) { return refuse("the section name " + section, "holds \"]\" or a line break"); }
        List keys(TLIBCSzListAlloc(1024));
        if (!keys) {
            *problem = "out of memory";
            return false;
        }
        TLIBCSzListRemoveAll(keys.get());
        SzList *raw = keys.release();
        int listed = n->pHash != nullptr ? TLIBCSzHashEnumKey(n->pHash, &raw) : 0;
        keys.reset(raw);
        for (int i = 0; listed > 0 && i < keys->nItem; ++i) {
            std::string key = TLIBCSzListGet(keys.get(), i);
            const char *value = TLIBCSzHashGetValue(n->pHash, key.c_str());
            if (key.empty() || key != Trim(key) || key[0] == '[' || key.find_first_of("=\r\n") != std::string::npos) {
                return refuse("the key \"" + tovu::Shown(key) + "\" of " + section,
                              "is empty, starts with \"[\" or a blank, or holds \"=\" or a line break");
            }
            if (value != nullptr && std::strpbrk(value, "\r\n") != nullptr) {
                return refuse("the value of " + tovu::Shown(key) + " in " + section, "holds a line break");
            }
        }
    }
    return true;
}

}  // namespace

bool WriteSettings(const char *path, const HashNode *list, std::string *problem, bool replacingBroken) {
    if (!Writable(list, problem)) { return false; }
    std::string content;
    if (access(path, F_OK) == 0) {
        // Read again: what is kept as the copy must be what is replaced.
        if (!ReadWhole(path, &content, problem) || (!replacingBroken && !ReadsBackCleanly(path, content, problem)) ||
            !KeepBackup(path, content, problem)) {
            return false;
        }
    }
    // The library's writers take no empty list: the last section removed leaves an empty file.
    if (list == nullptr) {
        if (!tovu::ReplaceFile(path, "", 0644)) {
            *problem = std::string("cannot write ") + path + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }
    errno = 0;
    int rc = std::strcmp(path, kRuleFile) == 0 ? TOVUPFRuleBuild(list) : TOVUGwRouterConfSet(list);
    if (rc != 0) {
        *problem = std::string("cannot write ") + path + (errno != 0 ? std::string(": ") + std::strerror(errno) : "");
        return false;
    }
    return true;
}

// Compares exactly, with case, unlike the duplicate check on reading. The result points into the
// given list and lives only as long as that list does; null means no match.
const HashNode *FindSection(const HashNode *list, const std::string &name) {
    for (const HashNode *n = list; n != nullptr; n = n->pNext) {
        if (name == n->szName) { return n; }
    }
    return nullptr;
}

bool PasswordDeciphers(const HashNode *router) {
    const char *stored = tovu::Value(router, "pass");
    if (stored == nullptr) { return true; }
    char plain[1024] = {};
    bool ok = TLIBCCryptSzDecrypt(stored, plain, sizeof plain) != 0;
    explicit_bzero(plain, sizeof plain);
    return ok;
}

bool RouterToApply(const std::string &given, std::string *router, std::string *problem) {
    Conf routers;
    if (!ReadSettings(kRouterFile, &routers, problem)) { return false; }
    std::string known;
    int count = 0;
    for (const HashNode *r = routers.get(); r != nullptr; r = r->pNext) {
        known += std::string(count++ > 0 ? ", " : "") + r->szName;
    }
    char picked[64] = {};
    int how = TOVUPFRouterChoose(given.c_str(), picked, sizeof picked);
    if (how == TOVUPF_ROUTER_NONE) {
        *problem = std::string("no routers in ") + kRouterFile +
                   " and no default gateway; add one with 'pfctl router set ROUTER-IP ...'";
        return false;
    }
    if (how == TOVUPF_ROUTER_AMBIGUOUS) {
        *problem = std::string(kRouterFile) + " holds several routers (" + known + ") and there is no default gateway: name one";
        return false;
    }
    if (how < 0) {
        *problem = "cannot choose the router";
        return false;
    }
    const std::string wanted = picked;
    const HashNode *chosen = FindSection(routers.get(), wanted);
    if (chosen == nullptr) {
        *problem = "no router " + wanted + " in " + kRouterFile + (count > 0 ? " (it holds " + known + ")" : "") +
                   "; add it with 'pfctl router set " + wanted + " ...'";
        return false;
    }
    if (!PasswordDeciphers(chosen)) {
        *problem = "the stored password of router " + wanted +
                   " cannot be deciphered on this machine (was /etc/tovu/pf_secret.key replaced?); set it again "
                   "with 'pfctl router set " + wanted + " --password'";
        return false;
    }
    *router = wanted;
    return true;
}

}  // namespace pfctl

