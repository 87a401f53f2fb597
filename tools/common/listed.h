// Words as a sentence lists them: "a", "a and b", "a, b and c" (or "or").
#ifndef VREL_TOOL_LISTED_H
#define VREL_TOOL_LISTED_H

#include <string>
#include <string_view>
#include <vector>

namespace vrel::tool {

inline std::string listed(const std::vector<std::string> &words, std::string_view conjunction) {
    std::string out;
    for (size_t i = 0; i < words.size(); ++i) {
        if (i != 0) out += i + 1 == words.size() ? " " + std::string(conjunction) + " " : ", ";
        out += words[i];
    }
    return out;
}

}  // namespace vrel::tool

#endif
