// The listing reader for pages of the usual shape. It accepts a narrow form of the
// document (a declaration, then elements with plain texts or with elements, separated by
// white space only) and gives up on anything else, so that every page it reads is one the
// general reader reads the same way. A listing page is most of what the layer ever
// parses; this path reads one in a single tight pass with no per-element calls, looks for
// each element first where the service writes it, and hands out texts as views of the
// document, decoding only those that hold references.
#include "http/listing_shape.h"

#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#define VREL_SIXTEEN_AT_A_TIME 1
#elif defined(__aarch64__) && defined(__ARM_NEON)
#include <arm_neon.h>
#define VREL_SIXTEEN_AT_A_TIME 1
#endif

#include "wire/decimal.h"

namespace vrel::http {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// One lookup per byte: which bytes end a plain text run ('<', and what this reader decodes
// or leaves to the general one: '&', '>', control characters), and which are no letter
// (a tag name here is letters only).
constexpr uint8_t kStop = 1;
constexpr uint8_t kNotLetter = 2;
struct Classes {
    uint8_t of[256] = {};
    constexpr Classes() {
        for (int c = 0; c < 256; ++c) {
            bool control = c < 0x20 && c != '\t' && c != '\n' && c != '\r';
            bool stop = c == '<' || c == '&' || c == '>' || control;
            bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
            of[c] = static_cast<uint8_t>((stop ? kStop : 0) | (letter ? 0 : kNotLetter));
        }
    }
};
constexpr Classes kClasses;

bool stops(char c) { return kClasses.of[static_cast<unsigned char>(c)] & kStop; }

#if defined(__aarch64__) && defined(__ARM_NEON) && !defined(__SSE2__)
// NEON has no byte mask of a comparison: narrowing each 16-bit lane by 4 bits keeps four
// bits per byte, so byte k of the block is bits 4k..4k+3 of the word.
inline uint64_t nibbles(uint8x16_t hits) {
    return vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(hits), 4)), 0);
}
inline uint8x16_t load16(const char *p) { return vld1q_u8(reinterpret_cast<const uint8_t *>(p)); }
inline uint8x16_t same(uint8x16_t v, char c) { return vceqq_u8(v, vdupq_n_u8(static_cast<uint8_t>(c))); }
#endif

// The first byte from p on that ends a plain text run, or end. Texts are most of a page's
// bytes, so they are looked at sixteen at a time where the document leaves room: '<',
// '&', '>' and the bytes below 0x20 other than tab, LF and CR are picked out together.
[[gnu::always_inline]] inline const char *runEnd(const char *p, const char *end) {
#if defined(__SSE2__)
    const __m128i lt = _mm_set1_epi8('<'), amp = _mm_set1_epi8('&'), gt = _mm_set1_epi8('>');
    const __m128i tab = _mm_set1_epi8('\t'), lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r');
    const __m128i below = _mm_set1_epi8(0x1F);
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        const __m128i marks = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, amp)),
                                           _mm_or_si128(_mm_cmpeq_epi8(v, gt), _mm_cmpeq_epi8(_mm_min_epu8(v, below), v)));
        const __m128i blanks = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, tab), _mm_cmpeq_epi8(v, lf)),
                                            _mm_cmpeq_epi8(v, cr));
        const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_andnot_si128(blanks, marks)));
        if (mask != 0) return p + __builtin_ctz(mask);
        p += 16;
    }
#elif defined(VREL_SIXTEEN_AT_A_TIME)
    while (end - p >= 16) {
        const uint8x16_t v = load16(p);
        const uint8x16_t marks = vorrq_u8(vorrq_u8(same(v, '<'), same(v, '&')),
                                          vorrq_u8(same(v, '>'), vcltq_u8(v, vdupq_n_u8(0x20))));
        const uint8x16_t blanks = vorrq_u8(vorrq_u8(same(v, '\t'), same(v, '\n')), same(v, '\r'));
        const uint64_t hits = nibbles(vbicq_u8(marks, blanks));
        if (hits != 0) return p + (__builtin_ctzll(hits) >> 2);
        p += 16;
    }
#endif
    while (p != end && !stops(*p)) ++p;
    return p;
}

