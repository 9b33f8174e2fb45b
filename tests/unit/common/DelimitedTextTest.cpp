/*
 * Checks DelimitedText::join and split on tables of name lists. join quotes an item only when it
 * holds a comma, blank, quote or control character, or when it is a single empty item, and it
 * doubles quotes inside. split trims blanks around items, reads quoted text literally, and keeps
 * empty items between commas. The last test requires split(join(list)) to give back each list,
 * including leading blanks, quotes, newlines and empty names.
 */
#include "common/DelimitedText.h"

#include <gtest/gtest.h>

namespace {

struct JoinCase
{
    const char* name;
    QStringList items;
    QString text;
};

TEST(DelimitedText, JoinQuotesOnlyWhatNeedsIt)
{
    // An empty name after others needs no quotes, because the comma already marks it ("a,"). A
    // lone empty name is written as "" because an empty text splits to no items.
    const JoinCase cases[] = {
        {"plain names", {QStringLiteral("zhang"), QStringLiteral("李四")}, QStringLiteral("zhang,李四")},
        {"comma", {QStringLiteral("a,b"), QStringLiteral("c")}, QStringLiteral("\"a,b\",c")},
        {"space", {QStringLiteral("wang wu")}, QStringLiteral("\"wang wu\"")},
        {"double quote doubled", {QStringLiteral("say \"hi\"")}, QStringLiteral("\"say \"\"hi\"\"\"")},
        {"quote alone", {QStringLiteral("a\"b")}, QStringLiteral("\"a\"\"b\"")},
        {"control character", {QStringLiteral("a\tb")}, QStringLiteral("\"a\tb\"")},
        {"other punctuation as is", {QStringLiteral("a;b'c=d")}, QStringLiteral("a;b'c=d")},
        {"empty list", {}, QString()},
        {"empty name among others", {QStringLiteral("a"), QString()}, QStringLiteral("a,")},
        {"one empty name", {QString()}, QStringLiteral("\"\"")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DelimitedText::join(c.items), c.text) << c.name;
}

struct SplitCase
{
    const char* name;
    QString text;
    QStringList items;
};

TEST(DelimitedText, SplitFollowsTheListRules)
{
    // "a," keeps an empty last item, while "a, " gives one item. An unclosed quote takes the rest
    // of the text, blanks included.
    const SplitCase cases[] = {
        {"empty text", QString(), {}},
        {"only blanks", QStringLiteral("  \t "), {}},
        {"plain", QStringLiteral("zhang,李四"), {QStringLiteral("zhang"), QStringLiteral("李四")}},
        {"blanks between items", QStringLiteral("  a ,\t b  "), {QStringLiteral("a"), QStringLiteral("b")}},
        {"a blank ends an unquoted item", QStringLiteral("a b"), {QStringLiteral("a"), QStringLiteral("b")}},
        {"quoted comma", QStringLiteral("\"a,b\",c"), {QStringLiteral("a,b"), QStringLiteral("c")}},
        {"quoted space", QStringLiteral("\"wang wu\""), {QStringLiteral("wang wu")}},
        {"doubled quote", QStringLiteral("\"say \"\"hi\"\"\""), {QStringLiteral("say \"hi\"")}},
        {"trailing comma", QStringLiteral("a,"), {QStringLiteral("a"), QString()}},
        {"comma followed by blanks", QStringLiteral("a, "), {QStringLiteral("a")}},
        {"empty middle item", QStringLiteral("a,,b"), {QStringLiteral("a"), QString(), QStringLiteral("b")}},
        {"leading comma", QStringLiteral(",a"), {QString(), QStringLiteral("a")}},
        {"quoted empty", QStringLiteral("\"\""), {QString()}},
        {"text after a closing quote starts a new item",
         QStringLiteral("\"a\"b"),
         {QStringLiteral("a"), QStringLiteral("b")}},
        {"unclosed quote keeps the rest", QStringLiteral("x,\"ab c"), {QStringLiteral("x"), QStringLiteral("ab c")}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DelimitedText::split(c.text), c.items) << c.name;
}

TEST(DelimitedText, RoundTripKeepsEveryName)
{
    const QList<QStringList> lists = {
        {},
        {QString()},
        {QStringLiteral("a")},
        {QStringLiteral("zhang"), QStringLiteral("a,b"), QStringLiteral(" lead"), QStringLiteral("trail ")},
        {QStringLiteral("\"quoted\""), QStringLiteral("\""), QStringLiteral("\"\"")},
        {QStringLiteral("tab\there"), QStringLiteral("new\nline"), QStringLiteral("张三"), QString()},
        {QString(), QString(), QStringLiteral("x")},
    };
    // Each list is joined and split again; the joined text is printed when a list does not come
    // back.
    for (const auto& list : lists) {
        const QString text = DelimitedText::join(list);
        EXPECT_EQ(DelimitedText::split(text), list) << text.toStdString();
    }
}

} // namespace
