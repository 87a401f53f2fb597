// The option parser of the tools over the connection rows vrel and vrel-mount share and
// a small table of a program's own: both grammars (vrel's combined letters, the mount's
// word per option), values inline and in the next word, what is refused and why, the
// blanking of secrets in argv, and the help lines laid out from the rows.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "connection.h"
#include "option_rows.h"

namespace {

using vrel::options::Grammar;
using vrel::options::Problem;
using vrel::tool::ConnectionSettings;

// The rows below write into this through member pointers or their take functions. jobs keeps the
// text as given, so a test sees exactly what reached the row.
struct Own {
    bool force = false;
    bool quiet = false;
    std::string jobs;
    std::vector<std::string> arguments;
};

// Each row has a different shape: a flag with name and letter, a flag with a letter alone and no
// help, an option that checks its value, and one whose label replaces the generated text in the
// help.
constexpr vrel::options::OptionRow<Own> kOwnRows[] = {
    {.name = "--force", .letter = 'f', .help = "no failure", .flag = &Own::force},
    {.letter = 'q', .flag = &Own::quiet},
    {.name = "--jobs", .letter = 'j', .value = "N", .help = "at once\nin processes",
     .take = [](Own &o, const std::string &v) {
         // A take function returns an empty string to accept the value, or the message to show. It
         // returns before storing, so a refused value leaves jobs as it was.
         if (v == "0") return std::string("-j takes at least 1");
         o.jobs = v;
         return std::string();
     }},
    {.name = "--include", .value = "PATTERN", .label = "--include PATTERN, --exclude PATTERN", .help = "a filter",
     .take = [](Own &, const std::string &) { return std::string(); }},
};

// argv as a program gets it: words it may overwrite.
struct Argv {
    explicit Argv(const std::vector<std::string> &words) : storage(words) {
        // The program name goes in as argv[0] before any pointer is taken, because inserting moves
        // the strings and would leave earlier pointers dangling.
        storage.insert(storage.begin(), "program");
        // The pointers lead into the strings of storage, so storage must not change size after
        // this. A copy of the struct would still point at the original's words.
        for (std::string &w : storage) pointers.push_back(w.data());
    }
    // Reads through the pointers, so it shows what the parser left in place. Every word is
    // followed by a blank, the last one too, which lets a test search for a whole word such as "
    // kept ".
    std::string joined() const {
        std::string out;
        for (const char *w : pointers) out += std::string(w) + " ";
        return out;
    }
    std::vector<std::string> storage;
    std::vector<char *> pointers;
};

struct Parsed {
    Problem problem;
    ConnectionSettings connection;
    Own own;
    std::string argv;   // after the parse, words joined by blanks
};

// Runs one parse over a fresh argv with both tables bound to the result, so values land directly
// in p.connection and p.own. It returns the problem, the settings and the words as the parser left
// them.
Parsed parse(Grammar grammar, const std::vector<std::string> &words) {
    Parsed p;
    Argv argv(words);
    const vrel::options::Rows<ConnectionSettings> shared(vrel::tool::connectionRows(), p.connection);
    const vrel::options::Rows<Own> own(kOwnRows, p.own);
    // Both tables are searched in one parse, so shared options and the program's own may be mixed
    // in any order on the line.
    const vrel::options::RowSet *const tables[] = {&shared, &own};
    p.problem = vrel::options::parseArguments(static_cast<int>(argv.pointers.size()), argv.pointers.data(), grammar,
                                              tables, [&](std::string_view arg) {
                                                  // The callback gets the words that are no options.
                                                  // An empty string accepts the word; the literal word
                                                  // "refused" plays an argument the program rejects,
                                                  // which the parser must report as kRefused.
                                                  if (arg == "refused") return std::string("no such argument");
                                                  p.own.arguments.emplace_back(arg);
                                                  return std::string();
                                              });
    // Taken after the parse, since blanking secrets happens while the words are read.
    p.argv = argv.joined();
    return p;
}

// Tests of behaviour common to both grammars loop over these two, while cases that differ name
// their grammar themselves.
constexpr Grammar kBoth[] = {Grammar::kCombinedLetters, Grammar::kWordPerOption};

TEST(CliOptionRows, ValuesInlineOrInTheNextWordReachTheirRows) {
    for (Grammar grammar : kBoth) {
        SCOPED_TRACE(static_cast<int>(grammar));
        // The line mixes the forms on purpose: a value after "=", a value in the next word, an
        // empty value, and an argument between options. After "--" even --bucket is an argument,
        // and the "--" itself is dropped.
        Parsed p = parse(grammar, {"--bucket=b1", "--key-id", "id", "--endpoint=", "-j", "4", "--retries=2", "a",
                                   "--force", "--", "--bucket", "-"});
        EXPECT_EQ(p.problem.kind, Problem::Kind::kNone) << vrel::options::describe(p.problem);
        EXPECT_EQ(p.connection.bucket, "b1");
        EXPECT_EQ(p.connection.keyId, "id");
        // "--endpoint=" gives an empty value, which is not the same as leaving the option out; the
        // separate flag keeps the two apart.
        EXPECT_TRUE(p.connection.endpointGiven);
        EXPECT_EQ(p.connection.endpoint, "");
        EXPECT_EQ(p.connection.retries, 2);
        EXPECT_TRUE(p.connection.retriesSet);
        EXPECT_EQ(p.own.jobs, "4");
        EXPECT_TRUE(p.own.force);
        EXPECT_EQ(p.own.arguments, (std::vector<std::string>{"a", "--bucket", "-"}));
        // A value that holds "=" keeps it past the first one.
        EXPECT_EQ(parse(grammar, {"--bucket=a=b"}).connection.bucket, "a=b");
    }
}

// The two grammars split a word differently, and the message shows it. With combined letters -fx
// takes f and then reports -x; with a word per option -fq is one unknown name. An unknown long
// option is named without its "=" part, so --colour=red is reported as --colour.
TEST(CliOptionRows, EachProblemNamesTheWordAsGiven) {
    const struct {
        Grammar grammar;
        std::vector<std::string> words;
        Problem::Kind kind;
        // For a refused value the text is the row's own message, or that of the argument callback,
        // with nothing added in front.
        const char *text;
    } cases[] = {
        {Grammar::kCombinedLetters, {"--colour"}, Problem::Kind::kUnknown, "unknown option --colour"},
        {Grammar::kWordPerOption, {"--colour=red"}, Problem::Kind::kUnknown, "unknown option --colour"},
        {Grammar::kCombinedLetters, {"--force=yes"}, Problem::Kind::kUnknown, "unknown option --force"},
        {Grammar::kWordPerOption, {"--force=yes"}, Problem::Kind::kUnknown, "unknown option --force"},
        {Grammar::kCombinedLetters, {"-fx"}, Problem::Kind::kUnknown, "unknown option -x"},
        {Grammar::kWordPerOption, {"-fq"}, Problem::Kind::kUnknown, "unknown option -fq"},
        {Grammar::kWordPerOption, {"-j4"}, Problem::Kind::kUnknown, "unknown option -j4"},
        {Grammar::kWordPerOption, {"-"}, Problem::Kind::kUnknown, "unknown option -"},
        {Grammar::kCombinedLetters, {"--bucket"}, Problem::Kind::kNoValue, "option --bucket needs a value"},
        {Grammar::kWordPerOption, {"a", "--token"}, Problem::Kind::kNoValue, "option --token needs a value"},
        {Grammar::kCombinedLetters, {"-fj"}, Problem::Kind::kNoValue, "option -j needs a value"},
        {Grammar::kWordPerOption, {"-j"}, Problem::Kind::kNoValue, "option -j needs a value"},
        {Grammar::kCombinedLetters, {"-j0"}, Problem::Kind::kRefused, "-j takes at least 1"},
        {Grammar::kWordPerOption, {"--jobs=0"}, Problem::Kind::kRefused, "-j takes at least 1"},
        {Grammar::kCombinedLetters, {"--retries", "0"}, Problem::Kind::kRefused,
         "--retries takes a whole number of at least 1, not '0'"},
        {Grammar::kWordPerOption, {"--retry-interval=x"}, Problem::Kind::kRefused,
         "--retry-interval takes microseconds (0 or more), not 'x'"},
        {Grammar::kWordPerOption, {"refused"}, Problem::Kind::kRefused, "no such argument"},
    };
    for (const auto &c : cases) {
        // The last word identifies the case in a failure message.
        SCOPED_TRACE(c.words.back());
        Parsed p = parse(c.grammar, c.words);
        EXPECT_EQ(p.problem.kind, c.kind);
        EXPECT_EQ(vrel::options::describe(p.problem), c.text);
    }
    // The first problem stops the reading: what follows is not taken.
    Parsed stopped = parse(Grammar::kCombinedLetters, {"--colour", "--bucket", "b"});
    // --bucket b is valid in itself, so an empty bucket shows that reading ended at --colour.
    EXPECT_EQ(stopped.connection.bucket, "");
}

// The parser has to copy a secret into the settings first and then overwrite the word in argv,
// where other processes could read it from the process list. Both halves are checked: the settings
// hold the value and the words no longer do.
TEST(CliOptionRows, ASecretLeavesArgvInEveryForm) {
    const std::string secret = "s3cr3t-Value", token = "t0ken-Value";
    // Secrets in the next word, after "=", and one of each with an ordinary option behind them.
    const std::vector<std::vector<std::string>> forms = {
        {"--key-secret", secret, "--token", token},
        {"--key-secret=" + secret, "--token=" + token},
        {"--key-secret", secret, "--token=" + token, "--bucket", "kept"},
    };
    for (Grammar grammar : kBoth) {
        for (const auto &words : forms) {
            SCOPED_TRACE(words[0]);
            Parsed p = parse(grammar, words);
            EXPECT_EQ(p.problem.kind, Problem::Kind::kNone);
            EXPECT_EQ(p.connection.keySecret, secret);
            EXPECT_EQ(p.connection.token, token);
            EXPECT_TRUE(p.connection.secretOnCommandLine);
            // The search covers the whole line, so a secret left after "=" inside a longer word is
            // found too.
            EXPECT_EQ(p.argv.find(secret), std::string::npos) << p.argv;
            EXPECT_EQ(p.argv.find(token), std::string::npos) << p.argv;
            // Overwritten in place, the words keep their length; other values stay.
            EXPECT_NE(p.argv.find(std::string(secret.size(), 'x')), std::string::npos) << p.argv;
            // Only the value is overwritten; the option's name stays readable.
            EXPECT_NE(p.argv.find("--token"), std::string::npos) << p.argv;
            // Just the third form has an ordinary value, and it must survive untouched.
            if (words.back() == "kept") {
                EXPECT_NE(p.argv.find(" kept "), std::string::npos) << p.argv;
            }
        }
    }
    // A value refused later on the line is blanked all the same, and no other row's is.
    Parsed refused = parse(Grammar::kWordPerOption, {"--key-id", "visible-id", "--token", token, "--colour"});
    EXPECT_EQ(refused.problem.kind, Problem::Kind::kUnknown);
    EXPECT_EQ(refused.argv.find(token), std::string::npos) << refused.argv;
    // The key id is no secret and stays visible, even beside a blanked token.
    EXPECT_NE(refused.argv.find("visible-id"), std::string::npos) << refused.argv;
}

TEST(CliOptionRows, HelpLinesComeFromTheRows) {
    // Descriptions start at column 20. "  -f, --force" takes 13 characters and gets 7 blanks; the
    // --include label is wider than the column, so its help moves to the next line. A line break
    // in the help continues at the same column, and the q row, which has no help, is left out.
    const std::string lines = vrel::options::helpLines(std::span<const vrel::options::OptionRow<Own>>(kOwnRows), 20);
    EXPECT_EQ(lines,
              "  -f, --force       no failure\n"
              "  -j, --jobs N      at once\n"
              "                    in processes\n"
              "  --include PATTERN, --exclude PATTERN\n"
              "                    a filter\n");
    // Every connection row has its line in the help both tools print.
    const std::string help = vrel::tool::connectionHelp();
    // The search starts with a line break and two blanks, so a name merely mentioned inside
    // another row's help does not count.
    for (const auto &row : vrel::tool::connectionRows())
        EXPECT_NE(help.find("\n  " + std::string(row.name) + " " + std::string(row.value) + " "), std::string::npos)
            << row.name;
}

}  // namespace
