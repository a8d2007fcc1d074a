#pragma once
// A small XML reader for the engine manifest: one 8-bit text in memory becomes a tree of elements with
// attributes. It validates nothing and has no writer. Malformed input is read as far as the rules reach
// and never reported as an error; the document's status says what had to be supplied or cut short.
//
// Bounds: elements nest at most kMaxDepth deep (a deeper one ends its level as a missing end tag does),
// every read stays inside the text given to Load, and the lookups refuse names and values that would not
// fit the buffers they are given.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct XMLElement;

// A comment, processing instruction or CDATA section, and a text run. index is the number of child
// elements the owner had when it was met; for prolog records, 0 before the first top-level start tag
// and 1 after it.
struct XMLMarkup {
    XMLElement* element = nullptr;
    std::string text;
    size_t index = 0;
};
using XMLText = XMLMarkup;

// Name and value exactly as written in the tag (entity references not resolved).
struct XMLAttribute {
    std::string name;
    std::string value;
    XMLElement* element = nullptr;
};

struct XMLElement {
    std::string name; // escaped form (EscapeText)
    XMLElement* parent = nullptr;
    std::vector<std::unique_ptr<XMLElement>> children;
    std::vector<XMLAttribute> attributes;
    std::vector<XMLText> texts;
    std::vector<XMLMarkup> comments;
    std::vector<XMLMarkup> cdata;
};

struct XMLProlog {
    std::string declaration;
    std::vector<XMLMarkup> markups;
};

struct XMLDocument {
    // 0 normal; 1 the declaration or the root was supplied by default; 2 an element had no matching end
    // tag (or nested too deep) and its level stopped there.
    int status = 0;
    XMLProlog prolog;
    std::unique_ptr<XMLElement> root; // null when parsing stopped before one was complete
};

class CXMLParserPellam {
public:
    static constexpr int kMaxDepth = 64;
    static constexpr size_t kElementNameBuffer = 128;
    static constexpr size_t kAttributeNameBuffer = 256;

    CXMLParserPellam() = default;
    virtual ~CXMLParserPellam();
    CXMLParserPellam(const CXMLParserPellam&) = delete;
    CXMLParserPellam& operator=(const CXMLParserPellam&) = delete;

    // Replaces the current document with one parsed from a zero-terminated text (null: an empty one).
    void Load(const char* text);
    // The same for a text of known length; it ends at its first NUL byte, as a zero-terminated one would.
    void Load(const char* text, size_t length);

    XMLElement* GetRoot() const;
    const XMLDocument* GetDocument() const { return document_.get(); }

    // The first child whose unescaped name equals name ignoring ASCII letter case; names of 128 bytes or
    // more never match. Null for a null element or name, or no match.
    static XMLElement* FindChildElement(const XMLElement* element, const char* name);

    // The first attribute whose unescaped name equals name exactly; empty names and names of 256 bytes or
    // more are skipped. Null for a null element or name, or no match.
    static const XMLAttribute* FindAttribute(const XMLElement* element, const char* name);

    // 0 for a null name or a missing attribute. With a buffer: the unescaped value, zero-terminated, and
    // its length; a value that does not fit in bufferSize bytes (terminator included) counts as missing
    // (0, and an empty buffer). Without a buffer: the length of the stored value, which bounds the
    // unescaped one.
    static int GetAttributeValue(const XMLElement* element, const char* name, char* buffer, size_t bufferSize);

    // Copies source, writing & as &amp; (unless "#" follows), < &lt;, > &gt;, " &quot; and ' &apos;;
    // zero-terminates destination and returns the output length without the terminator. A null
    // destination only counts. A null source is empty.
    static int EscapeText(const char* source, char* destination);

    // Copies length bytes of source, turning &amp; &quot; &apos; &lt; &gt; back into their characters.
    // A numeric reference (&# decimal digits, or &#x / &#X hexadecimal digits) is consumed with the one
    // character after its digits (normally ";") and yields its character in UTF-8, or nothing for a code
    // point that is not a character; every other & is copied as it is. The output is never longer than
    // the input: destination must hold length + 1 bytes; it is zero-terminated. A negative length counts
    // as 0. Returns the output length.
    static int UnescapeText(const char* source, long length, char* destination);

    // The same rules on strings.
    static std::string Escape(std::string_view source);
    static std::string Unescape(std::string_view source);

private:
    std::unique_ptr<XMLDocument> document_;
};
