// The tools' compression table read as option values, help words and stat's names.
#include "compression.h"

#include <vector>

#include "connection.h"
#include "listed.h"

namespace vrel::tool {
namespace {

// Returns the first leveled row, whose range is the one the refusal prints; the pointer leads into
// the constant table, so it stays valid.
const CompressionMethod *leveledMethod() {
    for (const CompressionMethod &m : kCompressionMethods)
        if (m.leveled) return &m;
    return nullptr;
}

}  // namespace

const CompressionMethod *compressionMethod(int32_t id) {
    for (const CompressionMethod &m : kCompressionMethods)
        if (m.id == id) return &m;
    return nullptr;
}

bool compresses(int32_t id) {
    const CompressionMethod *m = compressionMethod(id);
    return m != nullptr && m->compresses;
}

// The outputs are meaningful only when this returns true: "lz4:3" matches the lz4 row, sets type
// and level, and is then refused because that row takes no level.
bool parseCompression(std::string_view text, int32_t &type, int32_t &level) {
    for (const CompressionMethod &m : kCompressionMethods) {
        const std::string_view name = m.option;
        // A prefix match is only a candidate. "lz4x" leaves "x" as rest, fits neither form below
        // and goes on to the later rows.
        if (!text.starts_with(name)) continue;
        const std::string_view rest = text.substr(name.size());
        type = m.id;
        level = m.defaultLevel;
        if (rest.empty()) return true;
        if (m.leveled && rest.starts_with(':')) return parseWholeNumber(rest.substr(1), m.minLevel, m.maxLevel, level);
    }
    return false;
}

std::string compressionChoices(bool markDefault) {
    std::vector<std::string> words;
    for (const CompressionMethod &m : kCompressionMethods) {
        words.emplace_back(m.option);
        // Compares addresses, so m must stay a reference to the table's row; a copy would never be
        // the default.
        if (markDefault && &m == &kDefaultCompression) words.back() += " (default)";
        if (m.leveled) words.push_back(std::string(m.option) + ":LEVEL");
    }
    return listed(words, "or");
}

std::string compressionRefusal(std::string_view value) {
    std::string text = "--compress takes " + compressionChoices(false);
    // The range clause is added only when some method takes a level.
    if (const CompressionMethod *m = leveledMethod())
        text += " with LEVEL a whole number from " + std::to_string(m->minLevel) + " to " + std::to_string(m->maxLevel) +
                " (" + std::to_string(m->defaultLevel) + " by default, " + std::to_string(m->slowLevel) +
                " and up are slow)";
    return text + ", not '" + std::string(value) + "'";
}

std::string compressionNames() {
    std::vector<std::string> names;
    for (const CompressionMethod &m : kCompressionMethods) names.emplace_back(m.shownName);
    return listed(names, "or");
}

std::string withMethodWords(std::string_view text) {
    // The two markers part after "{method", so neither is a prefix of the other and the order of
    // the tests below does not matter.
    static constexpr std::string_view kChoices = "{methods}", kNames = "{method names}";
    std::string out;
    while (!text.empty()) {
        const size_t at = text.find('{');
        // Must come before the break: with no brace left, at is npos and this copies the whole
        // remainder.
        out += text.substr(0, at);
        if (at == std::string_view::npos) break;
        text.remove_prefix(at);
        if (text.starts_with(kChoices)) {
            out += compressionChoices();
            text.remove_prefix(kChoices.size());
        } else if (text.starts_with(kNames)) {
            out += compressionNames();
            text.remove_prefix(kNames.size());
        } else {
            // Any other brace is copied alone, so "{x}" comes out unchanged and every pass still
            // shortens text, which ends the loop.
            out += '{';
            text.remove_prefix(1);
        }
    }
    return out;
}

}  // namespace vrel::tool
