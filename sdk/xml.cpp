// XML reading and writing: every answer (errors, listing pages, ACLs, copy and
// multi-delete results) is read by the single-pass reader of xml_scan.h; the multi-delete
// request is written here.
#include "sdk/xml.h"

#include <algorithm>

#include "sdk/xml_scan.h"
#include "wire/chars.h"
#include "wire/text.h"

namespace vrel::sdk {
namespace {

bool isDecimal(std::string_view s) {
    if (s.empty() || s.size() > 20) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Gathers a listing page from the scanner's events; keys stay raw until the whole page
// is read, since the encoding type may come anywhere among the root's children.
class ListingReader : public XmlEvents {
public:
    bool open(std::string_view name, int depth) override {
        if (depth == 1) return name == "ListBucketResult";
        if (depth <= 4) path_[depth] = name;
        if (depth == 2 && name == "Contents") {
            page.objects.emplace_back();
            haveKey_ = false;
        }
        if (depth == 2 && name == "CommonPrefixes") page.commonPrefixes.emplace_back();
        return true;
    }
    bool close(std::string_view name, int depth, std::string &text) override {
        if (depth == 2) {
            if (name == "IsTruncated") {
                if (text == "true") page.truncated = true;
                else if (!text.empty() && text != "false") return false;
            } else if (name == "NextMarker") {
                page.nextMarker = std::move(text);
            } else if (name == "EncodingType") {
                encoded = text == "url";
            } else if (name == "Contents") {
                if (!haveKey_ || !isDecimal(page.objects.back().size)) return false;
            }
        } else if (depth == 3 && path_[2] == "Contents") {
            ListedObject &o = page.objects.back();
            if (name == "Key") {
                o.key = std::move(text);
                haveKey_ = true;
            } else if (name == "LastModified") {
                o.lastModified = std::move(text);
            } else if (name == "ETag") {
                o.etag = std::move(text);
            } else if (name == "Size") {
                o.size = std::move(text);
            }
        } else if (depth == 3 && path_[2] == "CommonPrefixes" && name == "Prefix") {
            page.commonPrefixes.back() = std::move(text);
        } else if (depth == 4 && path_[2] == "Contents" && path_[3] == "Owner") {
            if (name == "ID") page.objects.back().ownerId = std::move(text);
            else if (name == "DisplayName") page.objects.back().ownerName = std::move(text);
        }
        return true;
    }

    ListPage page;
    bool encoded = false;

private:
    std::string_view path_[5];
    bool haveKey_ = false;
};

}  // namespace

std::optional<ListPage> parseListing(std::string_view xml) {
    ListingReader reader;
    // An entry takes about 300 bytes of XML, and a page holds at most 1,000.
    reader.page.objects.reserve(std::min<size_t>(xml.size() / 256 + 1, 1000));
    if (!scanXml(xml, reader)) return std::nullopt;
    ListPage &page = reader.page;
    if (reader.encoded) {
        auto decode = [](std::string &text) {
            if (text.find('%') == std::string::npos) return true;
            auto plain = wire::percentDecode(text);
            if (!plain) return false;
            text = std::move(*plain);
            return true;
        };
        if (!decode(page.nextMarker)) return std::nullopt;
        for (ListedObject &o : page.objects)
            if (!decode(o.key)) return std::nullopt;
        for (std::string &p : page.commonPrefixes)
            if (!decode(p)) return std::nullopt;
    }
    return std::move(page);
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

}  // namespace vrel::sdk
