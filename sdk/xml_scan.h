// A strict, allocation-light reader for the plain XML that listing pages are made of:
// elements, text with the predefined and numeric entities, CDATA, comments and the
// declaration; attributes are checked and skipped. Mini-XML builds a node per element
// and text run, which made reading a page of 1,000 entries several times slower than
// fetching it; this reader walks the text once and hands out each element's text.
#ifndef VREL_SDK_XML_SCAN_H
#define VREL_SDK_XML_SCAN_H

#include <string>
#include <string_view>

namespace vrel::sdk {

class XmlEvents {
public:
    virtual ~XmlEvents() = default;
    // depth counts from 1 for the root element.
    virtual bool open(std::string_view name, int depth) = 0;
    // The text directly inside the element being closed (entities decoded), when the
    // element held no child elements; empty otherwise. The handler may move it away.
    virtual bool close(std::string_view name, int depth, std::string &text) = 0;
};

// Walks one well-formed document; false when it is not one (unbalanced or mismatched
// tags, text or a second element outside the root, a bad entity or name, a document cut
// short) or when a handler returns false.
bool scanXml(std::string_view xml, XmlEvents &events);

}  // namespace vrel::sdk

#endif
