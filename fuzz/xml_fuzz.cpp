// Feeds arbitrary text to the XML reader of every answer the HTTP layer reads (listing
// pages, ACLs, errors, copy and multi-delete results) and checks what it reports; holds
// the usual-shape listing reader to the general one on every text it accepts, in every
// field; then writes a listing page of keys made from the same bytes and checks it reads
// back as written, plain and url-encoded.
//
// Input: byte 0 picks the answer (0 listing, 1 ACL, 2 error, 3 copy result, 4 multi-delete
// result, modulo 5) and, in (byte 0 / 5) & 3, the entry texts a listing is read without; the rest is
// the document; its lines are also the keys of the page.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "http/listing_shape.h"
#include "http/xml.h"
#include "http/xml_scan.h"
#include "wire/chars.h"
#include "wire/text.h"
#include "support/listing_compare.h"

namespace {

// A broken property names its line, then stops the run as a crash.
#define check(condition) \
    ((condition) ? void(0) : (std::fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #condition), __builtin_trap()))

bool plainText(std::string_view s) {
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
    }
    return true;
}

// Checks the events themselves: tags pair up, depths follow the nesting and stay within
// the limit, and no text carries a character XML cannot hold.
class CheckingEvents : public vrel::http::XmlEvents {
public:
    bool open(std::string_view name, int depth) override {
        check(!name.empty());
        check(depth == static_cast<int>(open_.size()) + 1 && depth <= vrel::http::kMaxXmlDepth);
        check(depth > 1 || !sawRoot_);
        sawRoot_ = true;
        open_.emplace_back(name);
        return true;
    }
    bool close(std::string_view name, int depth, std::string &text) override {
        check(!open_.empty() && depth == static_cast<int>(open_.size()) && open_.back() == name);
        if (!plainText(text)) badText_ = true;
        open_.pop_back();
        return true;
    }
    // After a walk that reported success: the root was closed and every text was plain.
    void checkComplete() const { check(sawRoot_ && open_.empty() && !badText_); }

private:
    std::vector<std::string> open_;
    bool sawRoot_ = false;
    bool badText_ = false;
};

// Whatever page the usual-shape reader accepts, the general reader accepts too and reads
// the same way: every field of every entry, the prefixes, the marker, the encoding. Read
// for only some texts (a mask of vrel::http::ListedTexts), the usual reader takes the same
// pages, still agrees with the general reader, and leaves exactly the texts not asked
// for empty.
void checkReadersAgree(std::string_view xml, unsigned texts) {
    using namespace vrel::http;
    ListPage whole, general;
    bool wholeEncoded = false, generalEncoded = false;
    const bool usual = readUsualListing(xml, whole, wholeEncoded, kListedAllTexts);
    if (usual) {
        check(scanListing(xml, general, generalEncoded, kListedAllTexts));
        check(wholeEncoded == generalEncoded);
        check(vrel::testing::samePage(whole, general));
    }
    ListPage part, generalPart;
    bool partEncoded = false, generalPartEncoded = false;
    check(readUsualListing(xml, part, partEncoded, texts) == usual);
    if (!usual) return;
    check(scanListing(xml, generalPart, generalPartEncoded, texts));
    check(partEncoded == wholeEncoded && generalPartEncoded == wholeEncoded);
    check(vrel::testing::samePage(part, generalPart));
    check(part.objects.size() == whole.objects.size() && part.truncated == whole.truncated &&
          part.nextMarker == whole.nextMarker && part.commonPrefixes == whole.commonPrefixes);
    for (size_t i = 0; i < part.objects.size(); ++i) {
        const ListedObject &some = part.objects[i], &all = whole.objects[i];
        check(some.key == all.key && some.size == all.size);
        check(some.lastModified == ((texts & kListedLastModified) ? all.lastModified : std::string_view()));
        check(some.ownerName == ((texts & kListedOwnerName) ? all.ownerName : std::string_view()));
    }
}

const char *const kRoots[] = {"ListBucketResult", "AccessControlPolicy", "Error", "CopyObjectResult",
                              "DeleteResult"};

void readAnswer(int kind, unsigned texts, std::string_view xml) {
    checkReadersAgree(xml, texts);
    CheckingEvents events;
    const bool wellFormed = vrel::http::scanXml(xml, events);
    if (wellFormed) events.checkComplete();
    // Each reader accepts only well-formed documents with its own root.
    const bool ofKind = vrel::http::isDocument(xml, kRoots[kind]);
    check(!ofKind || wellFormed);
    switch (kind) {
    case 0:
        if (auto page = vrel::http::parseListing(xml, texts)) {
            check(ofKind);
            for (const auto &o : page->objects) check(o.size >= 0);
        }
        break;
    case 1:
        if (vrel::http::parseAcl(xml)) check(ofKind);
        break;
    case 2:
        if (vrel::http::parseError(xml)) check(ofKind);
        break;
    default:
        break;  // copy and multi-delete results: only the document's kind is read
    }
}

// Keys ending in "/" stand for the common prefixes of a page of one level.
bool rolledUp(const std::string &key) { return !key.empty() && key.back() == '/'; }

// A page listing these keys, written as the service would (the keys of rolledUp as
// common prefixes, after the objects); empty when a key cannot be carried in XML (the
// writer's refusal is then checked instead).
std::string listingOf(const std::vector<std::string> &keys, bool urlEncoded) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult><Name>demo</Name>";
    if (urlEncoded) xml += "<EncodingType>url</EncodingType>";
    xml += "<IsTruncated>false</IsTruncated>";
    std::string prefixes;
    for (size_t i = 0; i < keys.size(); ++i) {
        std::string key = urlEncoded ? vrel::wire::percentEncode(keys[i], true) : keys[i];
        auto escaped = vrel::wire::xmlEscape(key);
        if (!escaped) return {};
        if (rolledUp(keys[i]))
            prefixes += "<CommonPrefixes><Prefix>" + *escaped + "</Prefix></CommonPrefixes>";
        else
            xml += "<Contents><Key>" + *escaped + "</Key><Size>" + std::to_string(i) +
                   "</Size><ETag>&quot;e&quot;</ETag></Contents>";
    }
    return xml + prefixes + "</ListBucketResult>";
}

void roundTrip(std::string_view bytes) {
    std::vector<std::string> keys;
    for (size_t at = 0; at <= bytes.size() && keys.size() < 64;) {
        size_t end = bytes.find('\n', at);
        if (end == std::string_view::npos) end = bytes.size();
        keys.emplace_back(bytes.substr(at, end - at));
        at = end + 1;
    }
    for (bool urlEncoded : {false, true}) {
        const std::string xml = listingOf(keys, urlEncoded);
        if (xml.empty()) {
            check(!urlEncoded);  // percent-encoding leaves only characters XML can carry
            continue;
        }
        checkReadersAgree(xml, vrel::http::kListedAllTexts);
        auto page = vrel::http::parseListing(xml, 0);
        check(page.has_value() && !page->truncated);
        size_t objects = 0, prefixes = 0;
        for (size_t i = 0; i < keys.size(); ++i) {
            if (rolledUp(keys[i])) {
                check(prefixes < page->commonPrefixes.size() && page->commonPrefixes[prefixes++] == keys[i]);
                continue;
            }
            check(objects < page->objects.size());
            check(page->objects[objects].key == keys[i]);
            check(page->objects[objects++].size == static_cast<int64_t>(i));
        }
        check(objects == page->objects.size() && prefixes == page->commonPrefixes.size());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const int kind = data[0] % 5;
    // The seeds' first bytes (0 to 4) read every text.
    const unsigned texts = vrel::http::kListedAllTexts ^ ((data[0] / 5) & vrel::http::kListedAllTexts);
    const std::string xml(reinterpret_cast<const char *>(data) + 1, size - 1);
    readAnswer(kind, texts, xml);
    roundTrip(xml);
    return 0;
}
