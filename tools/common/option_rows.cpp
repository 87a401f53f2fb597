// The parser and the help layout over option rows.
#include "option_rows.h"

#include <algorithm>
#include <cstring>

namespace vrel::options {
namespace {

using Kind = Problem::Kind;

// The one place a secret leaves the process list: its value, as it stands in argv, is
// overwritten in place.
void blankSecret(char *value) { std::memset(value, 'x', std::strlen(value)); }

// Turns the row's answer into a Problem: an empty answer gives kNone, so the parsers can return
// this result as it stands, and any other text becomes a refusal carrying the row's spelling and
// its reason.
Problem taken(const Found &found, std::string word, const std::string &value) {
    std::string why = found.take(value);
    if (why.empty()) return {};
    return {Kind::kRefused, std::move(word), found.spelling(), std::move(why)};
}

// Gives the value row found its value: the text at inlineValue, or else the next word.
Problem give(const Found &found, std::string word, char *inlineValue, int argc, char **argv, int &i) {
    char *value = inlineValue;
    if (value == nullptr) {
        // The check comes before the increment, so argv is not read past argc. The next word is
        // taken whatever it looks like: "--bucket --long" gives the value "--long" if --bucket
        // takes one.
        if (i + 1 >= argc) return {Kind::kNoValue, std::move(word), found.spelling(), {}};
        // i is the loop variable of parseArguments, passed by reference: moving it here is what
        // keeps the value from being read again as a word.
        value = argv[++i];
    }
    // The copy must precede blankSecret: value points into argv itself, and the row would
    // otherwise receive the x's.
    const std::string text = value;
    if (found.spelling().secret) blankSecret(value);
    return taken(found, std::move(word), text);
}

Problem unknown(std::string_view word) { return {Kind::kUnknown, std::string(word), {}, {}}; }

// --name, --name=value or --name value.
Problem longOption(int argc, char **argv, int &i, Tables tables) {
    std::string_view name = argv[i];
    char *inlineValue = nullptr;
    // Only the first '=' splits, so "--name=a=b" has the value "a=b". "--name=" has an empty
    // inline value, which is not null, so the next word is left alone.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
        inlineValue = argv[i] + eq + 1;
        name = name.substr(0, eq);
    }
    const Found found = findName(tables, name);
    // A flag written with "=value" is reported as unknown, under its name without the value.
    if (!found || (!found.spelling().takesValue() && inlineValue != nullptr)) return unknown(name);
    if (!found.spelling().takesValue()) return taken(found, std::string(name), {});
    return give(found, std::string(name), inlineValue, argc, argv, i);
}

// -lh as -l -h; a letter that takes a value takes the rest of the word, or the next one.
Problem combinedLetters(int argc, char **argv, int &i, Tables tables) {
    const std::string_view word = argv[i];
    for (size_t at = 1; at < word.size(); ++at) {
        const std::string spelled = {'-', word[at]};
        const Found found = findLetter(tables, word[at]);
        if (!found) return unknown(spelled);
        // A letter with a value ends the word. In "-lj4", with -l a flag, j stands at 2 and its
        // value is the text from 3, "4"; in "-lj" nothing follows, so nullptr sends give() to the
        // next word.
        if (found.spelling().takesValue())
            return give(found, spelled, at + 1 < word.size() ? argv[i] + at + 1 : nullptr, argc, argv, i);
        if (Problem problem = taken(found, spelled, {}); problem.kind != Kind::kNone) return problem;
    }
    return {};
}

// -x as a word of its own; its value, if it takes one, is the next word.
Problem letterWord(int argc, char **argv, int &i, Tables tables) {
    const std::string_view word = argv[i];
    // Anything but two characters finds no row, so "-lh" is reported whole as unknown, and so is a
    // lone "-".
    const Found found = word.size() == 2 ? findLetter(tables, word[1]) : Found{};
    if (!found) return unknown(word);
    if (!found.spelling().takesValue()) return taken(found, std::string(word), {});
    return give(found, std::string(word), nullptr, argc, argv, i);
}

// A label set in the row wins and gets no value name added. Otherwise letter 'j', name "--jobs"
// and value "N" give "-j, --jobs N", and without the name "-j N".
std::string labelOf(const Spelling &s) {
    if (!s.label.empty()) return std::string(s.label);
    std::string label;
    if (s.letter != 0) label = std::string{'-', s.letter} + (s.name.empty() ? "" : ", ");
    label += s.name;
    if (s.takesValue()) label.append(" ").append(s.value);
    return label;
}

}  // namespace