// The length of the run of ASCII letters from p on: a tag name, up to sixteen bytes of it
// looked at together.
size_t letterRun(const char *p, const char *end) {
    size_t n = 0;
#if defined(__SSE2__)
    if (end - p >= 16) {
        const __m128i v = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), _mm_set1_epi8(0x20));
        const __m128i fromA = _mm_sub_epi8(v, _mm_set1_epi8('a'));
        const __m128i letters = _mm_cmpeq_epi8(_mm_min_epu8(fromA, _mm_set1_epi8(25)), fromA);
        const unsigned others = ~static_cast<unsigned>(_mm_movemask_epi8(letters)) & 0xFFFFu;
        if (others != 0) return static_cast<size_t>(__builtin_ctz(others));
        n = 16;
    }
#elif defined(VREL_SIXTEEN_AT_A_TIME)
    if (end - p >= 16) {
        const uint8x16_t v = vorrq_u8(load16(p), vdupq_n_u8(0x20));
        const uint8x16_t letters = vcleq_u8(vsubq_u8(v, vdupq_n_u8('a')), vdupq_n_u8(25));
        const uint64_t others = nibbles(vmvnq_u8(letters));
        if (others != 0) return static_cast<size_t>(__builtin_ctzll(others) >> 2);
        n = 16;
    }
#endif
    while (p + n != end && !(kClasses.of[static_cast<unsigned char>(p[n])] & kNotLetter)) ++n;
    return n;
}

// The predefined entity at p ('&'): its length, with the character it stands for in
// decoded; 0 when it is none of the five (a numeric reference is left to the general
// reader).
size_t predefinedEntity(const char *p, const char *end, char &decoded) {
    const size_t left = static_cast<size_t>(end - p);
    auto is = [&](const char *name, size_t n) {
        if (left < n) return false;
        for (size_t k = 1; k < n; ++k)
            if (p[k] != name[k]) return false;
        return true;
    };
    switch (left > 1 ? p[1] : '\0') {
    case 'q':
        decoded = '"';
        return is("&quot;", 6) ? 6 : 0;
    case 'a':
        if (is("&amp;", 5)) {
            decoded = '&';
            return 5;
        }
        decoded = '\'';
        return is("&apos;", 6) ? 6 : 0;
    case 'l':
        decoded = '<';
        return is("&lt;", 4) ? 4 : 0;
    case 'g':
        decoded = '>';
        return is("&gt;", 4) ? 4 : 0;
    default:
        return 0;
    }
}

class Cursor {
public:
    explicit Cursor(std::string_view s) : s_(s) {}

    bool atEnd() const { return i_ == s_.size(); }
    void skipBlanks() {
        while (i_ < s_.size() && static_cast<unsigned char>(s_[i_]) <= ' ' && isBlank(s_[i_])) ++i_;
    }
    bool startsWith(std::string_view text) const { return s_.substr(i_, text.size()) == text; }
    bool take(std::string_view text) {
        if (!startsWith(text)) return false;
        i_ += text.size();
        return true;
    }
    // An opening tag without attributes: "<" NAME ">". The name is any run of letters;
    // every name of a listing is one.
    bool openTag(std::string_view &name) {
        if (i_ + 2 > s_.size() || s_[i_] != '<') return false;
        const char *from = s_.data() + i_ + 1, *end = s_.data() + s_.size();
        const char *p = from + letterRun(from, end);
        if (p == from || p == end || *p != '>') return false;
        name = std::string_view(from, static_cast<size_t>(p - from));
        i_ = static_cast<size_t>(p - s_.data()) + 1;
        return true;
    }
    // "<" NAME ">" for this name, which a page of the usual shape has next: compared as a
    // literal, much quicker than reading a name and then asking which it is. The name
    // given back is the document's own, as openTag gives it.
    bool openTagNamed(std::string_view literal, std::string_view &name) {
        const size_t n = literal.size();
        if (s_.size() - i_ < n + 2) return false;
        const char *p = s_.data() + i_;
        if (p[0] != '<' || p[n + 1] != '>' || std::memcmp(p + 1, literal.data(), n) != 0) return false;
        name = std::string_view(p + 1, n);
        i_ += n + 2;
        return true;
    }
    // "</" NAME ">", for a name of the document's own (read by openTag): up to sixteen
    // bytes of it compared together where the document leaves room.
    bool closeOpened(std::string_view name) {
        const char *p = s_.data() + i_, *end = s_.data() + s_.size();
        const size_t n = name.size();
        if (static_cast<size_t>(end - p) < n + 3 || p[0] != '<' || p[1] != '/' || p[2 + n] != '>') return false;
#if defined(__SSE2__)
        // The name lies before p in the document, so sixteen bytes from it are inside too.
        if (n <= 16 && end - (p + 2) >= 16) {
            const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 2));
            const __m128i opened = _mm_loadu_si128(reinterpret_cast<const __m128i *>(name.data()));
            const unsigned same = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(here, opened)));
            const unsigned wanted = (1u << n) - 1;
            if ((same & wanted) != wanted) return false;
            i_ += n + 3;
            return true;
        }
