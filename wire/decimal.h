// Decimal numbers as the protocol writes them (lengths, sizes, ranges, CRC-64 values,
// ports, counts): digits only, with no sign, no blanks and nothing after them. A number
// too large for its type is refused, never wrapped or clipped. The HTTP layer, the
// backend's seam and the local server all read their numbers through here.
#ifndef VREL_WIRE_DECIMAL_H
#define VREL_WIRE_DECIMAL_H

#include <limits>
#include <string_view>
#include <type_traits>

namespace vrel::wire {

// How a text reads as a decimal number of a type.
enum class Decimal { kNumber, kNotDecimal, kTooLarge };

// The number in text into out (left as it was unless it is kNumber). A text of digits
// whose value does not fit is kTooLarge; any other byte, or no digit at all, kNotDecimal.
template <class T>
constexpr Decimal readDecimal(std::string_view text, T &out) noexcept {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>, "a decimal reads into an integer");
    if (text.empty()) return Decimal::kNotDecimal;
    T value = 0;
    bool tooLarge = false;
    for (char c : text) {
        if (c < '0' || c > '9') return Decimal::kNotDecimal;
        const T digit = static_cast<T>(c - '0');
        if (tooLarge || value > (std::numeric_limits<T>::max() - digit) / 10) tooLarge = true;
        else value = static_cast<T>(value * 10 + digit);
    }
    if (tooLarge) return Decimal::kTooLarge;
    out = value;
    return Decimal::kNumber;
}

// True, with the number in out, when text is a decimal number that fits T.
template <class T>
constexpr bool parseDecimal(std::string_view text, T &out) noexcept {
    return readDecimal(text, out) == Decimal::kNumber;
}

}  // namespace vrel::wire

#endif
