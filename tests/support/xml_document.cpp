// SPDX-License-Identifier: ISC
#include "xml_document.h"

#include <expat.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace soundkit_test {

namespace {

void XMLCALL on_start(void *data, const XML_Char *name, const XML_Char **attrs) {
    auto *doc = static_cast<Document *>(data);
    Element e;
    e.name = name;
    // Read before this element joins `open`, so back() is still the enclosing element: in
    // <a><b/></a>, a gets -1 and b gets 0.
    e.parent = doc->open.empty() ? -1 : doc->open.back();
    for (int i = 0; attrs[i] != nullptr; i += 2) e.attrs[attrs[i]] = attrs[i + 1];
    // The size before the push is the new element's index; an index stays valid when `elements`
    // reallocates, a pointer would not.
    doc->open.push_back(static_cast<int>(doc->elements.size()));
    doc->elements.push_back(e);
}

void XMLCALL on_end(void *data, const XML_Char *) {
    static_cast<Document *>(data)->open.pop_back();
}

void XMLCALL on_text(void *data, const XML_Char *s, int len) {
    auto *doc = static_cast<Document *>(data);
    // Expat may split one run of text over several calls, so pieces are appended;
    // <a>x<b>y</b>z</a> leaves "xz" in a.
    if (!doc->open.empty()) doc->elements[doc->open.back()].text.append(s, len);
}

}  // namespace

// The pointers lead into `elements`, so the Document must outlive them.
std::vector<const Element *> Document::all(const std::string &name) const {
    std::vector<const Element *> found;
    for (const Element &e : elements) {
        if (e.name == name) found.push_back(&e);
    }
    return found;
}

std::vector<const Element *> Document::of_class(const std::string &name,
                                                const std::string &cls) const {
    std::vector<const Element *> found;
    for (const Element *e : all(name)) {
        // Compares the whole attribute: class="a b" does not match "a".
        if (e->attr("class") == cls) found.push_back(e);
    }
    return found;
}

const Element *Document::by_id(const std::string &id) const {
    for (const Element &e : elements) {
        if (e.attr("id") == id) return &e;
    }
    return nullptr;
}

Document parse_xml(const std::string &bytes) {
    Document doc;
    XML_Parser parser = XML_ParserCreate(nullptr);
    XML_SetUserData(parser, &doc);
    XML_SetElementHandler(parser, on_start, on_end);
    XML_SetCharacterDataHandler(parser, on_text);
    // XML_TRUE marks the input as complete, so an unclosed element is an error too.
    if (XML_Parse(parser, bytes.data(), static_cast<int>(bytes.size()), XML_TRUE) ==
        XML_STATUS_ERROR) {
        // Elements read before the error stay in `doc`.
        doc.error = std::string(XML_ErrorString(XML_GetErrorCode(parser))) + " at line " +
                    std::to_string(XML_GetCurrentLineNumber(parser));
    }
    XML_ParserFree(parser);
    return doc;
}

double number(const std::string &text) {
    char *end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // strtod stops at the first character it can't use, as at "p" in "12px"; empty text needs its
    // own check because end equals the start there.
    EXPECT_TRUE(!text.empty() && end == text.c_str() + text.size()) << "not a number: " << text;
    return v;
}

}  // namespace soundkit_test