#elif defined(VREL_SIXTEEN_AT_A_TIME)
        if (n <= 16 && end - (p + 2) >= 16) {
            const uint64_t differ = nibbles(vmvnq_u8(vceqq_u8(load16(p + 2), load16(name.data()))));
            const uint64_t wanted = n == 16 ? ~uint64_t{0} : (uint64_t{1} << (4 * n)) - 1;
            if ((differ & wanted) != 0) return false;
            i_ += n + 3;
            return true;
        }
#endif
        return closeTag(name);
    }
    // "</" NAME ">".
    bool closeTag(std::string_view name) {
        if (s_.size() - i_ < name.size() + 3 || s_[i_] != '<' || s_[i_ + 1] != '/' ||
            s_[i_ + 2 + name.size()] != '>')
            return false;
        for (size_t k = 0; k < name.size(); ++k)
            if (s_[i_ + 2 + k] != name[k]) return false;
        i_ += name.size() + 3;
        return true;
    }
    // The text up to the next '<', with the five predefined entities decoded: a view of
    // the document when it holds none, else of scratch (decoded() tells which). False for
    // anything the general reader treats otherwise or refuses: other references, a '>'
    // (which may end "]]>"), control characters, the end of the document.
    bool text(std::string_view &out) {
        const char *from = s_.data() + i_, *end = s_.data() + s_.size();
        const char *p = runEnd(from, end);
        if (p != end && *p == '<') {
            out = std::string_view(from, static_cast<size_t>(p - from));
            i_ = static_cast<size_t>(p - s_.data());
            decoded_ = false;
            return true;
        }
        scratch_.clear();
        if (!textWithReferences(&scratch_, p)) return false;
        out = scratch_;
        decoded_ = true;
        return true;
    }
    // A leaf element whose opening tag has been read: its text, then its closing tag.
    bool leaf(std::string_view name, std::string_view &out) { return text(out) && closeOpened(name); }
    // A leaf whose text the page keeps: a decoded one is copied into the store, since
    // scratch is reused by the next text.
    bool keptLeaf(std::string_view name, std::string_view &out, TextStore &store) {
        if (!leaf(name, out)) return false;
        if (decoded_) out = store.keep(out);
        return true;
    }
    // A leaf whose text nobody reads: checked as leaf() checks it, never decoded.
    bool skippedLeaf(std::string_view name) {
        const char *end = s_.data() + s_.size();
        const char *p = runEnd(s_.data() + i_, end);
        if (p != end && *p == '<') i_ = static_cast<size_t>(p - s_.data());
        else if (!textWithReferences(nullptr, p)) return false;
        return closeOpened(name);
    }

private:
    // The text from i_ on, whose first byte that ends a plain run is at p and is no '<':
    // decoded into out (when not null) up to the '<'.
    bool textWithReferences(std::string *out, const char *p) {
        const char *end = s_.data() + s_.size();
        const char *run = s_.data() + i_;
        for (;; p = runEnd(p, end)) {
            if (p == end) return false;
            if (*p == '<') break;
            if (*p != '&') return false;
            char decoded;
            const size_t length = predefinedEntity(p, end, decoded);
            if (length == 0) return false;
            if (out) {
                out->append(run, static_cast<size_t>(p - run));
                *out += decoded;
            }
            p += length;
            run = p;
        }
        if (out) out->append(run, static_cast<size_t>(p - run));
        i_ = static_cast<size_t>(p - s_.data());
        return true;
    }

    std::string_view s_;
    size_t i_ = 0;
    std::string scratch_;  // the last text that held references, decoded
    bool decoded_ = false;
};

// The children of an entry, in the order the service writes them: each is looked for first
// where it usually comes. kChildNames holds their names in the same order.
enum class Child { Key, LastModified, ETag, Type, Size, StorageClass, Owner, Other };
constexpr std::string_view kChildNames[] = {"Key", "LastModified", "ETag", "Type", "Size", "StorageClass", "Owner"};

