// Options as rows: each row holds an option's spellings, whether it takes a value, its
// help and what it sets, so that an option is written once and both the parsing and the
// help lines come from it. Used by vrel, vrel-mount and vrel-oss-server; it depends on
// nothing else.
#ifndef VREL_TOOL_OPTION_ROWS_H
#define VREL_TOOL_OPTION_ROWS_H

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace vrel::options {

// What the parser and the help need of a row, whatever it sets.
struct Spelling {
    std::string_view name;    // "--bucket"; empty for a row of a letter only
    char letter = 0;          // 'j' for -j; 0 for none
    std::string_view value;   // the value's name in the help ("NAME"); empty: a flag
    std::string_view label;   // the help's left column, when the spellings alone do not say it
    std::string_view help;    // its lines in the help; empty: the row has no line of its own
    bool secret = false;      // the value is overwritten in argv once read

    bool takesValue() const { return !value.empty(); }
};

// A row over the settings Target it sets. A flag row sets *flag, or calls take with an
// empty value; a value row keeps its value in *text, or calls take, which answers why it
// refuses the value (empty when taken).
template <class Target>
struct OptionRow {
    std::string_view name = {};
    char letter = 0;
    std::string_view value = {};
    std::string_view label = {};
    std::string_view help = {};
    bool secret = false;
    bool Target::*flag = nullptr;
    std::string Target::*text = nullptr;
    std::string (*take)(Target &, const std::string &value) = nullptr;
};

// One table of rows bound to what they set, as the parser and the help see it.
class RowSet {
  public:
    virtual size_t size() const = 0;
    virtual Spelling spelling(size_t row) const = 0;
    // Sets what the row sets (value empty for a flag); why it refuses, empty when taken.
    virtual std::string take(size_t row, const std::string &value) const = 0;

  protected:
    ~RowSet() = default;
};

template <class Target>
class Rows final : public RowSet {
  public:
    Rows(std::span<const OptionRow<Target>> rows, Target &target) : rows_(rows), target_(target) {}
    size_t size() const override { return rows_.size(); }
    Spelling spelling(size_t row) const override {
        const OptionRow<Target> &r = rows_[row];
        return {r.name, r.letter, r.value, r.label, r.help, r.secret};
    }
    std::string take(size_t row, const std::string &value) const override {
        const OptionRow<Target> &r = rows_[row];
        if (r.flag != nullptr) {
            target_.*r.flag = true;
            return {};
        }
        if (r.text != nullptr) {
            target_.*r.text = value;
            return {};
        }
        return r.take(target_, value);
    }

  private:
    std::span<const OptionRow<Target>> rows_;
    Target &target_;
};

// A row found among the tables; false when there is none.
struct Found {
    const RowSet *set = nullptr;
    size_t row = 0;
    explicit operator bool() const { return set != nullptr; }
    Spelling spelling() const { return set->spelling(row); }
    std::string take(const std::string &value) const { return set->take(row, value); }
};

using Tables = std::span<const RowSet *const>;

Found findName(Tables tables, std::string_view name);
Found findLetter(Tables tables, char letter);
// The row a whole word spells: "-x" by its letter, any other word by its name.
Found findWord(Tables tables, std::string_view word);

enum class Grammar {
    kCombinedLetters,   // -lh is -l -h; -j4 and -j 4 give -j its value; "-" is an argument
    kWordPerOption,     // each word is one option (-f, -j 4); "-" is a word no row spells
};

struct Problem {
    enum class Kind { kNone, kUnknown, kNoValue, kRefused } kind = Kind::kNone;
    std::string word;   // the option as given: "-x", or "--name" without its "=value"
    Spelling row;       // kNoValue and kRefused: the row
    std::string why;    // kRefused: the row's text, or the argument's
};

// The problem as the tools say it: "unknown option WORD", "option WORD needs a value",
// or the refusal's own text.
std::string describe(const Problem &problem);

// Reads argv[1..argc) through the rows of tables: "--name=value" and "--name value" for
// a value row, letters as the grammar says, "--" ends the options. Every word that is no
// option goes to argument, whose nonempty answer stops the reading as a refusal. A secret
// row's value is overwritten with 'x' in argv as it is read. Stops at the first problem.
Problem parseArguments(int argc, char **argv, Grammar grammar, Tables tables,
                       const std::function<std::string(std::string_view)> &argument);

// The help lines of the rows: two blanks, the label, the help from column on with its
// further lines indented to it; a label too wide for the column puts the help on the
// next line. A row without help has no line.
std::string helpLines(const RowSet &rows, size_t column);

// The help lines of a table bound to nothing.
template <class Target>
std::string helpLines(std::span<const OptionRow<Target>> rows, size_t column) {
    Target unused{};
    return helpLines(Rows<Target>(rows, unused), column);
}

}  // namespace vrel::options

#endif
