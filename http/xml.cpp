// XML reading and writing. Listing pages are read by the usual-shape reader of
// listing_shape.h first, and by the general single-pass reader of xml_scan.h when a page
// has another shape; every other answer (errors, ACLs, copy and multi-delete results) by
// the general reader alone. The multi-delete request is written here.
#include "http/xml.h"

#include <algorithm>

#include "http/listing_shape.h"
#include "http/xml_scan.h"
#include "wire/chars.h"
#include "wire/decimal.h"
#include "wire/text.h"

namespace vrel::http {
namespace {

// Gathers a listing page from the scanner's events; keys stay raw until the whole page
// is read, since the encoding type may come anywhere among the root's children. The
// scanner's text goes away with the next element, so the texts kept are copied into the
// page's store.
class ListingReader : public XmlEvents {
public:
    explicit ListingReader(unsigned texts) : texts_(texts) {}

    bool open(std::string_view name, int depth) override {
        if (depth == 1) return nameIs(name, "ListBucketResult");
        if (depth == 2) {
            section_ = nameIs(name, "Contents") ? Section::Contents
                       : nameIs(name, "CommonPrefixes") ? Section::CommonPrefixes
                                                  : Section::Other;
            if (section_ == Section::Contents) {
                page.objects.emplace_back();
                haveKey_ = false;
                haveSize_ = false;
            } else if (section_ == Section::CommonPrefixes) {
                page.commonPrefixes.emplace_back();
            }
        } else if (depth == 3) {
            inOwner_ = nameIs(name, "Owner");
        }
        return true;
    }
    bool close(std::string_view name, int depth, std::string &text) override {
        if (depth == 2) {
            if (nameIs(name, "IsTruncated")) {
                if (nameIs(text, "true")) page.truncated = true;
                else if (!text.empty() && !nameIs(text, "false")) return false;
            } else if (nameIs(name, "NextMarker")) {
                page.nextMarker = page.decoded.keep(text);
            } else if (nameIs(name, "EncodingType")) {
                encoded = nameIs(text, "url");
            } else if (nameIs(name, "Contents")) {
                if (!haveKey_ || !haveSize_) return false;
            }
        } else if (depth == 3 && section_ == Section::Contents) {
            ListedObject &o = page.objects.back();
            if (nameIs(name, "Key")) {
                o.key = page.decoded.keep(text);
                haveKey_ = true;
            } else if (nameIs(name, "LastModified")) {
                if (texts_ & kListedLastModified) o.lastModified = page.decoded.keep(text);
            } else if (nameIs(name, "Size")) {
                if (!wire::parseDecimal(text, o.size)) return false;
                haveSize_ = true;
            }
        } else if (depth == 3 && section_ == Section::CommonPrefixes && nameIs(name, "Prefix")) {
            page.commonPrefixes.back() = page.decoded.keep(text);
        } else if (depth == 4 && section_ == Section::Contents && inOwner_) {
            if (nameIs(name, "DisplayName") && (texts_ & kListedOwnerName))
                page.objects.back().ownerName = page.decoded.keep(text);
        }
        return true;
    }

    ListPage page;
    bool encoded = false;

private:
    enum class Section { Other, Contents, CommonPrefixes };
    unsigned texts_;
    Section section_ = Section::Other;  // the element open at depth 2
    bool inOwner_ = false;              // the element open at depth 3 is an Owner
    bool haveKey_ = false;
    bool haveSize_ = false;
};

// Decodes a url-encoded text of the page: one without escapes stays where it is.
bool percentDecodeText(std::string_view &text, TextStore &store) {
    if (text.find('%') == std::string_view::npos) return true;
    char *out = store.room(text.size());
    auto n = wire::percentDecodeInto(text, out);
    if (!n) return false;
    store.shrinkLast(text.size() - *n);
    text = std::string_view(out, *n);
    return true;
}

}  // namespace

bool scanListing(std::string_view xml, ListPage &page, bool &encoded, unsigned texts) {
    ListingReader reader(texts);
    reader.page.objects.reserve(std::min<size_t>(xml.size() / 256 + 1, 1000));
    if (!scanXml(xml, reader)) return false;
    page = std::move(reader.page);
    encoded = reader.encoded;
    return true;
}

std::optional<ListPage> parseListing(std::string_view xml, unsigned texts) {
    std::optional<ListPage> page(std::in_place);
    bool encoded = false;
    // An entry takes about 300 bytes of XML, and a page holds at most 1,000.
    page->objects.reserve(std::min<size_t>(xml.size() / 256 + 1, 1000));
    if (!readUsualListing(xml, *page, encoded, texts)) {
        page.emplace();
        if (!scanListing(xml, *page, encoded, texts)) return std::nullopt;
    }
    if (encoded) {
        TextStore &store = page->decoded;
        if (!percentDecodeText(page->nextMarker, store)) return std::nullopt;
        for (ListedObject &o : page->objects)
            if (!percentDecodeText(o.key, store)) return std::nullopt;
        for (std::string_view &p : page->commonPrefixes)
            if (!percentDecodeText(p, store)) return std::nullopt;
    }
    return page;
}

namespace {

// The Grant of an ACL answer. Existence tests ask for the ACL of every object they test,
// so this answer is read by the single-pass reader too.
class AclReader : public XmlEvents {
public:
    bool open(std::string_view name, int depth) override {
        if (depth == 1) return name == "AccessControlPolicy";
        if (depth == 2) inList_ = name == "AccessControlList";
        return true;
    }
    bool close(std::string_view name, int depth, std::string &text) override {
        if (depth == 3 && inList_ && name == "Grant") grant = std::move(text);
        return true;
    }
    std::string grant;

private:
    bool inList_ = false;
};

}  // namespace

std::optional<std::string> parseAcl(std::string_view xml) {
    AclReader reader;
    if (!scanXml(xml, reader)) return std::nullopt;
    return std::move(reader.grant);
}

namespace {

// The Code, Message and RequestId of an <Error> answer.
class ErrorReader : public XmlEvents {
public:
    bool open(std::string_view name, int depth) override { return depth > 1 || name == "Error"; }
    bool close(std::string_view name, int depth, std::string &text) override {
        if (depth != 2) return true;
        if (name == "Code") error.code = std::move(text);
        else if (name == "Message") error.message = std::move(text);
        else if (name == "RequestId") error.requestId = std::move(text);
        return true;
    }
    ErrorBody error;
};

// Accepts any document whose root element has the given name.
class RootReader : public XmlEvents {
public:
    explicit RootReader(std::string_view root) : root_(root) {}
    bool open(std::string_view name, int depth) override { return depth > 1 || name == root_; }
    bool close(std::string_view, int, std::string &) override { return true; }

private:
    std::string_view root_;
};

}  // namespace

std::optional<ErrorBody> parseError(std::string_view xml) {
    ErrorReader reader;
    if (!scanXml(xml, reader)) return std::nullopt;
    return std::move(reader.error);
}

bool isDocument(std::string_view xml, const char *root) {
    RootReader reader(root);
    return scanXml(xml, reader);
}

std::optional<std::string> deleteBody(const std::vector<std::string> &keys) {
    std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Delete><Quiet>true</Quiet>";
    for (const std::string &key : keys) {
        auto escaped = wire::xmlEscape(key);
        if (!escaped) return std::nullopt;
        body += "<Object><Key>";
        body += *escaped;
        body += "</Key></Object>";
    }
    body += "</Delete>";
    return body;
}

}  // namespace vrel::http
