// pfctl: the administrator's and the database author's command line over the library.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <tovu/portforward.h>

#include "lib/internal/address.h"
#include "lib/internal/holders.h"
#include "lib/internal/paths.h"

namespace pfctl {

constexpr const char *kRuleFile = tovu::paths::kRuleConf;
constexpr const char *kRouterFile = tovu::paths::kRouterConf;
constexpr const char *kDbRoot = tovu::paths::kDbRoot;

// Set by --verbose: the library's log lines are copied to standard error.
extern bool gVerbose;

// Exit statuses: 0 done, 1 failed (or, for db check, problems found), 2 bad command line; apply
// also 3 (sent, not confirmed) and 4 (the router has no public address); reach 5 (unknown).
constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr int kNoPublicAddress = 4;

struct ConfDeleter {
    void operator()(HashNode *p) const { TOVUPFConfFree(p); }
};
using Conf = std::unique_ptr<HashNode, ConfDeleter>;

struct ListDeleter {
    void operator()(SzList *p) const { TLIBCSzListFree(p); }
};
using List = std::unique_ptr<SzList, ListDeleter>;

// "pfctl: " and the message on standard error; returns kFailed.
int Error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The message, then a pointer to the command's help, on standard error; returns kUsage. The
// command is the verb's words ("router set"), or empty for pfctl itself.
int UsageError(const std::string &command, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// A verb's command line after its words: the options it takes, by their first name and in
// command-line order, and the operands.
struct Args {
    std::vector<std::string> operands;
    std::vector<std::pair<std::string, std::string>> options;

    bool Has(const std::string &name) const;
    const std::string *Value(const std::string &name) const;  // the last one given
};

std::string Lower(std::string text);
std::string Trim(const std::string &text);
std::vector<std::string> Split(const std::string &text, char sep);

// The settings files as they are on disk, "pass" in its stored form. False, with the reason
// (FILE:LINE for a line that would not read back), when the file must not be rewritten. A missing
// file is an empty list.
bool ReadSettings(const char *path, Conf *out, std::string *problem);
// Replaces the file whole, keeping the one it replaces as FILE.bak.
bool WriteSettings(const char *path, const HashNode *list, std::string *problem);
const HashNode *FindSection(const HashNode *list, const std::string &name);
// False when the router's stored password no longer deciphers here (the machine's key lost).
bool PasswordDeciphers(const HashNode *router);


// The router a command means, by the library's choice (TOVUPFRouterChoose), checked for usable
// settings. False, with the reason in pfctl's words, when that names no usable router.
bool RouterToApply(const std::string &given, std::string *router, std::string *problem);

constexpr const char *kDefaultsFile = tovu::paths::kDefaults;
constexpr const char *kDbVersionFile = tovu::paths::kDbVersion;

// Text as the database's plain sources are: no control bytes but tab and line ends.
bool LooksLikeText(const std::string &content);
// The file run through the library's file cipher (which is its own inverse).
bool ReadThroughCipher(const std::string &path, std::string *content);
// Whether the defaults file gives the appliance's pf_cipher_key, without which the cipher's
// output could not be read there.
bool CipherKeySet();
// Installs the model folders at or below dir into the database; the reason on failure.
bool InstallModels(const std::string &dir, std::string *problem);
// Writes the model folders at or below src into out as the database holds them; the reason on
// failure.
bool BuildModels(const std::string &src, const std::string &out, std::string *problem);

// Holds the library's settings lock for a read-modify-write of rule.conf or router.conf, so
// that two commands (or a command and an apply) never lose each other's change.
class SettingsLock {
public:
    SettingsLock() : held_(TOVUPFLockAcquire(-1) == 0) {}
    ~SettingsLock() {
        if (held_) { TOVUPFLockRelease(); }
    }
    SettingsLock(const SettingsLock &) = delete;
    SettingsLock &operator=(const SettingsLock &) = delete;
    bool held() const { return held_; }

private:
    bool held_;
};

// The error of a command that could not take the settings lock.
int LockBusy();

// The verbs, as the command table names them; each gets only its own options and its operands.
int CmdApply(const Args &args);
int CmdRulesList(const Args &args);
int CmdRulesAdd(const Args &args);
int CmdRulesRemove(const Args &args);
int CmdRulesEnable(const Args &args);
int CmdRulesDisable(const Args &args);
int CmdRouterShow(const Args &args);
int CmdRouterSet(const Args &args);
int CmdRouterRemove(const Args &args);
int CmdRouterDetect(const Args &args);
int CmdModels(const Args &args);
int CmdMappings(const Args &args);
int CmdKeep(const Args &args);
int CmdReach(const Args &args);
int CmdDbVersion(const Args &args);
int CmdDbUpdate(const Args &args);
int CmdDbInstall(const Args &args);
int CmdDbCheck(const Args &args);
int CmdDbEncipher(const Args &args);
int CmdDbDecipher(const Args &args);
int CmdDbBuild(const Args &args);
int CmdDbPublish(const Args &args);
// "model draft RECORDING.har -o DIR ...": a router model drafted from a browser's recording.
int CmdModelDraft(const Args &args);
// The protocol keys of "router set" (--method, --upnp-url, --lease), checked, into *values;
// false after an error message.
bool ProtocolValues(const Args &args, std::vector<std::pair<const char *, std::string>> *values);
// Every folder at or below dir (dir first), found without following a link; false, with the
// reason, when dir is no folder, is "/", lies on a pseudo-file system (proc, sysfs, ...) or holds
// more than any folder of model sources.
bool FoldersAtOrBelow(const std::string &dir, std::vector<std::filesystem::path> *folders, std::string *problem);
// Whether dir has an entry name of any kind (a link is not followed).
bool Holds(const std::filesystem::path &dir, const char *name);
// Whether path is a plain file itself, not a link to one.
bool IsPlainFile(const std::filesystem::path &path);
// Checks every router description and operation script pair at or below dir; prints one line per
// problem ("file:line: text"). Returns the number of problems, or -1 when dir cannot be read.
int CheckDatabase(const std::string &dir, FILE *out);

}  // namespace pfctl
