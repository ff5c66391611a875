// pfctl db check: the module calls a description binds to its script's module lines, read the
// way the dispatcher reads them: the modules its name runs, its parameters split at every ","
// with nothing trimmed, the fetched request line and the helper scripts it starts.
#include <filesystem>

#include "db_check.h"

namespace pfctl::check {

namespace {

namespace fs = std::filesystem;

// The text with every variable taken out: blanks inside one (a module token's job tag) are no
// blanks of the address.
std::string Unfilled(const std::string &text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 2, "${") == 0) {
            int depth = 0;
            std::size_t j = i + 1;
            for (; j < text.size(); ++j) {
                if (text[j] == '{') { ++depth; }
                if (text[j] == '}' && --depth == 0) { break; }
            }
            if (j < text.size()) {
                out += 'x';
                i = j;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

bool Known(const std::string &name) {
    const auto &modules = KnownModules();
    return std::find(modules.begin(), modules.end(), name) != modules.end();
}

}  // namespace

void CheckModuleCalls(const Desc &desc, const std::string &dir, Report *report) {
    for (const auto &s : desc.Sections()) {
        for (const auto &p : s.pairs) {
            if (!IsModuleText(p.key)) { continue; }
            auto at = [&](const std::string &text) { report->At(desc.Path(), p.line, text); };
            const std::string &call = p.value;
            std::size_t open = call.find('(');
            std::size_t close = call.rfind(')');
            std::string name = Trim(call.substr(0, open));
            // The dispatcher runs every module whose name the call's text holds.
            std::vector<std::string> runs;
            for (const std::string &m : KnownModules()) {
                if (call.find(m) != std::string::npos && std::find(runs.begin(), runs.end(), m) == runs.end()) { runs.push_back(m); }
            }
            std::string near = Nearest(name, KnownModules());
            if (runs.empty()) {
                at("binding of " + p.key + " names no module" + (near.empty() ? std::string(": it does nothing") : "; did you mean " + near + "?"));
                continue;
            }
            if (!Known(name)) {
                at("unknown module " + Quote(name) + ": the library runs " + runs.front() + ", whose name it holds" +
                   (near.empty() || near == runs.front() ? std::string() : "; did you mean " + near + "?"));
            }
            if (open == std::string::npos || close == std::string::npos || close < open) {
                at("binding of " + p.key + " is no call NAME(PARAMETERS): the library refuses it");
                continue;
            }
            // Split at every "," with nothing trimmed, as the dispatcher does.
            std::vector<std::string> params = Split(call.substr(open + 1, close - open - 1), ',');
            for (std::size_t i = 1; i < params.size(); ++i) {
                if (!params[i].empty() && (params[i][0] == ' ' || params[i][0] == '\t')) {
                    at("blank after the \",\" of parameter " + std::to_string(i + 1) + " of " + name +
                       ": a module takes it as part of the parameter (and finds nothing); write " + name + "(a,b) without blanks");
                    break;
                }
            }
            if (name.find("tovu_webpage_get") != std::string::npos) {
                std::string request = params[0].substr(MethodPrefix(desc, params[0]));
                if (params.size() > 1) {
                    at("the request line of tovu_webpage_get ends at its first \",\": write %2C for a comma in the address");
                } else if (Unfilled(request).find_first_of(" \t") != std::string::npos) {
                    at("raw blank in the fetched address: curl refuses it; write %20");
                }
            }
            if (name.find("tovu_exec_and_get_") != std::string::npos) {
                const std::string &helper = params[0];
                const bool named = !helper.empty() && helper.find('/') == std::string::npos;
                if (named && Holds(dir, helper.c_str()) && !IsPlainFile(fs::path(dir) / helper)) {
                    // As the model's own files: a link is never read through.
                    at("helper script " + Quote(helper) + " is not a plain file (a link or a device): db install refuses it");
                } else if (!named || !IsPlainFile(fs::path(dir) / helper)) {
                    at("helper script " + Quote(helper) + " is not in " + dir +
                       ": the call fails (helpers lie beside router.des; the local router's in /etc/portforward)");
                }
            }
        }
    }
}

}  // namespace pfctl::check
