// A strict, allocation-light reader for the plain XML the service answers with:
// elements, text with the predefined and numeric entities, CDATA, comments and the
// declaration; attributes are checked and skipped; no DOCTYPE, so no entity of the
// document's own can expand. It walks the text once and hands out each element's text,
// keeping no more than the open elements' names and the current text.
#ifndef VREL_HTTP_XML_SCAN_H
#define VREL_HTTP_XML_SCAN_H

#include <string>
#include <string_view>

namespace vrel::http {

class XmlEvents {
public:
    virtual ~XmlEvents() = default;
    // depth counts from 1 for the root element.
    virtual bool open(std::string_view name, int depth) = 0;
    // The text directly inside the element being closed (entities decoded), when the
    // element held no child elements; empty otherwise. The handler may move it away.
    virtual bool close(std::string_view name, int depth, std::string &text) = 0;
};

// Answers nest four elements deep; a document nested deeper than this is refused, so
// the stack of open names stays small whatever the text.
inline constexpr int kMaxXmlDepth = 32;

// Walks one well-formed document; false when it is not one (unbalanced or mismatched
// tags, text or a second element outside the root, a bad entity or name, a document cut
// short, nesting deeper than kMaxXmlDepth) or when a handler returns false.
bool scanXml(std::string_view xml, XmlEvents &events);

}  // namespace vrel::http

#endif
