// pfctl model draft: what the drafter reads in a router's pages. A small forgiving tag scanner:
// tags with their attributes, the options of selects, the visible text between two places.
#include <cctype>

#include "draft.h"

namespace pfctl::draft {

// The first of several attributes with the same name wins. A missing attribute and an empty one
// both give an empty string; Has tells them apart. Tags stores names in lower case, so n must be
// lower case too.
std::string Tag::Attr(const std::string &n) const {
    for (const auto &a : attributes) {
        if (a.name == n) { return a.value; }
    }
    return {};
}

bool Tag::Has(const std::string &n) const {
    for (const auto &a : attributes) {
        if (a.name == n) { return true; }
    }
    return false;
}

// Makes one pass and never reads its own output again, so "&amp;lt;" becomes "&lt;" and not "<".
// References it does not know stay as they are written.
std::string UnescapeHtml(const std::string &text) {
    static const struct {
        const char *name;
        char c;
    } kNamed[] = {{"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}, {"nbsp", ' '}};
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::size_t semi = text[i] == '&' ? text.find(';', i) : std::string::npos;
        // A ";" more than 10 characters away is taken as unrelated, so the "&" of ordinary text or
        // of an address is copied as it is.
        if (semi == std::string::npos || semi - i > 10) {
            out += text[i];
            continue;
        }
        std::string ref = text.substr(i + 1, semi - i - 1);
        bool done = false;
        for (const auto &n : kNamed) {
            if (ref == n.name) {
                out += n.c;
                done = true;
            }
        }
        if (!done && ref.size() > 1 && ref[0] == '#') {
            // Both forms are read: "&#65;" and "&#x41;" each give "A".
            long code = ref[1] == 'x' || ref[1] == 'X' ? std::strtol(ref.c_str() + 2, nullptr, 16) : std::strtol(ref.c_str() + 1, nullptr, 10);
            // Only codes that fit one ASCII byte are replaced. Zero is left out as well, which is
            // also what strtol returns when there are no digits.
            if (code > 0 && code < 128) {
                out += static_cast<char>(code);
                done = true;
            }
        }
        if (done) {
            // The loop's own step then moves past the ";".
            i = semi;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Returns the tags as a flat list in page order, closing ones named with a slash, such as
// "/select". Begin is the offset of "<" and end the one just past ">", so the text after a tag
// runs from its end to the next tag's begin.
std::vector<Tag> Tags(const std::string &page) {
    std::vector<Tag> tags;
    std::size_t i = 0;
    const std::size_t n = page.size();
    while ((i = page.find('<', i)) != std::string::npos) {
        std::size_t j = i + 1;
        if (page.compare(i, 4, "<!--") == 0) {
            std::size_t close = page.find("-->", i + 4);
            // A comment that is never closed swallows the rest of the page.
            i = close == std::string::npos ? n : close + 3;
            continue;
        }
        Tag t;
        t.begin = i;
        bool closing = j < n && page[j] == '/';
        if (closing) { ++j; }
        std::size_t nameStart = j;
        // The "!" lets "<!DOCTYPE html>" through as a tag named "!doctype".
        while (j < n && (std::isalnum(static_cast<unsigned char>(page[j])) || page[j] == '-' || page[j] == '!')) { ++j; }
        // A "<" with no name after it, as in "a < b", is text; the scan goes on one character
        // later.
        if (j == nameStart) {
            ++i;
            continue;
        }
        t.name = Lower(page.substr(nameStart, j - nameStart));
        if (closing) { t.name.insert(0, 1, '/'); }
        // Attributes up to the ">" that is not inside quotes.
        while (j < n && page[j] != '>') {
            if (std::isspace(static_cast<unsigned char>(page[j])) || page[j] == '/') {
                ++j;
                continue;
            }
            std::size_t an = j;
            while (j < n && !std::isspace(static_cast<unsigned char>(page[j])) && page[j] != '=' && page[j] != '>' && page[j] != '/') { ++j; }
            NameValue attr{Lower(page.substr(an, j - an)), {}};
            while (j < n && std::isspace(static_cast<unsigned char>(page[j]))) { ++j; }
            // Without "=" the attribute is kept with an empty value, as in "<option selected>".
            if (j < n && page[j] == '=') {
                ++j;
                while (j < n && std::isspace(static_cast<unsigned char>(page[j]))) { ++j; }
                if (j < n && (page[j] == '"' || page[j] == '\'')) {
                    char q = page[j++];
                    std::size_t close = page.find(q, j);
                    // A quote that is never closed takes the rest of the page as the value.
                    if (close == std::string::npos) { close = n; }
                    attr.value = UnescapeHtml(page.substr(j, close - j));
                    j = close < n ? close + 1 : n;
                } else {
                    std::size_t vs = j;
                    // A "/" does not end an unquoted value, so href=/a/b.html stays whole.
                    while (j < n && !std::isspace(static_cast<unsigned char>(page[j])) && page[j] != '>') { ++j; }
                    attr.value = UnescapeHtml(page.substr(vs, j - vs));
                }
            }
            // A stray "=" has no name before it: its value is read, so the scan moves on, and the
            // result is dropped.
            if (!attr.name.empty()) { t.attributes.push_back(std::move(attr)); }
        }
        t.end = j < n ? j + 1 : n;
        i = t.end;
        // The name is copied because the next line moves the tag away.
        std::string name = t.name;
        tags.push_back(std::move(t));
        // A script's or a style's text holds "<" that open no tag.
        if (name == "script" || name == "style") {
            // The scan resumes at the closing tag itself, which is then listed like any other. The
            // search covers at most 1 MiB; if it finds nothing there, the scan ends.
            std::size_t close = Lower(page.substr(i, std::min<std::size_t>(n - i, 1u << 20))).find("</" + name);
            i = close == std::string::npos ? n : i + close;
        }
    }
    return tags;
}

std::string TextBetween(const std::string &page, std::size_t begin, std::size_t end) {
    std::string text;
    bool inTag = false;
    for (std::size_t i = begin; i < end && i < page.size(); ++i) {
        char c = page[i];
        if (c == '<') {
            inTag = true;
            continue;
        }
        if (c == '>') {
            inTag = false;
            // A tag's end counts as a space, which keeps the texts of neighbouring cells apart:
            // "<td>A</td><td>B</td>" reads "A B".
            c = ' ';
        }
        if (inTag) { continue; }
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (!text.empty() && text.back() != ' ') { text += ' '; }
        } else {
            text += c;
        }
    }
    while (!text.empty() && text.back() == ' ') { text.pop_back(); }
    // References are undone last, so an "&lt;" in the text is not taken for the start of a tag.
    return UnescapeHtml(text);
}

std::vector<Select> Selects(const std::string &page) {
    std::vector<Select> selects;
    std::vector<Tag> tags = Tags(page);
    Select *open = nullptr;
    for (std::size_t k = 0; k < tags.size(); ++k) {
        const Tag &t = tags[k];
        if (t.name == "select") {
            selects.push_back({t.Attr("name"), {}});
            // Points into the vector, where the next push_back may move the elements. It is set
            // anew after each one and never used across it.
            open = &selects.back();
        } else if (t.name == "/select") {
            open = nullptr;
        } else if (t.name == "option" && open != nullptr) {
            // The label ends at the next tag of whatever kind, since pages often leave out
            // "</option>".
            std::size_t stop = k + 1 < tags.size() ? tags[k + 1].begin : page.size();
            std::string label = TextBetween(page, t.end, stop);
            // Has is asked, not whether the value is empty: value="" stays empty, while an option
            // without the attribute takes its label as value.
            open->options.push_back({t.Has("value") ? t.Attr("value") : label, label});
        }
    }
    return selects;
}

}  // namespace pfctl::draft
