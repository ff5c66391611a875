// pfctl's verbs as one table: the words that name each, the options it takes, its handler and
// its help. The command line is read against it, so a verb sees only its own options.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "pfctl.h"

namespace pfctl {

// One option of a verb. A value is given as "--opt value" or "--opt=value"; an alias means the
// same option ("-o" and "--output") and is reported to the handler under name.
struct OptionSpec {
    const char *name;
    bool takesValue;
    const char *alias = nullptr;
};

using Handler = int (*)(const Args &args);

struct Verb {
    const char *words;  // "router detect"
    // Besides these, every verb takes --help (-h), --verbose (-v) and "--".
    std::vector<OptionSpec> options;
    Handler handler;
    const char *synopsis;  // its usage after the words; a '\n' starts an indented continuation line
    const char *summary;   // its line in the list of commands
    const char *help;      // its --help below the usage
};

// The first word that several verbs share ("router"), and what they are for together.
struct Group {
    const char *word;
    const char *help;
};

const std::vector<Verb> &Verbs();
const std::vector<Group> &Groups();

// Reads the command line (without the program's name) against the table and runs the verb it
// names; returns the exit status.
int Run(const std::vector<std::string> &line);

}  // namespace pfctl
