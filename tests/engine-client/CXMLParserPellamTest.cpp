/*
 * Feeds short XML texts to CXMLParserPellam and pins down what it accepts, what it drops and where
 * it gives up. The parsing tests call Load first, then read the document's status and prolog or
 * walk from GetRoot through FindChildElement, and the Value helper copies out an attribute.
 * Several tests load one parser again and again, so each result is fetched anew after its Load.
 * The last test needs no document: it calls the static escaping functions directly.
 */
#include "engine-client/CXMLParserPellam.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// The returned length has to match the text in the buffer, so a missing attribute must give 0
// along with an empty string.
std::string Value(const XMLElement* element, const char* name, size_t bufferSize = 256)
{
    // Filled with 'x' so that an empty result shows a terminator was really written, not a buffer
    // that happened to start zeroed.
    std::vector<char> buffer(bufferSize, 'x');
    int length = CXMLParserPellam::GetAttributeValue(element, name, buffer.data(), buffer.size());
    EXPECT_EQ(static_cast<size_t>(length), std::string(buffer.data()).size());
    return std::string(buffer.data());
}

TEST(CXMLParserPellamTest, ReadsAManifest)
{
    CXMLParserPellam parser;
    parser.Load("\xEF\xBB\xBF<?xml version=\"1.0\"?>\n"
                "<!-- engine -->\n"
                "<update>\n"
                "  <file>\n"
                "    <tvDownload.exe ver=\"1.2.3\" url=\"http://h/p/e.7z?a=1&b=2\" hash=\"http://h/p/e.md4\"/>\n"
                "    <Readme.TXT url=\"http://h/p/r.zip\"></Readme.TXT>\n"
                "  </file>\n"
                "  <all><all url=\"http://h/p/all.7z\"/></all>\n"
                "</update>\n");
    const XMLDocument* document = parser.GetDocument();
    EXPECT_EQ(document->status, 0);
    // The declaration is kept as written, with the byte order mark in front of it.
    EXPECT_EQ(document->prolog.declaration, "\xEF\xBB\xBF<?xml version=\"1.0\"?>");
    ASSERT_EQ(document->prolog.markups.size(), 1u);
    EXPECT_EQ(document->prolog.markups[0].text, " engine ");
    EXPECT_EQ(document->prolog.markups[0].index, 0u);

    XMLElement* root = parser.GetRoot();
    // ASSERT, not EXPECT, because the lines below dereference the pointer.
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->name, "update");
    XMLElement* files = CXMLParserPellam::FindChildElement(root, "FILE");
    ASSERT_NE(files, nullptr);
    EXPECT_EQ(files->children.size(), 2u);
    EXPECT_EQ(files->parent, root);
    XMLElement* engine = CXMLParserPellam::FindChildElement(files, "TVDOWNLOAD.EXE");
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(Value(engine, "ver", 128), "1.2.3");
    EXPECT_EQ(Value(engine, "url"), "http://h/p/e.7z?a=1&b=2"); // a lone & stays
    EXPECT_EQ(Value(engine, "hash"), "http://h/p/e.md4");
    EXPECT_EQ(Value(engine, "VER"), ""); // attribute names keep their case
    // Without a buffer the call only measures: the URL has 23 characters, and the terminator is
    // not counted.
    EXPECT_EQ(CXMLParserPellam::GetAttributeValue(engine, "url", nullptr, 0), 23);
    EXPECT_NE(CXMLParserPellam::FindChildElement(files, "readme.txt"), nullptr);
    // The inner search may get null from the outer one, which is allowed: a null parent gives
    // null.
    XMLElement* all = CXMLParserPellam::FindChildElement(CXMLParserPellam::FindChildElement(root, "all"), "all");
    EXPECT_EQ(Value(all, "url"), "http://h/p/all.7z");
    EXPECT_EQ(CXMLParserPellam::FindChildElement(root, "missing"), nullptr);
    EXPECT_EQ(CXMLParserPellam::FindChildElement(nullptr, "file"), nullptr);
    EXPECT_EQ(CXMLParserPellam::FindChildElement(root, nullptr), nullptr);
    EXPECT_EQ(Value(nullptr, "url"), "");
}

