// The keys of a router description that the library reads: where it reads each one and which
// values it acts on. A tool checking a database reads the same table.
#pragma once

namespace tovu {

enum class KeyPlace {
    kPage,    // [PF port page] and [PF range page]
    kGlobal,  // [global]
    kFirst,   // the first section of the file, whatever its name
    kPageOrGlobal,  // a PF page, else [global] for every job
};

enum class KeyValue {
    kText,    // any text
    kNumber,  // a leading decimal as "%d" reads it: blanks, a sign, digits, then anything
    kChoice,  // one of the listed words, compared without regard to case
};

struct DescKey {
    const char *key;
    KeyPlace place;
    KeyValue value;
    const char *const *choices;  // null-terminated, for kChoice
};

inline constexpr const char *kSingleOrMulti[] = {"single", "multi", nullptr};
inline constexpr const char *kYesOrNo[] = {"yes", "no", nullptr};
inline constexpr const char *kAllOrOne[] = {"all", "one", nullptr};
inline constexpr const char *kOneOrAll[] = {"one", "all", nullptr};
inline constexpr const char *kStatusRules[] = {"2xx", nullptr};

inline constexpr DescKey kDescKeys[] = {
    {"support port", KeyPlace::kPage, KeyValue::kChoice, kSingleOrMulti},
    {"support range", KeyPlace::kPage, KeyValue::kChoice, kSingleOrMulti},
    {"support mix port and range", KeyPlace::kPage, KeyValue::kChoice, kYesOrNo},
    {"add type", KeyPlace::kPage, KeyValue::kChoice, kAllOrOne},
    {"delete type", KeyPlace::kPage, KeyValue::kChoice, kOneOrAll},
    {"submit post", KeyPlace::kPage, KeyValue::kChoice, kYesOrNo},
    {"max rule", KeyPlace::kPage, KeyValue::kNumber, nullptr},
    {"rule id start", KeyPlace::kPage, KeyValue::kText, nullptr},
    {"token delimiter", KeyPlace::kPage, KeyValue::kText, nullptr},
    {"range delimiter", KeyPlace::kPage, KeyValue::kText, nullptr},
    {"http header", KeyPlace::kPage, KeyValue::kText, nullptr},
    {"tcp", KeyPlace::kPage, KeyValue::kText, nullptr},
    {"udp", KeyPlace::kPage, KeyValue::kText, nullptr},
    {"tcp_udp", KeyPlace::kPage, KeyValue::kText, nullptr},
    {"post login", KeyPlace::kGlobal, KeyValue::kChoice, kYesOrNo},
    {"post logout", KeyPlace::kGlobal, KeyValue::kChoice, kYesOrNo},
    {"digest", KeyPlace::kGlobal, KeyValue::kChoice, kYesOrNo},
    // What a model opts into: each request line names its method; the login sends its cookies.
    {"method per request", KeyPlace::kGlobal, KeyValue::kChoice, kYesOrNo},
    {"login sends cookies", KeyPlace::kGlobal, KeyValue::kChoice, kYesOrNo},
    // Read by the apply road, which judges the answers and reads the router's table back.
    {"logged in text", KeyPlace::kGlobal, KeyValue::kText, nullptr},
    {"answer status", KeyPlace::kPageOrGlobal, KeyValue::kChoice, kStatusRules},
    {"error text", KeyPlace::kPageOrGlobal, KeyValue::kText, nullptr},
    {"success text", KeyPlace::kPageOrGlobal, KeyValue::kText, nullptr},
    {"table entry", KeyPlace::kPage, KeyValue::kText, nullptr},
    // The words the table page shows for each protocol where they differ from what the form takes
    // (tcp, udp, tcp_udp): a row's ${proto} is read back through them.
    {"table tcp", KeyPlace::kPage, KeyValue::kText, nullptr},
    {"table udp", KeyPlace::kPage, KeyValue::kText, nullptr},
    {"table tcp_udp", KeyPlace::kPage, KeyValue::kText, nullptr},
    // The router's status page ([read status] of the script) shows its outside address right
    // after this text.
    {"outside address after", KeyPlace::kGlobal, KeyValue::kText, nullptr},
    {"router type", KeyPlace::kFirst, KeyValue::kText, nullptr},
    {"default user", KeyPlace::kFirst, KeyValue::kText, nullptr},
    {"default pass", KeyPlace::kFirst, KeyValue::kText, nullptr},
};

// A key the library reads, spelled as in the table: a key that is not there fails the build,
// so the table stays the whole list.
consteval const char *Key(const char *name) {
    for (const DescKey &k : kDescKeys) {
        const char *a = k.key;
        const char *b = name;
        while (*a != '\0' && *a == *b) { ++a, ++b; }
        if (*a == *b) { return k.key; }
    }
    throw "not a description key the library knows";
}

// Script sections that the apply road runs as jobs of their own, beside the job sections.
inline constexpr const char *kRoadSections[] = {"check login", "read table", "read status", nullptr};

}  // namespace tovu
