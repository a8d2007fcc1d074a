/*
 * Reads XML text into a tree of elements with their attributes, texts, comments and CDATA, and
 * offers lookups and escaping on top of it. Load cuts off the declaration and gives the rest to
 * Parser, whose ParseSequence handles one level and calls itself for the content of each element,
 * after FindElementEnd has found where that content ends. Names and values stay escaped in the
 * tree, and the lookups unescape them when they compare or copy. Problems are noted in the
 * document's status, while what was read before them is kept. Pointers handed out by the lookups
 * point into the document and end with the next Load.
 */
#include "engine-client/CXMLParserPellam.h"
#include "net/utHex.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

namespace {

constexpr std::string_view kDefaultDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr size_t npos = std::string_view::npos;

enum class Construct { Markup, CData, EndTag, StartTag };

// A text and the end of the range being read: every search stops there.
struct Range {
    std::string_view text;
    size_t end;

    // The test of "at" against the end comes first, since the subtraction after it would wrap for
    // a position past the end.
    bool StartsWith(size_t at, std::string_view prefix) const
    {
        return at <= end && end - at >= prefix.size() && text.compare(at, prefix.size(), prefix) == 0;
    }
    size_t Find(char c, size_t from) const
    {
        if (from >= end)
            return npos;
        // The view is cut at the end but still starts at 0, so the result is a position in the
        // whole text and needs no correction.
        size_t found = text.substr(0, end).find(c, from);
        return found;
    }
    size_t Find(std::string_view what, size_t from) const
    {
        if (from >= end)
            return npos;
        return text.substr(0, end).find(what, from);
    }
};

// The first matching prefix decides, and whatever matches none of them counts as a start tag. Both
// FindElementEnd and ParseSequence use this, so they split the text into the same constructs.
Construct Classify(const Range& range, size_t lt)
{
    if (range.StartsWith(lt, "<!--") || range.StartsWith(lt, "<?"))
        return Construct::Markup;
    if (range.StartsWith(lt, "<![CDATA"))
        return Construct::CData;
    if (range.StartsWith(lt, "</"))
        return Construct::EndTag;
    return Construct::StartTag;
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view Trim(std::string_view text)
{
    size_t first = 0;
    while (first < text.size() && IsBlank(text[first]))
        ++first;
    size_t last = text.size();
    while (last > first && IsBlank(text[last - 1]))
        --last;
    return text.substr(first, last - first);
}

// A comment or processing instruction is stored without its first four and last two characters before
// the ">" (for a comment: the text between "<!--" and "-->"); a short one stores nothing.
std::string MarkupText(std::string_view text, size_t lt, size_t gt)
{
    // For a comment holding "abc" with lt at 0, gt is 9: three characters are taken from offset 4.
    // An empty comment has length 6 and stops at the test below, which also keeps the subtraction
    // from wrapping.
    size_t length = gt - lt;
    if (length <= 6)
        return std::string();
    return std::string(text.substr(lt + 4, length - 6));
}

// Whether a start tag closes itself by a "/" outside double quotes, as the end-tag search counts it.
bool SlashOutsideQuotes(std::string_view text, size_t from, size_t gt)
{
    // The quotes matter for values such as a path: the slash in href="x/y" does not count, while
    // one after the closing quote does.
    bool quoted = false;
    for (size_t i = from; i < gt; ++i) {
        if (text[i] == '"')
            quoted = !quoted;
        else if (text[i] == '/' && !quoted)
            return true;
    }
    return false;
}

// Both positions stay npos when the range runs out before the element is balanced; callers test
// endTag for that.
struct ElementEnd {
    size_t endTag = npos; // the "<" of the matching end tag
    size_t after = npos; // just after its ">"
};

// Counts tags from an element's start tag (ending at gt) until the end tags balance it. Names are not
// compared: end tags are counted, not matched.
ElementEnd FindElementEnd(const Range& range, size_t gt)
{
    // Starts at 1 for the element itself. With a self-closing b and a pair c inside a, the depth
    // stays 1 at b, goes to 2 at the start of c, back to 1 at its end, and reaches 0 at the end
    // tag of a.
    long depth = 1;
    size_t at = gt + 1;
    for (;;) {
        size_t lt = range.Find('<', at);
        if (lt == npos)
            return {};
        size_t close;
        switch (Classify(range, lt)) {
        case Construct::Markup:
            close = range.Find('>', lt + 1);
            if (close == npos)
                return {};
            at = close + 1;
            break;
        case Construct::CData:
            // Skips the eight characters of the opening prefix and goes straight to the
            // terminator, so tags written inside CDATA are not counted.
            close = range.Find("]]>", lt + 8);
            if (close == npos)
                return {};
            at = close + 3;
            break;
        case Construct::EndTag:
            close = range.Find('>', lt + 2);
            if (close == npos)
                return {};
            if (--depth == 0)
                return {lt, close + 1};
            at = close + 1;
            break;
        case Construct::StartTag:
            close = range.Find('>', lt + 1);
            if (close == npos)
                return {};
            if (!SlashOutsideQuotes(range.text, lt + 1, close))
                ++depth;
            at = close + 1;
            break;
        }
    }
}

// Reads name="value" pairs from just after the element name. It stops at the end of the tag, at a
// slash or at the first pair that lacks an equals sign or a closing quote; the pairs read up to
// then are kept.
void ReadAttributes(XMLElement& element, std::string_view tag, size_t at)
{
    for (;;) {
        while (at < tag.size() && (tag[at] == ' ' || tag[at] == '\t'))
            ++at;
        if (at >= tag.size() || tag[at] == '>' || tag[at] == '/')
            return;
        size_t equals = tag.find('=', at);
        if (equals == npos)
            return;
        size_t valueStart = equals + 1;
        // The opening quote may be missing, but the value still runs up to the next double quote.
        if (valueStart < tag.size() && tag[valueStart] == '"')
            ++valueStart;
        size_t valueEnd = tag.find('"', valueStart);
        if (valueEnd == npos)
            return;
        // The value is stored as written, with its references in place; GetAttributeValue decodes
        // it. The back pointer stays good when the element is attached to a parent, as only the
        // owning unique_ptr moves and not the element.
        element.attributes.push_back(XMLAttribute{std::string(tag.substr(at, equals - at)),
                                                  std::string(tag.substr(valueStart, valueEnd - valueStart)),
                                                  &element});
        at = valueEnd + 1;
    }
}

// tag: the text between "<" and ">".
std::unique_ptr<XMLElement> BuildElement(std::string_view tag)
{
    auto element = std::make_unique<XMLElement>();
    size_t nameEnd = 0;
    while (nameEnd < tag.size() && std::strchr(" \t/>\"", tag[nameEnd]) == nullptr)
        ++nameEnd;
    // Escaped for storage, which is why FindChildElement unescapes the name before it compares.
    element->name = CXMLParserPellam::Escape(tag.substr(0, nameEnd));
    ReadAttributes(*element, tag, nameEnd);
    return element;
}

// Works on one document and a view of the source, so both must outlive it. What goes into the tree
// is copied into strings, which means the source may go away once Load has returned.
class Parser {
public:
    Parser(XMLDocument& document, std::string_view text) : document_(document), text_(text) {}

    // Parses [at, end) as a sequence of constructs under parent (or at the top level). Returns this
    // level's element when it is not owned by the parent yet (always the case at the top level).
    std::unique_ptr<XMLElement> ParseSequence(XMLElement* parent, size_t at, size_t end, int depth)
    {
        // An element with content takes three steps: find its end tag, parse what lies between,
        // then go on at the end tag, which attaches it to the parent. For a holding b holding x,
        // the level inside a builds b, the level inside b stores x, and the end tag of b puts b
        // into a. At the top level there is no parent, so a stays in "unattached" and is returned.
        const Range range{text_, end};
        XMLElement* current = nullptr;
        std::unique_ptr<XMLElement> unattached;
        for (;;) {
            size_t lt = range.Find('<', at);
            // Runs before the construct is looked at, so text is stored ahead of what follows it;
            // when no "<" is left, the rest of the range is the last text.
            AddText(parent, text_.substr(at, (lt == npos ? end : lt) - at));
            if (lt == npos)
                return unattached;
            size_t close;
            switch (Classify(range, lt)) {
            case Construct::Markup:
                close = range.Find('>', lt + 1);
                if (close == npos)
                    return unattached;
                AddMarkup(parent, MarkupText(text_, lt, close));
                at = close + 1;
                break;
            case Construct::CData:
                close = range.Find("]]>", lt + 8);
                if (close == npos)
                    return unattached;
                if (parent) {
                    // Skips the nine characters of the usual opening. If the second bracket is
                    // missing, the terminator can start at lt + 8, and the minimum then gives an
                    // empty text where close - from would wrap.
                    size_t from = std::min(lt + 9, close);
                    parent->cdata.push_back(
                        XMLMarkup{parent, std::string(text_.substr(from, close - from)), parent->children.size()});
                }
                at = close + 3;
                break;
            case Construct::EndTag:
                close = range.Find('>', lt + 2);
                if (close == npos)
                    return unattached;
                if (parent && unattached) {
                    unattached->parent = parent;
                    parent->children.push_back(std::move(unattached));
                    unattached = nullptr; // the next element starts with none
                }
                at = close + 1;
                break;
            case Construct::StartTag: {
                close = range.Find('>', lt + 1);
                if (close == npos)
                    return unattached;
                // From here on, top-level comments are marked as standing after the root.
                if (!parent)
                    seenTopLevelTag_ = true;
                // Bounds the recursion. This level ends here with status 2, while the levels above
                // carry on after the element, so the tree stays usable but lacks the deeper
                // content.
                if (depth >= CXMLParserPellam::kMaxDepth) {
                    document_.status = 2;
                    return unattached;
                }
                std::string_view tag = text_.substr(lt + 1, close - lt - 1);
                if (tag.size() > 0 && tag.back() == '/') {
                    std::unique_ptr<XMLElement> element = BuildElement(tag);
                    // A self-closing tag has no end tag to attach it later, so it goes to the
                    // parent at once. At the top level it is kept only when no element came
                    // before: of self-closing a and then b, a stays the root.
                    if (parent) {
                        element->parent = parent;
                        if (!current)
                            current = element.get();
                        parent->children.push_back(std::move(element));
                    } else if (!current) {
                        current = element.get();
                        unattached = std::move(element);
                    }
                    at = close + 1;
                    break;
                }
                // The search is limited to this level's range, so an element that is not closed
                // cannot take the end tag of its parent.
                ElementEnd elementEnd = FindElementEnd(range, close);
                if (elementEnd.endTag == npos) {
                    document_.status = 2;
                    return unattached;
                }
                std::unique_ptr<XMLElement> element = BuildElement(tag);
                // The result can be dropped: with a parent given, an element with content is
                // attached in the very next step, when the loop reads its end tag.
                ParseSequence(element.get(), close + 1, elementEnd.endTag, depth + 1);
                // A top-level element replaces the one before; inside a parent the one before is attached
                // by now, as its end tag came first.
                current = element.get();
                unattached = std::move(element);
                // Set to the end tag and not past it, because the EndTag case does the attaching.
                at = elementEnd.endTag;
                break;
            }
            }
        }
    }

private:
    void AddText(XMLElement* parent, std::string_view run)
    {
        std::string_view text = Trim(run);
        // The child count records where the text stood. With x, a self-closing b and then y inside
        // an element, x gets 0 and y gets 1. Runs of blanks alone are not stored.
        if (parent && !text.empty())
            parent->texts.push_back(XMLText{parent, std::string(text), parent->children.size()});
    }

    void AddMarkup(XMLElement* parent, std::string text)
    {
        if (parent)
            parent->comments.push_back(XMLMarkup{parent, std::move(text), parent->children.size()});
        else
            document_.prolog.markups.push_back(XMLMarkup{nullptr, std::move(text), seenTopLevelTag_ ? 1u : 0u});
    }

    XMLDocument& document_;
    std::string_view text_;
    bool seenTopLevelTag_ = false;
};

// Stands in when the source is empty or has no "<" after the declaration, so that GetRoot still
// returns an element in those cases.
std::unique_ptr<XMLElement> DefaultRoot()
{
    auto root = std::make_unique<XMLElement>();
    root->name = "root";
    return root;
}

char LowerAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// UTF-8 bytes never hold an ASCII byte inside a longer character, so folding ASCII bytes alone is safe
// for multi-byte names.
bool EqualsIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (LowerAscii(a[i]) != LowerAscii(b[i]))
            return false;
    return true;
}

void AppendUtf8(std::string& out, uint32_t code)
{
    // Zero, surrogates and values past the last code point append nothing. DecodeNumericReference
    // still counts their bytes as consumed, so such a reference vanishes from the output.
    if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return;
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        // Three bytes carry 4, 6 and 6 bits: 0x20AC becomes E2 82 AC.
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// A numeric reference at source[at] ("&#..."): appends its character and returns the bytes consumed, or
// 0 when no digits follow (the "&" is then an ordinary character).
size_t DecodeNumericReference(std::string_view source, size_t at, std::string& out)
{
    size_t digits = at + 2;
    int base = 10;
    if (digits < source.size() && (source[digits] == 'x' || source[digits] == 'X')) {
        base = 16;
        ++digits;
    }
    // Cannot overflow: the value grows only while it is at most 0x10FFFF, and that times 16 plus
    // 15 is 0x10FFFFFF, well within 32 bits.
    uint32_t code = 0;
    size_t end = digits;
    while (end < source.size()) {
        int value =
            base == 16 ? utHexDigit(source[end]) : (source[end] >= '0' && source[end] <= '9' ? source[end] - '0' : -1);
        if (value < 0)
            break;
        // Past the last code point the value stays out of range, whatever the digits that follow.
        code = code > 0x10FFFF ? code : code * static_cast<uint32_t>(base) + static_cast<uint32_t>(value);
        ++end;
    }
    if (end == digits)
        return 0;
    // A decimal reference of d digits is at least d + 2 bytes long and needs at most that many in UTF-8;
    // a hexadecimal one likewise, so the output never outgrows the input.
    AppendUtf8(out, code);
    if (end < source.size())
        ++end; // the character after the digits, normally ";"
    // For "&#65;" the digits start at 2 and end at 4, the semicolon is taken too, and the result
    // is 5 with "A" appended.
    return end - at;
}

} // namespace

CXMLParserPellam::~CXMLParserPellam() = default;

void CXMLParserPellam::Load(const char* text)
{
    Load(text, text ? std::strlen(text) : 0);
}

void CXMLParserPellam::Load(const char* text, size_t length)
{
    // Frees the old tree first, so elements and attributes obtained earlier must not be used after
    // this call. The new document is built aside and stored at the end.
    document_.reset();
    auto document = std::make_unique<XMLDocument>();
    std::string_view source = text ? std::string_view(text, length) : std::string_view();
    // Cuts the text at the first zero byte, even when the given length goes further; without one,
    // npos keeps it whole.
    source = source.substr(0, source.find('\0'));
    if (source.empty()) {
        document->prolog.declaration = kDefaultDeclaration;
        document->root = DefaultRoot();
        document_ = std::move(document);
        return;
    }
    size_t at = 0;
    // Everything up to and including the first "?>" is kept as the declaration, along with a byte
    // order mark if the text starts with one.
    size_t declarationEnd = source.find("?>");
    if (declarationEnd != npos) {
        document->prolog.declaration = source.substr(0, declarationEnd + 2);
        at = declarationEnd + 2;
    } else {
        document->status = 1;
        document->prolog.declaration = std::string(kByteOrderMark) + std::string(kDefaultDeclaration);
    }
    // Parsing starts at the first "<", so characters between the declaration and that point are
    // not stored.
    size_t lt = source.find('<', at);
    if (lt == npos) {
        document->status = 1;
        document->root = DefaultRoot();
    } else {
        Parser parser(*document, source);
        document->root = parser.ParseSequence(nullptr, lt, source.size(), 0);
    }
    document_ = std::move(document);
}

// Null before the first Load, and also when the parser found no complete top-level element, for
// example when only a comment follows the declaration.
XMLElement* CXMLParserPellam::GetRoot() const
{
    return document_ ? document_->root.get() : nullptr;
}

// Looks at direct children only and returns the first match, ignoring ASCII case. A name of
// kElementNameBuffer bytes or more, wanted or stored, does not match.
XMLElement* CXMLParserPellam::FindChildElement(const XMLElement* element, const char* name)
{
    if (!element || !name)
        return nullptr;
    std::string_view wanted(name);
    if (wanted.size() >= kElementNameBuffer)
        return nullptr;
    for (const std::unique_ptr<XMLElement>& child : element->children) {
        std::string childName = Unescape(child->name);
        if (childName.size() < kElementNameBuffer && EqualsIgnoringCase(childName, wanted))
            return child.get();
    }
    return nullptr;
}

const XMLAttribute* CXMLParserPellam::FindAttribute(const XMLElement* element, const char* name)
{
    if (!element || !name)
        return nullptr;
    std::string_view wanted(name);
    for (const XMLAttribute& attribute : element->attributes) {
        std::string attributeName = Unescape(attribute.name);
        // Unlike element names, attribute names are compared with case. Empty names and those that
        // reach kAttributeNameBuffer are passed over.
        if (!attributeName.empty() && attributeName.size() < kAttributeNameBuffer && attributeName == wanted)
            return &attribute;
    }
    return nullptr;
}

// Copies the decoded value and returns its length without the terminator. A result of 0 can mean a
// missing attribute, an empty value or a buffer too small; a buffer with room for at least one
// byte then holds an empty string.
int CXMLParserPellam::GetAttributeValue(const XMLElement* element, const char* name, char* buffer, size_t bufferSize)
{
    if (buffer && bufferSize > 0)
        buffer[0] = '\0';
    const XMLAttribute* attribute = name ? FindAttribute(element, name) : nullptr;
    if (!attribute)
        return 0;
    // Without a buffer the stored, still escaped length is returned. It is an upper bound:
    // "a&amp;b" gives 7 while the decoded value takes 3, and the caller adds one byte for the
    // terminator.
    if (!buffer)
        return static_cast<int>(attribute->value.size());
    std::string value = Unescape(attribute->value);
    if (value.size() >= bufferSize)
        return 0;
    std::memcpy(buffer, value.data(), value.size());
    buffer[value.size()] = '\0';
    return static_cast<int>(value.size());
}

std::string CXMLParserPellam::Escape(std::string_view source)
{
    std::string out;
    out.reserve(source.size());
    for (size_t i = 0; i < source.size(); ++i) {
        switch (source[i]) {
        case '&':
            // An "&" before "#" is left alone so that numeric references survive: "&#65;" stays as
            // it is, while "a&b" becomes "a&amp;b".
            out += i + 1 < source.size() && source[i + 1] == '#' ? "&" : "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out += source[i];
            break;
        }
    }
    return out;
}

std::string CXMLParserPellam::Unescape(std::string_view source)
{
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&lt;", '<'}, {"&gt;", '>'}};
    std::string out;
    out.reserve(source.size());
    size_t at = 0;
    while (at < source.size()) {
        if (source[at] != '&') {
            out += source[at++];
            continue;
        }
        size_t consumed = 0;
        // Decoded text is not looked at again, so "&amp;lt;" becomes "&lt;" and not "<".
        for (const auto& [entity, character] : kEntities) {
            if (source.compare(at, entity.size(), entity) == 0) {
                out += character;
                consumed = entity.size();
                break;
            }
        }
        if (consumed == 0 && at + 1 < source.size() && source[at + 1] == '#')
            consumed = DecodeNumericReference(source, at, out);
        // An unknown entity is kept: the "&" is copied alone and the characters after it follow as
        // ordinary text, so "&foo;" comes out unchanged.
        if (consumed == 0) {
            out += '&';
            consumed = 1;
        }
        at += consumed;
    }
    return out;
}

// With a null destination it only measures. The destination must hold the returned length plus one
// byte for the terminator; a single character can grow to six, as a quote does.
int CXMLParserPellam::EscapeText(const char* source, char* destination)
{
    std::string out = Escape(source ? std::string_view(source) : std::string_view());
    if (destination) {
        std::memcpy(destination, out.data(), out.size());
        destination[out.size()] = '\0';
    }
    return static_cast<int>(out.size());
}

// Reads exactly "length" bytes and needs no terminator in the source; a null source or a length of
// 0 or less gives an empty text. Decoding does not lengthen the text, so length + 1 bytes are
// enough for the destination.
int CXMLParserPellam::UnescapeText(const char* source, long length, char* destination)
{
    std::string out =
        Unescape(source && length > 0 ? std::string_view(source, static_cast<size_t>(length)) : std::string_view());
    if (destination) {
        std::memcpy(destination, out.data(), out.size());
        destination[out.size()] = '\0';
    }
    return static_cast<int>(out.size());
}