TEST(CXMLParserPellamTest, DocumentShapes)
{
    struct Case {
        const char* what;
        const char* text;
        // In this table 0 also covers empty text, 1 means that text is there but the declaration
        // or an element is missing, and 2 is a start tag left open or cut short. Only 2 leaves no
        // root.
        int status;
        const char* root; // nullptr: no root
        size_t children;
    };
    // End tags close whatever is open: in <a><b></b></c> the </c> closes a. At the top level an
    // element with an end tag beats self-closing ones, so x, a, b, y gives b, while x, y gives x.
    const Case cases[] = {
        {"empty text", "", 0, "root", 0},
        {"no declaration", "<a><b/></a>", 1, "a", 1},
        {"no element", "<?xml ?> just text", 1, "root", 0},
        {"end tags counted, not matched", "<?xml?><a><b></b></c>", 0, "a", 1},
        {"two start tags, no end tag", "<?xml?><a><b>", 2, nullptr, 0},
        {"top level: the last element with an end tag", "<?xml?><x/><a></a><b><c/><c/></b><y/>", 0, "b", 2},
        {"top level: the first self-closing one", "<?xml?><x/><y/>", 0, "x", 0},
        {"a tag without its >", "<?xml?><a><b", 2, nullptr, 0},
        {"comments and CDATA leave the depth alone", "<?xml?><a><!-- </a> --><![CDATA[</a>]]><b/></a>", 0, "a", 1},
        {"a quoted / keeps a start tag open", "<?xml?><a><b u=\"x/y\"><c/></b></a>", 0, "a", 1},
    };
    for (const Case& c : cases) {
        CXMLParserPellam parser;
        parser.Load(c.text);
        EXPECT_EQ(parser.GetDocument()->status, c.status) << c.what;
        XMLElement* root = parser.GetRoot();
        if (!c.root) {
            EXPECT_EQ(root, nullptr) << c.what;
            continue;
        }
        ASSERT_NE(root, nullptr) << c.what;
        EXPECT_EQ(root->name, c.root) << c.what;
        EXPECT_EQ(root->children.size(), c.children) << c.what;
    }

    CXMLParserPellam parser;
    parser.Load("<a/>");
    // Text without a declaration gets a default one. rfind with position 0 tests for a prefix, so
    // what follows the version is left open.
    EXPECT_EQ(parser.GetDocument()->prolog.declaration.rfind("\xEF\xBB\xBF<?xml version=\"1.0\"", 0), 0u);
    // A null text behaves like an empty one and replaces the document loaded before: the root is
    // now "root", no longer "a".
    parser.Load(nullptr);
    ASSERT_NE(parser.GetRoot(), nullptr);
    EXPECT_EQ(parser.GetRoot()->name, "root");
}

TEST(CXMLParserPellamTest, TextsCommentsAndSectionsArePlacedAmongTheChildren)
{
    CXMLParserPellam parser;
    parser.Load("<?xml?><a> one <b/>\r\n two\t<!--c--><![CDATA[<raw>]]><?pi x?></a><!--after-->");
    XMLElement* a = parser.GetRoot();
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->texts.size(), 2u);
    // Texts lose the spaces, tabs and line breaks around them.
    EXPECT_EQ(a->texts[0].text, "one");
    EXPECT_EQ(a->texts[0].index, 0u);
    EXPECT_EQ(a->texts[1].text, "two");
    // The index is the number of sibling elements before the text: <b/> precedes "two", so it is
    // 1.
    EXPECT_EQ(a->texts[1].index, 1u);
    ASSERT_EQ(a->comments.size(), 2u);
    EXPECT_EQ(a->comments[0].text, "c");
    // Both "<!--c-->" and "<?pi x?>" are eight characters long; less four in front and three
    // behind, one is left.
    EXPECT_EQ(a->comments[1].text, " "); // "<?pi" and "x?" dropped, as for a comment's "<!--" and "--"
    ASSERT_EQ(a->cdata.size(), 1u);
    EXPECT_EQ(a->cdata[0].text, "<raw>");
    const std::vector<XMLMarkup>& prolog = parser.GetDocument()->prolog.markups;
    ASSERT_EQ(prolog.size(), 1u);
    EXPECT_EQ(prolog[0].text, "after");
    // Markup after the root goes into the prolog list too; index 1 says that one top-level element
    // came before it.
    EXPECT_EQ(prolog[0].index, 1u);
}

TEST(CXMLParserPellamTest, NamesAndValuesAsWritten)
{
    CXMLParserPellam parser;
    parser.Load("<?xml?><r>"
                "<plain v=\"a&amp;b &lt;&gt;&quot;&apos; &#65;&#x42;&#X43; &#xD800;|&#;\" e=\"\"/>"
                "<u n=unquoted\"></u>"
                "<split\nv=\"1\"/>"
                "<tab\tv=\"2\"/>"
                "</r>");
    XMLElement* root = parser.GetRoot();
    ASSERT_NE(root, nullptr);
    XMLElement* plain = CXMLParserPellam::FindChildElement(root, "plain");
    ASSERT_NE(plain, nullptr);
    // The surrogate &#xD800; vanishes, while &#; has no digits and stays as text.
    EXPECT_EQ(Value(plain, "v"), "a&b <>\"' ABC |&#;");
    // The opening quote may be missing; the value still ends at the closing one.
    EXPECT_EQ(Value(CXMLParserPellam::FindChildElement(root, "u"), "n"), "unquoted");
    EXPECT_EQ(Value(plain, "e"), "");
    // Only spaces and tabs separate inside a tag: the line break belongs to the name.
    EXPECT_EQ(CXMLParserPellam::FindChildElement(root, "split"), nullptr);
    // The name runs on through the line break and the equals sign, up to the quote.
    EXPECT_NE(CXMLParserPellam::FindChildElement(root, "split\nv="), nullptr);
    XMLElement* tab = CXMLParserPellam::FindChildElement(root, "tab");
    ASSERT_NE(tab, nullptr);
    EXPECT_EQ(Value(tab, "v"), "2");
}

