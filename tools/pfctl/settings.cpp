// The settings files as pfctl edits them: read with the core's own reader (which neither
// deciphers nor drops a section), refused whole when they would not read back as they are, and
// replaced with the previous file kept beside them as FILE.bak.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>


#include "lib/internal/replace_file.h"
#include "pfctl.h"

namespace pfctl {

namespace {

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

// A rewrite keeps exactly what the core's reader saw, so any line that reader skips or reads
// differently would be lost by it: such a file is left for a person to mend.
bool ReadsBackCleanly(const char *path, const std::string &content, std::string *problem) {
    std::set<std::string> sections;
    std::set<std::string> keys;
    bool inSection = false;
    int number = 0;
    std::size_t pos = 0;
    auto bad = [&](const std::string &why) {
        *problem = std::string(path) + ":" + std::to_string(number) + ": " + why;
        return false;
    };
    while (pos < content.size()) {
        std::size_t end = content.find('\n', pos);
        if (end == std::string::npos) { end = content.size(); }
        std::string line = content.substr(pos, end - pos);
        pos = end + 1;
        ++number;
        if (!line.empty() && line.back() == '\r') { line.pop_back(); }
        for (unsigned char c : line) {
            if ((c < 0x20 && c != '\t') || c == 0x7f) { return bad("holds control bytes: not a settings file"); }
        }
        std::string trimmed = Trim(line);
        if (trimmed.empty()) { continue; }
        if (trimmed[0] == '[') {
            std::size_t close = trimmed.rfind(']');
            if (close == std::string::npos || close == 0) { return bad("a \"[\" line that names no section"); }
            std::string name = Lower(trimmed.substr(1, close - 1));
            if (!sections.insert(name).second) { return bad("section [" + trimmed.substr(1, close - 1) + "] is given twice"); }
            keys.clear();
            inSection = true;
            continue;
        }
        std::size_t eq = line.find('=');
        if (eq == std::string::npos) { return bad("neither a [section] nor a key=value line"); }
        std::string key = Trim(line.substr(0, eq));
        if (key.empty()) { return bad("a value without a key"); }
        if (!inSection) { return bad("key \"" + key + "\" before the first [section]"); }
        if (!keys.insert(Lower(key)).second) { return bad("key \"" + key + "\" is given twice in its section"); }
    }
    return true;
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

bool WriteSettings(const char *path, const HashNode *list, std::string *problem) {
    std::string content;
    if (access(path, F_OK) == 0) {
        // Read again: what is kept as the copy must be what is replaced.
        if (!ReadWhole(path, &content, problem) || !ReadsBackCleanly(path, content, problem) ||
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
    int rc = std::strcmp(path, kRuleFile) == 0 ? TOVUPFRuleBuild(list) : TOVUGwRouterConfSet(list);
    if (rc != 0) {
        *problem = std::string("cannot write ") + path + " (a value with a line break, or the disk full?)";
        return false;
    }
    return true;
}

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