// The first match in table order wins. Rows of a letter only have an empty name, so an empty word
// must be kept from matching them. The result points at the set, which has to outlive it.
Found findName(Tables tables, std::string_view name) {
    for (const RowSet *set : tables)
        for (size_t row = 0; row < set->size(); ++row)
            if (!name.empty() && set->spelling(row).name == name) return {set, row};
    return {};
}

// Letter 0 marks a row without a letter and therefore never matches.
Found findLetter(Tables tables, char letter) {
    for (const RowSet *set : tables)
        for (size_t row = 0; row < set->size(); ++row)
            if (letter != 0 && set->spelling(row).letter == letter) return {set, row};
    return {};
}

Found findWord(Tables tables, std::string_view word) {
    if (word.size() == 2 && word[0] == '-' && word[1] != '-') return findLetter(tables, word[1]);
    return findName(tables, word);
}

std::string describe(const Problem &problem) {
    switch (problem.kind) {
        case Kind::kNone: break;
        case Kind::kUnknown: return "unknown option " + problem.word;
        case Kind::kNoValue: return "option " + problem.word + " needs a value";
        case Kind::kRefused: return problem.why;
    }
    return {};
}

Problem parseArguments(int argc, char **argv, Grammar grammar, Tables tables,
                       const std::function<std::string(std::string_view)> &argument) {
    bool optionsDone = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        // Testing optionsDone first makes every word after "--" an argument, even "-l" or a second
        // "--".
        if (optionsDone || !word.starts_with('-') || (word == "-" && grammar == Grammar::kCombinedLetters)) {
            if (std::string why = argument(word); !why.empty()) return {Kind::kRefused, std::string(word), {}, why};
            continue;
        }
        if (word == "--") {
            optionsDone = true;
            continue;
        }
        // The "--" prefix is tested before the grammar, so long options read the same under both
        // grammars. Each parser may move i on past a value it consumed.
        Problem problem = word.starts_with("--")                   ? longOption(argc, argv, i, tables)
                          : grammar == Grammar::kCombinedLetters ? combinedLetters(argc, argv, i, tables)
                                                                 : letterWord(argc, argv, i, tables);
        if (problem.kind != Kind::kNone) return problem;
    }
    return {};
}

std::string helpLines(const RowSet &rows, size_t column) {
    std::string out;
    for (size_t row = 0; row < rows.size(); ++row) {
        const Spelling s = rows.spelling(row);
        if (s.help.empty()) continue;
        const std::string label = "  " + labelOf(s);
        // The label must be strictly narrower than the column, so that at least one blank
        // separates it from the help: for column 20, a label of 19 gets one blank and one of 20
        // moves the help to the next line.
        out += label.size() < column ? label + std::string(column - label.size(), ' ')
                                     : label + "\n" + std::string(column, ' ');
        for (size_t from = 0; from < s.help.size();) {
            // Without a further newline find gives npos, which min cuts to the size, and from then
            // passes the end. For "a\nb", end is 1 and then 3; a trailing newline adds no blank
            // line.
            const size_t end = std::min(s.help.find('\n', from), s.help.size());
            if (from != 0) out += std::string(column, ' ');
            out.append(s.help.substr(from, end - from)).append("\n");
            from = end + 1;
        }
    }
    return out;
}

}  // namespace vrel::options
