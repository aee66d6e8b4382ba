// SPDX-License-Identifier: ISC
// A small DOM of an XML document read with expat, for tests that check the
// pictures the programs draw.
#ifndef SOUNDKIT_TEST_XML_DOCUMENT_H
#define SOUNDKIT_TEST_XML_DOCUMENT_H

#include <map>
#include <string>
#include <vector>

namespace soundkit_test {

struct Element {
    std::string name;
    std::map<std::string, std::string> attrs;
    std::string text;
    int parent;  // index in Document::elements, -1 for the root

    std::string attr(const std::string &key) const {
        const auto it = attrs.find(key);
        return it == attrs.end() ? std::string() : it->second;
    }
    bool has(const std::string &key) const { return attrs.count(key) != 0; }
};

struct Document {
    std::vector<Element> elements;  // in document order
    std::vector<int> open;          // the path of the element being read
    std::string error;              // empty when well-formed

    std::vector<const Element *> all(const std::string &name) const;
    // Elements `name` whose class attribute is `cls`.
    std::vector<const Element *> of_class(const std::string &name, const std::string &cls) const;
    const Element *by_id(const std::string &id) const;
};

Document parse_xml(const std::string &bytes);

// The whole text as one double; fails the test otherwise.
double number(const std::string &text);

}  // namespace soundkit_test

#endif  // SOUNDKIT_TEST_XML_DOCUMENT_H
