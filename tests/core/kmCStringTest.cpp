/*
 * Fixes the behaviour of the string class and the two list classes that other code may lean on:
 * when text moves between inline and heap storage, that a string may be its own source, where
 * substrings are cut or refused, and how lists split, index and remove.
 */
#include "core/kmCString.h"
#include "core/kmCList.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(kmCStringTest, StorageFollowsTheLength)
{
    kmCString three("abc");
    EXPECT_FALSE(three.UsesHeap());
    EXPECT_STREQ(three.c_str(), "abc");

    // Three characters is the longest text stored inline; the fourth forces a heap block.
    kmCString four("abcd");
    EXPECT_TRUE(four.UsesHeap());
    EXPECT_EQ(four.Length(), 4u);

    kmCString s("0123456789");
    const char* block = s.c_str();
    s = "abcde";
    EXPECT_EQ(s.c_str(), block) << "a shorter heap string reuses its block";
    EXPECT_STREQ(s.c_str(), "abcde");
    s = "abcdefghijkl";
    EXPECT_STREQ(s.c_str(), "abcdefghijkl");
    EXPECT_EQ(s.Length(), 12u);

    s = "";
    EXPECT_TRUE(s.IsEmpty());
    EXPECT_FALSE(s.UsesHeap());
    EXPECT_STREQ(s.c_str(), "");

    s.Assign("\0abc", 4);
    EXPECT_TRUE(s.IsEmpty()) << "a first zero byte empties even with an explicit length";
}

TEST(kmCStringTest, AppendCrossesFromInlineToHeap)
{
    kmCString s("ab");
    s.Append("c");
    EXPECT_FALSE(s.UsesHeap());
    s.Append("de");
    EXPECT_TRUE(s.UsesHeap());
    EXPECT_STREQ(s.c_str(), "abcde");
    // A null source leaves the text as it was.
    s.Append(nullptr);
    s.Append("xyz\0ignored", 3);
    EXPECT_STREQ(s.c_str(), "abcdexyz");
}

TEST(kmCStringTest, SelfUseAndOverlapWork)
{
    kmCString s("hello world");
    const kmCString& same = s; // through a second name, as a caller's self-assignment usually comes
    s = same;
    EXPECT_STREQ(s.c_str(), "hello world");

    // The source is the string's own buffer, so its 11 characters must survive any growth to 22.
    s.Append(s.c_str(), s.Length());
    EXPECT_STREQ(s.c_str(), "hello worldhello world");

    s.Assign(s.c_str() + 6, 5); // a source inside the string's own block
    EXPECT_STREQ(s.c_str(), "world");
    s.Assign(s.c_str() + 3, 2);
    EXPECT_STREQ(s.c_str(), "ld");
    s.Append(s.c_str());
    EXPECT_STREQ(s.c_str(), "ldld");
}

TEST(kmCStringTest, SubstringLimitsAndAppendsToTheTarget)
{
    // Four characters longer than the 1048576 limit, so the refusal of 1048577 below comes from
    // the limit and not from running out of source.
    std::string big(1048580, 'x');
    kmCString source(big.c_str());

    kmCString target("pre");
    EXPECT_EQ(source.Substring(target, 0, 1048576), 1048576u);
    EXPECT_EQ(target.Length(), 3u + 1048576u);

    kmCString untouched("keep");
    EXPECT_EQ(source.Substring(untouched, 0, 1048577), 0u);
    EXPECT_STREQ(untouched.c_str(), "keep");

    kmCString word("abcdef");
    EXPECT_EQ(word.Substring(untouched, 10, 1), 0u) << "position past the end";
    // Only 4 characters follow position 2, so the count of 100 is cut to them.
    EXPECT_STREQ(word.Substring(2, 100).c_str(), "cdef");
    EXPECT_STREQ(word.Substring(1, 2).c_str(), "bc");
}

TEST(kmCStringListTest, SplitDropsEmptyRuns)
{
    struct Case {
        const char* text;
        char delimiter;
        std::vector<std::string> parts;
    };
    const Case cases[] = {
        {"/a//b/", '/', {"a", "b"}}, {"a|b|c", '|', {"a", "b", "c"}}, {"", '|', {}}, {"|||", '|', {}},
        {"single", '/', {"single"}},
    };
    kmCStringList list;
    // Split must replace old content: if "stale" stayed, the first case would count 3 parts
    // instead of 2.
    list.Append("stale");
    for (const Case& c : cases) {
        list.Split(c.text, c.delimiter);
        ASSERT_EQ(list.Count(), c.parts.size()) << c.text;
        for (uint32_t i = 0; i < list.Count(); ++i)
            EXPECT_EQ(list.GetAt(i), c.parts[i]) << c.text;
    }
}

TEST(kmCListTest, RemoveAndIndexKeepTheOrder)
{
    int a = 1, b = 2, c = 3;
    kmCList list;
    list.Append(&a);
    list.Append(&b);
    list.Append(&c);
    EXPECT_EQ(list.GetAt(1), &b);
    EXPECT_EQ(list.Remove(&b), &b);
    // The list no longer holds the pointer, so Remove answers null and leaves the other items in
    // place.
    EXPECT_EQ(list.Remove(&b), nullptr);
    EXPECT_EQ(list.GetAt(1), &c);
    EXPECT_EQ(list.RemoveHead(), &a);
    EXPECT_EQ(list.Count(), 1u);
    // With one item left, both ends must refer to it; a removal that forgot to update the tail
    // would show here.
    EXPECT_EQ(list.Head(), list.Tail());
    list.Clear();
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_EQ(list.RemoveHead(), nullptr);
}

} // namespace