bool openChild(Cursor &c, Child expected, std::string_view &name, Child &child) {
    if (expected != Child::Other && c.openTagNamed(kChildNames[static_cast<int>(expected)], name)) {
        child = expected;
        return true;
    }
    if (!c.openTag(name)) return false;
    child = Child::Other;
    for (size_t k = 0; k < std::size(kChildNames); ++k) {
        if (name == kChildNames[k]) {
            child = static_cast<Child>(k);
            break;
        }
    }
    return true;
}

// An Owner's children, the ID and then the DisplayName where the service writes them.
bool readOwner(Cursor &c, ListedObject &o, TextStore &store, unsigned texts) {
    for (int child = 0;; ++child) {
        c.skipBlanks();
        std::string_view inner;
        bool isName = false;
        if (child == 0 && c.openTagNamed("ID", inner)) {
            // the owner's id, which nobody reads
        } else if (child == 1 && c.openTagNamed("DisplayName", inner)) {
            isName = true;
        } else if (c.closeTag("Owner")) {
            return true;
        } else if (c.openTag(inner)) {
            isName = nameIs(inner, "DisplayName");
        } else {
            return false;
        }
        const bool kept = isName && (texts & kListedOwnerName);
        if (!(kept ? c.keptLeaf(inner, o.ownerName, store) : c.skippedLeaf(inner))) return false;
    }
}

bool readContents(Cursor &c, ListedObject &o, TextStore &store, unsigned texts) {
    bool haveKey = false, haveSize = false;
    Child expected = Child::Key;
    for (;;) {
        c.skipBlanks();
        std::string_view name;
        Child child;
        if (expected == Child::Other && c.closeTag("Contents")) break;
        if (!openChild(c, expected, name, child)) {
            if (expected != Child::Other && c.closeTag("Contents")) break;
            return false;
        }
        expected = child == Child::Other || child == Child::Owner ? Child::Other : static_cast<Child>(static_cast<int>(child) + 1);
        bool read;
        switch (child) {
        case Child::Key:
            read = c.keptLeaf(name, o.key, store);
            haveKey = true;
            break;
        case Child::Size: {
            std::string_view digits;
            read = c.leaf(name, digits) && wire::parseDecimal(digits, o.size);
            haveSize = true;
            break;
        }
        case Child::LastModified:
            read = (texts & kListedLastModified) ? c.keptLeaf(name, o.lastModified, store) : c.skippedLeaf(name);
            break;
        case Child::Owner:
            read = readOwner(c, o, store, texts);
            break;
        default:
            read = c.skippedLeaf(name);
            break;
        }
        if (!read) return false;
    }
    return haveKey && haveSize;
}

}  // namespace

bool readUsualListing(std::string_view xml, ListPage &page, bool &encoded, unsigned texts) {
    Cursor c(xml);
    std::string_view text;
    c.skipBlanks();
    if (c.take("<?xml ")) {
        // The declaration: its content is not looked at by the general reader either.
        size_t end = xml.find("?>");
        if (end == std::string_view::npos) return false;
        c = Cursor(xml.substr(end + 2));
        c.skipBlanks();
    }
    if (!c.take("<ListBucketResult>")) return false;
    encoded = false;
    for (;;) {
        c.skipBlanks();
        if (c.closeTag("ListBucketResult")) break;
        std::string_view name;
        bool isContents = c.openTagNamed("Contents", name);
        if (!isContents) {
            if (!c.openTag(name)) return false;
            isContents = nameIs(name, "Contents");
        }
        if (isContents) {
            page.objects.emplace_back();
            if (!readContents(c, page.objects.back(), page.decoded, texts)) return false;
        } else if (nameIs(name, "CommonPrefixes")) {
            std::string_view inner;
            c.skipBlanks();
            if (!c.openTag(inner) || !nameIs(inner, "Prefix")) return false;
            page.commonPrefixes.emplace_back();
            if (!c.keptLeaf(inner, page.commonPrefixes.back(), page.decoded)) return false;
            c.skipBlanks();
            if (!c.closeTag("CommonPrefixes")) return false;
        } else if (nameIs(name, "IsTruncated")) {
            if (!c.leaf(name, text)) return false;
            if (text == "true") page.truncated = true;
            else if (!text.empty() && text != "false") return false;
        } else if (nameIs(name, "NextMarker")) {
            if (!c.keptLeaf(name, page.nextMarker, page.decoded)) return false;
        } else if (nameIs(name, "EncodingType")) {
            if (!c.leaf(name, text)) return false;
            encoded = text == "url";
        } else if (!c.skippedLeaf(name)) {
            return false;
        }
    }
    c.skipBlanks();
    return c.atEnd();
}

}  // namespace vrel::http
