// Feeds arbitrary text to the manifest's XML reader and walks the tree it builds: nesting stays within
// its bound, every lookup finds what the tree holds, values come back no longer than stored, and
// escaping then unescaping gives back any text without a numeric reference.

#include "engine-client/CXMLParserPellam.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

void Walk(const XMLElement* element, int depth)
{
    Check(depth <= CXMLParserPellam::kMaxDepth);
    std::vector<char> buffer(256);
    for (const XMLAttribute& attribute : element->attributes) {
        Check(attribute.element == element);
        std::string name = CXMLParserPellam::Unescape(attribute.name);
        const XMLAttribute* found = CXMLParserPellam::FindAttribute(element, name.c_str());
        if (name.empty() || name.size() >= 256 || name.find('\0') != std::string::npos)
            continue;
        Check(found != nullptr);
        int length = CXMLParserPellam::GetAttributeValue(element, name.c_str(), buffer.data(), buffer.size());
        Check(length >= 0 && static_cast<size_t>(length) <= found->value.size() && length < 256);
        Check(static_cast<size_t>(length) == std::string_view(buffer.data()).size());
    }
    for (const std::unique_ptr<XMLElement>& child : element->children) {
        Check(child->parent == element);
        std::string name = CXMLParserPellam::Unescape(child->name);
        if (name.size() < 128 && name.find('\0') == std::string::npos)
            Check(CXMLParserPellam::FindChildElement(element, name.c_str()) != nullptr);
        Walk(child.get(), depth + 1);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    CXMLParserPellam parser;
    parser.Load(text, size);
    const XMLDocument* document = parser.GetDocument();
    Check(document != nullptr && document->status >= 0 && document->status <= 2);
    if (const XMLElement* root = parser.GetRoot())
        Walk(root, 1);

    std::string_view source(text, size);
    std::string unescaped = CXMLParserPellam::Unescape(source);
    Check(unescaped.size() <= source.size());
    if (source.find("&#") == std::string_view::npos)
        Check(CXMLParserPellam::Unescape(CXMLParserPellam::Escape(source)) == source);
    return 0;
}