TEST(CXMLParserPellamTest, BuffersBoundNamesAndValues)
{
    const std::string longValue(300, 'v');
    const std::string name127(127, 'n');
    const std::string name128(128, 'n');
    CXMLParserPellam parser;
    parser.Load(("<?xml?><r><" + name127 + "/><" + name128 + "/><e v=\"" + longValue + "\" a=\"&amp;&amp;&amp;\"/></r>")
                    .c_str());
    XMLElement* root = parser.GetRoot();
    ASSERT_NE(root, nullptr);
    EXPECT_NE(CXMLParserPellam::FindChildElement(root, name127.c_str()), nullptr);
    // 127 characters is the longest name that can be found. The longer one does not stop the
    // parse, as the element after it is still read.
    EXPECT_EQ(CXMLParserPellam::FindChildElement(root, name128.c_str()), nullptr);

    XMLElement* e = CXMLParserPellam::FindChildElement(root, "e");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(Value(e, "v", 256), ""); // does not fit: as if missing
    // 300 characters and the terminator need exactly 301.
    EXPECT_EQ(Value(e, "v", 301), longValue); // fits with its terminator
    EXPECT_EQ(Value(e, "a", 4), "&&&"); // the unescaped value is what must fit
    // Three characters leave no room for the terminator, and the value is dropped whole, not cut
    // to "&&".
    EXPECT_EQ(Value(e, "a", 3), "");
}

TEST(CXMLParserPellamTest, NestingIsBoundedAndReadsStayInsideTheText)
{
    auto nested = [](int depth) {
        std::string text = "<?xml?>";
        for (int i = 0; i < depth; ++i)
            text += "<e>";
        for (int i = 0; i < depth; ++i)
            text += "</e>";
        return text;
    };
    CXMLParserPellam parser;
    parser.Load(nested(CXMLParserPellam::kMaxDepth).c_str());
    EXPECT_EQ(parser.GetDocument()->status, 0);
    int depth = 0;
    // The root counts as the first level, so kMaxDepth nested elements are the most that load.
    for (const XMLElement* e = parser.GetRoot(); e; e = CXMLParserPellam::FindChildElement(e, "e"))
        ++depth;
    EXPECT_EQ(depth, CXMLParserPellam::kMaxDepth);

    parser.Load(nested(CXMLParserPellam::kMaxDepth + 1).c_str());
    EXPECT_EQ(parser.GetDocument()->status, 2);

    // Every prefix of a document, without a terminator after it (the sanitizers see any read beyond).
    const std::string text = "<?xml?><a x=\"1\"><!--c--><![CDATA[d]]><b y=\"&#x41;\"/></a>";
    for (size_t length = 0; length <= text.size(); ++length) {
        // Allocated at the exact length, so the block ends where the text ends; length 0 still
        // gets one byte.
        auto copy = std::make_unique<char[]>(length == 0 ? 1 : length);
        std::copy(text.begin(), text.begin() + static_cast<long>(length), copy.get());
        parser.Load(copy.get(), length);
        EXPECT_NE(parser.GetDocument(), nullptr);
    }
}

TEST(CXMLParserPellamTest, EscapeAndUnescape)
{
    const char* source = "a&b&#1;<>\"'";
    // A first call without a buffer gives the length, here 31, and the caller adds one for the
    // terminator.
    int length = CXMLParserPellam::EscapeText(source, nullptr);
    std::vector<char> escaped(static_cast<size_t>(length) + 1);
    EXPECT_EQ(CXMLParserPellam::EscapeText(source, escaped.data()), length);
    // A lone & is escaped, but the one that begins the reference &#1; is left alone.
    EXPECT_STREQ(escaped.data(), "a&amp;b&#1;&lt;&gt;&quot;&apos;");

    std::vector<char> back(static_cast<size_t>(length) + 1);
    int backLength = CXMLParserPellam::UnescapeText(escaped.data(), length, back.data());
    // The round trip does not restore the source: &#1; comes back as the single byte 1, which
    // makes 8 characters.
    EXPECT_STREQ(back.data(), "a&b\x01<>\"'");
    EXPECT_EQ(backLength, 8);
    // A negative length counts as empty input, yet the terminator is still written over the
    // earlier text.
    EXPECT_EQ(CXMLParserPellam::UnescapeText("&amp;", -3, back.data()), 0);
    EXPECT_STREQ(back.data(), "");
    // The output never outgrows the input, the shortest numeric references included.
    for (const char* reference : {"&#9;", "&#99", "&#999;", "&#x7FF;", "&#xFFFF;", "&#x10FFFF;", "&#1114111;"}) {
        std::string out = CXMLParserPellam::Unescape(reference);
        // This bound lets a caller size the output by the input, as was done for back. 1114111 is
        // 0x10FFFF, the highest Unicode code point, so the top of the range is tried in both
        // notations.
        EXPECT_LE(out.size(), std::string(reference).size()) << reference;
        EXPECT_FALSE(out.empty()) << reference;
    }
}

} // namespace
