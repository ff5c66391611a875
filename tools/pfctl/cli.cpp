// Reading pfctl's command line against the table of verbs: the leading words name the verb,
// the rest is read with that verb's options only.
#include <syslog.h>

#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"

namespace pfctl {

namespace {

constexpr const char *kAbout =
    "Port forwarding on the gateway router, through its own web pages or by UPnP IGD, NAT-PMP\n"
    "or PCP.\n";

constexpr const char *kEveryVerb =
    "  --verbose, -v    (with any command) copy the library's log lines, which say why something\n"
    "                   failed, to standard error\n"
    "  --help, -h       (anywhere in a command) the command's help\n"
    "  --               ends the options: what follows is taken as it is\n";

bool OptionLike(const std::string &word) { return word.size() >= 2 && word[0] == '-'; }
bool IsVerbose(const std::string &word) { return word == "-v" || word == "--verbose"; }
bool IsHelp(const std::string &word) { return word == "--help" || word == "-h"; }

// "router detect" starts with "router" and with "router detect", not with "rout".
bool StartsWithWords(const std::string &words, const std::string &prefix) {
    return words.rfind(prefix, 0) == 0 && (words.size() == prefix.size() || words[prefix.size()] == ' ');
}

const Verb *VerbNamed(const std::string &words) {
    for (const Verb &v : Verbs()) {
        if (words == v.words) { return &v; }
    }
    return nullptr;
}

bool LeadsToAVerb(const std::string &words) {
    for (const Verb &v : Verbs()) {
        if (StartsWithWords(v.words, words)) { return true; }
    }
    return false;
}

const Group *GroupNamed(const std::string &word) {
    for (const Group &g : Groups()) {
        if (word == g.word) { return &g; }
    }
    return nullptr;
}

// The words at the head of the line as far as they lead to a verb; "--" and -v may come
// among them ("pfctl -- apply", "pfctl -v router show").
struct Lead {
    std::string words;
    const Verb *verb = nullptr;
    std::size_t next = 0;  // the first word after them
    bool optionsDone = false;
};

Lead ReadLead(const std::vector<std::string> &line) {
    Lead lead;
    for (; lead.next < line.size(); ++lead.next) {
        const std::string &w = line[lead.next];
        if (!lead.optionsDone && IsVerbose(w)) {
            gVerbose = true;
            continue;
        }
        if (!lead.optionsDone && w == "--") {
            lead.optionsDone = true;
            continue;
        }
        if (!lead.optionsDone && OptionLike(w)) { break; }
        std::string longer = lead.words.empty() ? w : lead.words + " " + w;
        if (!LeadsToAVerb(longer)) { break; }
        lead.words = longer;
        if ((lead.verb = VerbNamed(lead.words)) != nullptr) {
            ++lead.next;
            break;
        }
    }
    return lead;
}

// "a, b and c" (or "a, b or c").
std::string Listed(const std::vector<std::string> &items, const char *last) {
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
        text += (i == 0 ? "" : i + 1 == items.size() ? last : ", ") + items[i];
    }
    return text;
}

const OptionSpec *FindOption(const std::vector<OptionSpec> &options, const std::string &name) {
    for (const OptionSpec &o : options) {
        if (name == o.name || (o.alias != nullptr && name == o.alias)) { return &o; }
    }
    return nullptr;
}

// "'db encipher', 'db decipher' and 'db publish'": the verbs that take the option.
std::string VerbsTaking(const std::string &name, const OptionSpec **spec) {
    std::vector<std::string> owners;
    for (const Verb &v : Verbs()) {
        if (const OptionSpec *o = FindOption(v.options, name)) {
            *spec = o;
            owners.push_back(std::string("'") + v.words + "'");
        }
    }
    return Listed(owners, " and ");
}

// The rest of a verb's line. The whole line is read even after a fault, so that --help
// anywhere in it is seen; *fault keeps the first one.
void ReadVerbLine(const Verb &verb, const std::vector<std::string> &line, Lead lead, Args *args, bool *help,
                  std::string *fault) {
    auto note = [fault](const std::string &text) {
        if (fault->empty()) { *fault = text; }
    };
    for (std::size_t i = lead.next; i < line.size(); ++i) {
        const std::string &w = line[i];
        if (lead.optionsDone || !OptionLike(w)) {
            args->operands.push_back(w);
            continue;
        }
        if (w == "--") {
            lead.optionsDone = true;
            continue;
        }
        if (IsVerbose(w)) {
            gVerbose = true;
            continue;
        }
        if (IsHelp(w)) {
            *help = true;
            continue;
        }
        std::string name = w;
        std::string value;
        bool inlineValue = false;
        if (auto eq = w.find('='); eq != std::string::npos && w.rfind("--", 0) == 0) {
            name = w.substr(0, eq);
            value = w.substr(eq + 1);
            inlineValue = true;
        }
        const OptionSpec *own = FindOption(verb.options, name);
        const OptionSpec *spec = own;
        std::string owners = own != nullptr ? "" : VerbsTaking(name, &spec);
        if (spec == nullptr) {
            note("unknown option " + name);
            continue;
        }
        // Whatever follows an option that takes a value is its value, -v too; only a plea for
        // help is heard anywhere, since it changes nothing.
        bool needsNext = spec->takesValue && !inlineValue;
        bool missing = needsNext && i + 1 >= line.size();
        if (needsNext && !missing) { value = line[++i]; }
        *help = *help || (needsNext && IsHelp(value));
        if (own == nullptr) {
            note(name + " does not belong to '" + verb.words + "'; it is an option of " + owners);
        } else if (!spec->takesValue && inlineValue) {
            note(name + " takes no value");
        } else if (missing) {
            note(name + " needs a value");
        } else {
            args->options.emplace_back(own->name, value);
        }
    }
}

// "usage: pfctl router set ROUTER-IP ...", continuation lines under the synopsis.
void PrintUsage(const Verb &verb, const char *lead, FILE *out) {
    std::string head = std::string(lead) + "pfctl " + verb.words;
    std::string synopsis = verb.synopsis;
    std::string indent(head.size() + 1, ' ');
    std::size_t start = 0;
    bool first = true;
    while (start <= synopsis.size()) {
        std::size_t end = synopsis.find('\n', start);
        std::string part = synopsis.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (first) {
            std::fprintf(out, "%s%s%s\n", head.c_str(), part.empty() ? "" : " ", part.c_str());
        } else {
            std::fprintf(out, "%s%s\n", indent.c_str(), part.c_str());
        }
        first = false;
        if (end == std::string::npos) { break; }
        start = end + 1;
    }
}

void PrintVerbHelp(const Verb &verb) {
    PrintUsage(verb, "usage: ", stdout);
    std::printf("\n%s\n%s", verb.help, kEveryVerb);
}

void PrintCommandList(const std::string &group, FILE *out) {
    for (const Verb &v : Verbs()) {
        if (!group.empty() && !StartsWithWords(v.words, group)) { continue; }
        std::fprintf(out, "  %-15s %s\n", v.words, v.summary);
    }
}

void PrintGroupHelp(const Group &group) {
    const char *lead = "usage: ";
    for (const Verb &v : Verbs()) {
        if (StartsWithWords(v.words, group.word)) {
            PrintUsage(v, lead, stdout);
            lead = "       ";
        }
    }
    std::printf("\n%s\ncommands:\n", group.help);
    PrintCommandList(group.word, stdout);
    std::printf("\nRun 'pfctl %s COMMAND --help' for the options of a command.\n", group.word);
}

void PrintTopHelp(FILE *out) {
    std::fprintf(out, "usage: pfctl COMMAND [ARGS]\n\n%s\ncommands:\n", kAbout);
    PrintCommandList("", out);
    std::fprintf(out, "\n%s\nRun 'pfctl COMMAND --help' for the options of a command.\n", kEveryVerb);
}

// "missing show, set, remove or detect": the verbs below a group's word.
std::string VerbsBelow(const std::string &group) {
    std::vector<std::string> below;
    for (const Verb &v : Verbs()) {
        if (StartsWithWords(v.words, group)) { below.push_back(std::string(v.words).substr(group.size() + 1)); }
    }
    return Listed(below, " or ");
}

// A line that names no verb: help, a group's help, or what is wrong with it.
int WithoutVerb(const std::vector<std::string> &line, const Lead &lead) {
    bool help = false;
    const std::string *stray = nullptr;  // the first word that named nothing
    bool strayIsOption = false;
    bool optionsDone = lead.optionsDone;
    for (std::size_t i = lead.next; i < line.size(); ++i) {
        if (!optionsDone && line[i] == "--") {
            optionsDone = true;
        } else if (!optionsDone && IsHelp(line[i])) {
            help = true;
        } else if (stray == nullptr && (optionsDone || !IsVerbose(line[i]))) {
            stray = &line[i];
            strayIsOption = !optionsDone && OptionLike(line[i]);
        }
    }
    const Group *group = lead.words.empty() ? nullptr : GroupNamed(lead.words);
    if (stray != nullptr && !strayIsOption) {
        if (group != nullptr) { return UsageError(lead.words, "unknown %s command '%s'", group->word, stray->c_str()); }
        return UsageError("", "unknown command '%s'", stray->c_str());
    }
    if (help) {
        if (group != nullptr) {
            PrintGroupHelp(*group);
        } else {
            PrintTopHelp(stdout);
        }
        return 0;
    }
    if (group == nullptr) {
        if (stray == nullptr) {
            PrintTopHelp(stderr);
            return kUsage;
        }
        return UsageError("", "unknown option '%s'", stray->c_str());
    }
    return UsageError(lead.words, "missing %s", VerbsBelow(lead.words).c_str());
}

}  // namespace

int Run(const std::vector<std::string> &line) {
    // "pfctl help [COMMAND...]" is "pfctl [COMMAND...] --help".
    if (!line.empty() && line.front() == "help") {
        std::vector<std::string> asked(line.begin() + 1, line.end());
        asked.push_back("--help");
        return Run(asked);
    }
    Lead lead = ReadLead(line);
    if (lead.verb == nullptr) { return WithoutVerb(line, lead); }
    Args args;
    bool help = false;
    std::string fault;
    ReadVerbLine(*lead.verb, line, lead, &args, &help, &fault);
    if (help) {
        PrintVerbHelp(*lead.verb);
        return 0;
    }
    if (!fault.empty()) { return UsageError(lead.verb->words, "%s", fault.c_str()); }
    // The library logs the reasons of its failures but never opens the log: its lines carry
    // pfctl's name, and --verbose copies them where a person at a terminal (or without a system
    // log, as in a container) sees them.
    openlog("pfctl", LOG_PID | (gVerbose ? LOG_PERROR : 0), LOG_USER);
    return lead.verb->handler(args);
}

}  // namespace pfctl
