/*
 * Pins down what the JSON parser accepts, what it rejects and with which exact message, and how
 * long parsed values stay usable. Many tests hand a text to parsed(), which runs a fresh document
 * and gives back its root and message, while near() builds the expected message. The others drive
 * RyJsonDocument directly where the result of parse, the old root or the quoted-text mode matters.
 * The nesting checks also run on fibers with small stacks: the test switches in, the fiber does
 * its work and switches back, and only then is it deleted.
 */
#include "core/types/RyJsonDocument.h"

#include "core/platform/fiber/Fiber.h"
#include "core/types/CapturedLogLines.h"
#include "core/types/RyByteArray.h"
#include "core/types/RyCrypto.h"
#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonObject.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <thread>

namespace {

// The result of parse is not passed on: callers judge by the root and the message, since text
// after a complete value sets a message and still leaves a root. The message starts out empty on
// each call and then overwrites *error, so one error string can serve several calls in a row.
RyJsonValue parsed(const std::string& text, RyString* error = nullptr, const RyString& key = RyString())
{
    RyJsonDocument document;
    RyString message;
    document.parse(RyString(text), message, key);
    if (error != nullptr)
        *error = message;
    return document.root();
}

// The index counts bytes from 0, a byte-order mark included. The excerpt goes in raw, so quotes
// and control bytes of the input stand unescaped in the expected text.
std::string near(const std::string& message, std::size_t index, const std::string& excerpt)
{
    return message + " (index " + std::to_string(index) + ") near \"" + excerpt + "\"";
}

// A document keeps a tree of its own: neither a later change to the source object nor a new root
// in a copy may reach it.
TEST(RyJsonDocumentTest, HolderRootAndCopies)
{
    RyJsonDocument empty;
    EXPECT_TRUE(empty.isNull());

    RyJsonObject members{{"k", 1}};
    RyJsonDocument document(members);
    // Were the members shared with the document, the check below would read 2 instead of 1.
    members["k"] = RyJsonValue(2);
    ASSERT_TRUE(document.isObject());
    EXPECT_EQ(document.root().toObject().at("k").toInt(), 1);

    RyJsonDocument copy(document);
    copy.setRoot(RyJsonValue(RyJsonObject{{"k", 3}}));
    EXPECT_EQ(document.root().toObject().at("k").toInt(), 1);
    RyJsonDocument assigned;
    assigned = document;
    // Equal content would not reveal a shared tree, so the addresses are compared: assignment has
    // to build a second object.
    EXPECT_NE(assigned.root().objectPointer(), document.root().objectPointer());
}

// A parsed tree's blocks share storage; every part taken out of it must stay
// whole after the document is gone, wherever it is released.
TEST(RyJsonDocumentTest, PartsOutliveTheirDocument)
{
    const std::string longText(40, 'x');
    const std::string hugeText(40000, 'h');
    std::string json = "{\"long\":\"" + longText + "\",\"huge\":\"" + hugeText +
                       "\",\"escaped\":\"caf\\u00e9 " + longText + "\",\"inner\":{\"k\":\"" + longText +
                       "\",\"n\":1},\"list\":[\"" + longText + "\",{\"a\":2}],\"many\":[";
    // Enough members to need several chunks.
    for (int i = 0; i < 5000; ++i)
        json += (i == 0 ? "" : ",") + std::string("{\"name\":\"member number ") + std::to_string(i) + "\"}";
    json += "]}";

    RyJsonValue text;
    RyJsonValue huge;
    RyJsonValue escaped;
    std::shared_ptr<RyJsonObject> inner;
    std::shared_ptr<RyJsonArray> list;
    RyJsonValue root;
    {
        RyJsonDocument document;
        RyString error;
        ASSERT_TRUE(document.parse(RyString(json), error)) << error.toStdString();
        // top refers into the document's tree, so the parts are picked through it first and
        // takeRoot comes last.
        const RyJsonObject& top = *document.root().objectPointer();
        text = top.at("long");
        huge = top.at("huge");
        escaped = top.at("escaped");
        // These two share ownership of the tree's own object and array, so the edits made further
        // down change the parsed object itself.
        inner = top.at("inner").objectPointer();
        list = top.at("list").arrayPointer();
        root = document.takeRoot();
    }
    // Changing a kept object replaces and adds members beside parsed ones.
    (*inner)["k"] = RyJsonValue("replaced, and longer than a short text");
    (*inner)["added"] = RyJsonValue(RyJsonObject{{"deep", longText.c_str()}});
    EXPECT_EQ(text.toString().toStdString(), longText);
    EXPECT_EQ(huge.toString().toStdString(), hugeText);
    EXPECT_EQ(escaped.toString().toStdString(), "caf\xc3\xa9 " + longText);
    EXPECT_EQ(inner->at("n").toInt(), 1);
    EXPECT_EQ(inner->at("added").toObject().at("deep").toString().toStdString(), longText);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ(list->at(0).toString().toStdString(), longText);
    EXPECT_EQ(list->at(1).toObject().at("a").toInt(), 2);

    // The rest of the tree goes on another thread, the kept parts here.
    const RyJsonArray many = root.toObject().at("many").toArray();
    ASSERT_EQ(many.size(), 5000u);
    EXPECT_EQ(many.at(4999).toObject().at("name").toString().toStdString(), "member number 4999");
    // The init-capture moves the tree into the lambda, and mutable lets the body overwrite it.
    // Assigning a null value drops the tree on that thread while this one still holds inner, list
    // and many.
    std::thread releaser([taken = std::move(root)]() mutable { taken = RyJsonValue(); });
    releaser.join();
    EXPECT_EQ(inner->at("k").toString().toStdString(), "replaced, and longer than a short text");
    // With inner gone as well, list is read once more: releasing one part must not take storage
    // away from another.
    inner.reset();
    EXPECT_EQ(list->at(0).toString().toStdString(), longText);

    // A part parsed and copied on a thread that has ended since, whose
    // freed storage that thread kept for reuse.
    RyJsonValue fromEndedThread;
    std::thread parser([&json, &fromEndedThread] {
        // From the second round on, the assignment replaces the part kept from the round before,
        // so parts are released on this thread as well as made.
        for (int round = 0; round < 3; ++round) {
            const RyJsonDocument document = RyJsonDocument::fromJson(RyString(json));
            const RyJsonDocument copy(document);
            fromEndedThread = copy.root().toObject().at("inner");
        }
    });
    // The join orders the thread's last write to fromEndedThread before the read below; without it
    // the two would race.
    parser.join();
    EXPECT_EQ(fromEndedThread.toObject().at("k").toString().toStdString(), longText);
}

// The expected index tells which byte gets the blame. As a rule it is the byte that does not fit,
// or the length of the text when that ends too early. A number out of range is blamed at its first
// byte, as in [-1e400] with index 1, and a misspelt word just behind its letters, as in truex with
// 5.
TEST(RyJsonDocumentTest, ErrorTexts)
{
    const std::string bom = "\xEF\xBB\xBF";
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    // In the bad low surrogate case the opening quote is byte 0, the first escape bytes 1 to 6 and
    // the second 7 to 12, so the fault is reported at 13, behind both. A cut-off escape is blamed
    // where its digits begin, at 3, and a bad hex digit at its own place, at 5.
    const Case cases[] = {
        {"empty", "", near("Unexpected end of JSON input", 0, "")},
        {"blanks", " \n", near("Unexpected end of JSON input", 2, " \n")},
        {"byte-order mark alone", bom, near("Unexpected end of JSON input", 3, bom)},
        {"leading zero", "01", near("Leading zeros are not allowed in JSON numbers", 1, "01")},
        {"leading comma", "[,1]", near("Invalid JSON token", 1, "[,1]")},
        {"plus sign", "+1", near("Invalid JSON token", 0, "+1")},
        {"comment", "/", near("Invalid JSON token", 0, "/")},
        {"truex", "truex", near("Invalid boolean literal", 5, "truex")},
        {"nul", "nul", near("Invalid literal, expected 'null'", 3, "nul")},
        {"1e400", "1e400", near("Invalid floating-point number", 0, "1e400")},
        {"-1e400", "[-1e400]", near("Invalid floating-point number", 1, "[-1e400]")},
        {"int64 max + 1", "9223372036854775808", near("Invalid integer number", 0, "9223372036854775808")},
        {"lone minus", "-", near("Expected digit in number literal", 1, "-")},
        {"minus letter", "-a", near("Expected digit in number literal", 1, "-a")},
        {"no fraction digit", "1.", near("Expected digit after decimal point", 2, "1.")},
        {"no exponent digit", "1e+", near("Expected digit in exponent", 3, "1e+")},
        {"missing comma", "[1 2]", near("Expected ',' or ']' in array", 3, "[1 2]")},
        {"unterminated array", "[1", near("Unterminated JSON array", 2, "[1")},
        {"numeric key", "{1:2}", near("Expected string key in object", 1, "{1:2}")},
        {"missing colon", "{\"a\" 1}", near("Expected ':' after object key", 5, "{\"a\" 1}")},
        {"missing colon at end", "{\"a\"", near("Expected ':' after object key", 4, "{\"a\"")},
        {"object separator", "{\"a\":1 2}", near("Expected ',' or '}' in object", 7, "{\"a\":1 2}")},
        {"unterminated object", "{\"a\":1", near("Unterminated JSON object", 6, "{\"a\":1")},
        {"unterminated string", "\"abc", near("Unterminated string literal", 4, "\"abc")},
        {"control byte", "\"a\x1F\"", near("Unescaped control character in string", 2, "\"a\x1F\"")},
        {"backslash at end", "\"\\", near("Invalid escape sequence in string", 2, "\"\\")},
        {"bad escape", "\"\\x\"", near("Invalid escape character in string", 2, "\"\\x\"")},
        {"short unicode", "\"\\u12", near("Incomplete Unicode escape sequence", 3, "\"\\u12")},
        {"bad hex", "\"\\u12G4\"", near("Invalid hex digit in Unicode escape", 5, "\"\\u12G4\"")},
        {"high surrogate alone", "\"\\ud83d\"", near("Missing low surrogate after high surrogate", 7, "\"\\ud83d\"")},
        {"bad low surrogate", "\"\\ud83d\\u0041\"",
         near("Invalid low surrogate in Unicode escape", 13, "\"\\ud83d\\u0041\"")},
        {"low surrogate alone", "\"\\ude00\"",
         near("Unexpected low surrogate without leading high surrogate", 7, "\"\\ude00\"")},
        {"nested failure nulls the whole tree", "{\"a\":[1,{\"b\":tru}]}",
         near("Invalid boolean literal", 16, "{\"a\":[1,{\"b\":tru}]}")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The document starts with a member in it, so the null root checked below shows that a
        // failed parse clears the old content and leaves no half-built tree.
        RyJsonDocument document(RyJsonObject{{"old", 1}});
        RyString error;
        EXPECT_FALSE(document.parse(RyString(c.input), error));
        EXPECT_EQ(error.toStdString(), c.expected);
        EXPECT_TRUE(document.isNull());
    }
}

TEST(RyJsonDocumentTest, ErrorExcerptWindowAndFirstErrorWins)
{
    // An error at index 30 of a 100-byte text shows bytes 10 to 49.
    std::string text = "[";
    for (int i = 0; i < 14; ++i)
        text += "1,";
    // The bracket is byte 0 and the 14 pairs are bytes 1 to 28, which puts this 1 at 29 and the x
    // at 30.
    text += "1x";
    text.resize(100, ' ');
    ASSERT_EQ(text[30], 'x');
    RyString error;
    parsed(text, &error);
    // The window is 20 bytes before the error and 20 from it on. Shorter inputs, as in the table
    // above, simply appear whole.
    EXPECT_EQ(error.toStdString(), near("Expected ',' or ']' in array", 30, text.substr(10, 40)));

    RyString first;
    // The second call finds the error already filled and leaves it, so a later fault cannot hide
    // the first one.
    setJsonParseError(first, "abc", 1, "First");
    setJsonParseError(first, "abc", 2, "Second");
    EXPECT_EQ(first.toStdString(), near("First", 1, "abc"));

    // What comes off is the part that quotes the input; the message and its index stay. A message
    // without an excerpt comes back unchanged.
    EXPECT_EQ(RyJsonDocument::withoutExcerpt(RyString(near("Invalid JSON token", 4, "secret"))),
              "Invalid JSON token (index 4)");
    EXPECT_EQ(RyJsonDocument::withoutExcerpt("Unexpected characters at the end of JSON."),
              "Unexpected characters at the end of JSON.");
}

TEST(RyJsonDocumentTest, AcceptedForms)
{
    struct Case {
        const char* name;
        std::string input;
        RyJsonValue expected;
        const char* error;
    };
    // A word is read as a run of letters: in true1 the digit ends it, so true stands with text
    // behind it, whereas the x of truex joins the word and spoils it. The smallest int64 is
    // written as a subtraction because 9223372036854775808 does not fit a signed 64-bit literal.
    const Case cases[] = {
        {"trailing text keeps the root", "{\"a\":1} x", RyJsonValue(RyJsonObject{{"a", 1}}),
         "Unexpected characters at the end of JSON."},
        {"true1", "true1", RyJsonValue(true), "Unexpected characters at the end of JSON."},
        {"comment after the root", "1 //", RyJsonValue(1), "Unexpected characters at the end of JSON."},
        {"trailing comma in array", "[1,2,]", RyJsonValue(RyJsonArray{1, 2}), ""},
        {"trailing comma in object", "{\"a\":1,}", RyJsonValue(RyJsonObject{{"a", 1}}), ""},
        {"byte-order mark", "\xEF\xBB\xBF{}", RyJsonValue(RyJsonObject()), ""},
        {"repeated key keeps the last", "{\"a\":1,\"a\":2}", RyJsonValue(RyJsonObject{{"a", 2}}), ""},
        {"-0 is an Integer", "-0", RyJsonValue(0), ""},
        {"vertical tab and form feed", "\v\ftrue\v", RyJsonValue(true), ""},
        {"int64 max", "9223372036854775807", RyJsonValue(9223372036854775807LL), ""},
        {"int64 min", "-9223372036854775808", RyJsonValue(-9223372036854775807LL - 1), ""},
        {"exponent", "1.5E+3", RyJsonValue(1500.0), ""},
        {"subnormal", "1e-310", RyJsonValue(1e-310), ""},
        {"underflow to zero", "123e-10000000", RyJsonValue(0.0), ""},
        {"nested", " { \"a\" : [ null , false , \"s\" ] } ",
         RyJsonValue(RyJsonObject{{"a", RyJsonArray{RyJsonValue(), false, "s"}}}), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RyString error;
        const RyJsonValue root = parsed(c.input, &error);
        EXPECT_EQ(error, c.error);
        // The type is compared apart from the value: 1.5E+3 has to give a Double although it is
        // whole, and -0 an Integer.
        EXPECT_EQ(root.type(), c.expected.type());
        EXPECT_TRUE(jsonValuesEqual(root, c.expected));
    }
    // -0.0 compares equal to 0.0, so it takes the sign bit to show that the minus survives when
    // the number is too small for a double.
    const RyJsonValue negativeZero = parsed("-1e-400");
    EXPECT_TRUE(negativeZero.isDouble());
    EXPECT_TRUE(std::signbit(negativeZero.toDouble()));
    RyString error;
    RyJsonDocument document;
    // parsed() drops the return value, so success itself is checked on a document here.
    EXPECT_TRUE(document.parse("[1]", error));
    EXPECT_TRUE(error.isEmpty());
}

// Without a mode argument, quoted text is typed by its content: "42" becomes an Integer and "1.5"
// a Double. It stays text when it has an exponent, a plus sign, a blank or a needless leading
// zero, or when its value is beyond int64, so 010 keeps its zero.
TEST(RyJsonDocumentTest, QuotedTextTyping)
{
    struct Case {
        const char* quoted;
        RyJsonValue expected;
    };
    // The rules differ from those for bare numbers: 5. is taken as 5.0 here while an unquoted 1.
    // is an error, and 1e5 stays text here while an unquoted exponent gives a Double.
    const Case cases[] = {
        {"true", RyJsonValue(true)},
        {"false", RyJsonValue(false)},
        {"null", RyJsonValue()},
        {"42", RyJsonValue(42)},
        {"-7", RyJsonValue(-7)},
        {"0", RyJsonValue(0)},
        {"-0", RyJsonValue(0)},
        {"1.5", RyJsonValue(1.5)},
        {"5.", RyJsonValue(5.0)},
        {".5", RyJsonValue(0.5)},
        {"-0.25", RyJsonValue(-0.25)},
        {"0.5", RyJsonValue(0.5)},
        {"0.1", RyJsonValue(0.1)},
        {"1e5", RyJsonValue("1e5")},
        {"+3", RyJsonValue("+3")},
        {"-", RyJsonValue("-")},
        {".", RyJsonValue(".")},
        {"1.2.3", RyJsonValue("1.2.3")},
        {"True", RyJsonValue("True")},
        {" 1", RyJsonValue(" 1")},
        {"010", RyJsonValue("010")},
        {"09", RyJsonValue("09")},
        {"-012", RyJsonValue("-012")},
        {"00.5", RyJsonValue("00.5")},
        {"99999999999999999999", RyJsonValue("99999999999999999999")},
        {"", RyJsonValue("")},
    };
    CapturedLogLines log("ry.core.types");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.quoted);
        const RyJsonValue value = parsed(std::string("\"") + c.quoted + "\"");
        EXPECT_EQ(value.type(), c.expected.type());
        EXPECT_TRUE(jsonValuesEqual(value, c.expected));
    }
    // Text that turns out not to be a number is ordinary input, so falling back to a string must
    // not log.
    EXPECT_EQ(log.count(), 0u);

    const RyJsonValue object = parsed("{\"1\":\"2\"}");
    ASSERT_TRUE(object.isObject());
    // Typing applies to values and not to keys: the key stays the text 1 while the quoted 2
    // becomes an Integer.
    EXPECT_TRUE(object.toObject().contains("1"));
    EXPECT_TRUE(object.toObject().at("1").isInteger());
}

// Runs the same texts through both modes: Typed gives the value that the content spells, Kept a
// string of the bytes between the quotes.
TEST(RyJsonDocumentTest, QuotedTextKeptOrTyped)
{
    struct Case {
        const char* text;
        RyJsonValue typed;
    };
    const Case cases[] = {
        {"\"true\"", RyJsonValue(true)},
        {"\"12\"", RyJsonValue(12)},
        {"\"0.5\"", RyJsonValue(0.5)},
        {"\"null\"", RyJsonValue()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        RyJsonDocument typed;
        RyJsonDocument kept;
        RyString error;
        ASSERT_TRUE(typed.parse(RyString(c.text), error, RyJsonQuotedText::Typed)) << error.toStdString();
        ASSERT_TRUE(kept.parse(RyString(c.text), error, RyJsonQuotedText::Kept)) << error.toStdString();
        EXPECT_TRUE(jsonValuesEqual(typed.root(), c.typed));
        // Cuts off the two quotes: for the four characters of "12" it starts at 1 and takes 2.
        const std::string inner(c.text + 1, std::string(c.text).size() - 2);
        ASSERT_TRUE(kept.root().isString());
        EXPECT_EQ(kept.root().toString().toStdString(), inner);
    }

    // Kept reaches nested values too, and the rest of the parser is the same.
    RyJsonDocument kept;
    RyString error;
    // The quoted 7 has to stay a string and the bare 7 an Integer, so Kept bears on quoted text
    // alone.
    ASSERT_TRUE(kept.parse(RyString("\xEF\xBB\xBF{\"id\": [\"7\", 7]}"), error, RyJsonQuotedText::Kept));
    const RyJsonArray ids = kept.root().toObject().at("id").toArray();
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_TRUE(ids.at(0).isString());
    EXPECT_TRUE(ids.at(1).isInteger());
    EXPECT_FALSE(kept.parse(RyString("{\"a\": \"1\""), error, RyJsonQuotedText::Kept));
    RyString typedError;
    RyJsonDocument typed;
    // The missing brace fails in both modes, and the two messages must agree in full, index and
    // excerpt included.
    EXPECT_FALSE(typed.parse(RyString("{\"a\": \"1\""), typedError));
    EXPECT_EQ(error.toStdString(), typedError.toStdString());
}

TEST(RyJsonDocumentTest, StringEscapes)
{
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    // A surrogate pair joins into one code point. In hex, D83D gives 3D shifted left by 10 bits,
    // DE00 adds 200 and the fixed offset 10000, which makes 1F600, four bytes in UTF-8. Raw bytes
    // are kept even where they are not valid UTF-8, such as the lone FF. The NUL case needs its
    // explicit length of 3, as a std::string built from the bare literal would end at the zero
    // byte.
    const Case cases[] = {
        {"surrogate pair", "\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},
        {"upper-case hex", "\"\\uD83D\\uDE00\"", "\xF0\x9F\x98\x80"},
        {"NUL", "\"a\\u0000b\"", std::string("a\0b", 3)},
        {"two-byte", "\"\\u00e9\"", "\xC3\xA9"},
        {"three-byte", "\"\\u20AC\"", "\xE2\x82\xAC"},
        {"raw high bytes kept", "\"\x7F\xC3\xA9\xFF\"", "\x7F\xC3\xA9\xFF"},
        {"short escapes", "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\/\b\f\n\r\t"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RyString error;
        const RyJsonValue value = parsed(c.input, &error);
        EXPECT_TRUE(error.isEmpty()) << error;
        ASSERT_TRUE(value.isString());
        EXPECT_EQ(value.toString().toStdString(), c.expected);
    }
}

// The bracket at index i opens level i + 1. The depth must not be negative, as the cast would turn
// it into a huge length.
std::string nestedArrays(int depth)
{
    return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
}

// The limit is 128 open containers, with objects and arrays counted together. One more fails the
// whole parse and leaves a null root.
void checkDepthLimit()
{
    RyString error;
    EXPECT_TRUE(parsed(nestedArrays(128), &error).isArray());
    EXPECT_TRUE(error.isEmpty());
    std::string mixed;
    // 64 objects that each hold an array make exactly 128 levels, the deepest tree allowed.
    for (int i = 0; i < 64; ++i)
        mixed += "{\"k\":[";
    mixed += "1";
    for (int i = 0; i < 64; ++i)
        mixed += "]}";
    EXPECT_TRUE(parsed(mixed, &error).isObject());
    EXPECT_TRUE(error.isEmpty());

    // The bracket that opens level 129 sits at index 128, and the excerpt starts 20 bytes before
    // it, at 108.
    const std::string tooDeep = nestedArrays(129);
    EXPECT_TRUE(parsed(tooDeep, &error).isNull());
    EXPECT_EQ(error.toStdString(), near("Maximum nesting depth exceeded", 128, tooDeep.substr(108, 40)));
    // None of these brackets is closed, yet the depth is what gets reported: the parser stops at
    // the limit and does not reach the missing ends.
    EXPECT_TRUE(parsed(std::string(100000, '['), &error).isNull());
    EXPECT_EQ(error.toStdString(), near("Maximum nesting depth exceeded", 128, std::string(40, '[')));
    // 64 objects and 64 arrays fill the limit; the next bracket fails.
    std::string objects;
    for (int i = 0; i < 64; ++i)
        objects += "{\"k\":";
    // Each object start is 5 bytes, so 64 of them take 320, and the 65th array bracket is at 320 +
    // 64 = 384.
    EXPECT_TRUE(parsed(objects + std::string(65, '['), &error).isNull());
    EXPECT_NE(error.toStdString().find("Maximum nesting depth exceeded (index 384)"), std::string::npos);
}

TEST(RyJsonDocumentTest, NestingDepthIsLimited)
{
    checkDepthLimit();
}

// Reaches the fiber through its void pointer argument; caller has to be set before the switch, as
// it is the fiber's way back.
struct FiberRun {
    ry::plat::Fiber* caller = nullptr;
};

// Ends with a switch back: the caller is waiting inside its own switchToFiber call and deletes
// this fiber once it runs again.
void depthOnFiber(void* argument)
{
    auto* run = static_cast<FiberRun*>(argument);
    checkDepthLimit();
    ry::plat::switchToFiber(run->caller);
}

// Repeats the depth checks where stack is scarce. Trees 128 levels deep are both built and
// released on the fiber, so large frames per level in either step would overrun it.
TEST(RyJsonDocumentTest, NestingDepthFitsASmallFiberStack)
{
#if defined(RY_SANITIZE)
    // Sanitized frames are several times larger.
    constexpr std::size_t kStack = 1024 * 1024;
#else
    constexpr std::size_t kStack = 128 * 1024;
#endif
    FiberRun run;
    run.caller = ry::plat::threadMainFiber();
    ry::plat::Fiber* fiber = ry::plat::createFiber(kStack, &depthOnFiber, &run);
    ASSERT_NE(fiber, nullptr);
    ry::plat::switchToFiber(fiber);
    // Control is back on the caller's fiber by now; the stack must not be freed while code still
    // runs on it.
    ry::plat::deleteFiber(fiber);
}

// Documents that fail at the depth cap build no value, so what they cost on
// the stack is the parser's own: the same at any depth, and small enough for
// the smallest fiber, sanitizer build included.
struct CapRun {
    ry::plat::Fiber* caller = nullptr;
    std::string text;
    // Starts as the value the test rejects, so a fiber that never got to parse would be noticed.
    bool ok = true;
    std::string error;
};

void parseOnFiber(void* argument)
{
    auto* run = static_cast<CapRun*>(argument);
    {
        // The inner scope ends the document and its error before the switch. The fiber is not
        // resumed afterwards, so objects still alive at that point would never be destroyed.
        RyJsonDocument document;
        RyString error;
        run->ok = document.parse(RyString(run->text), error);
        run->error = error.toStdString();
    }
    ry::plat::switchToFiber(run->caller);
}

TEST(RyJsonDocumentTest, ParserStackDoesNotGrowWithNesting)
{
    std::string objects;
    for (int i = 0; i < 200; ++i)
        objects += "{\"k\":";
    // Three ways to the limit: arrays alone, objects alone, and a mix in which an outer array
    // already holds a finished value when the failure comes.
    const std::string cases[] = {std::string(100000, '['), objects, "[{\"a\":[1,{\"b\":" + std::string(5000, '[')};
    for (const std::string& text : cases) {
        SCOPED_TRACE(text.substr(0, 12));
        CapRun run;
        run.caller = ry::plat::threadMainFiber();
        run.text = text;
        ry::plat::Fiber* fiber = ry::plat::createFiber(ry::plat::kMinimumFiberStackSize, &parseOnFiber, &run);
        ASSERT_NE(fiber, nullptr);
        ry::plat::switchToFiber(fiber);
        ry::plat::deleteFiber(fiber);
        EXPECT_FALSE(run.ok);
        // The index is left open because it differs by text: 128 for the arrays, 128 * 5 = 640 for
        // the objects, and 14 + 124 = 138 for the mix, whose first 14 bytes open four levels.
        EXPECT_NE(run.error.find("Maximum nesting depth exceeded (index "), std::string::npos) << run.error;
    }
}

// With a key, encrypted text stands in quotes while encrypted numbers and booleans stand bare. The
// decrypted content decides the type, so 12 comes back as an Integer. Plain true, 1 and null are
// still accepted beside them.
TEST(RyJsonDocumentTest, KeyedValues)
{
    const RyString key("k");
    const std::string secret = RyCrypto::encryptToBase64("secret", key.view());
    const std::string number = RyCrypto::encryptToBase64("12", key.view());
    const std::string flag = RyCrypto::encryptToBase64("true", key.view());
    const std::string text = "{\"s\":\"" + secret + "\",\"n\":" + number + ",\"f\":" + flag +
                             ",\"plainTrue\":true,\"plainNumber\":1,\"plainNull\":null}";
    RyString error;
    const RyJsonValue root = parsed(text, &error, key);
    EXPECT_TRUE(error.isEmpty()) << error;
    const RyJsonObject members = root.toObject();
    EXPECT_EQ(members.at("s").toString(), "secret");
    EXPECT_TRUE(members.at("n").isInteger());
    EXPECT_EQ(members.at("n").toInt(), 12);
    EXPECT_TRUE(members.at("f").toBool());
    EXPECT_TRUE(members.at("plainTrue").toBool());
    EXPECT_EQ(members.at("plainNumber").toInt(), 1);
    EXPECT_TRUE(members.contains("plainNull") && members.at("plainNull").isNull());

    // Quoted text that cannot be decrypted fails the whole parse, with the index just behind the
    // closing quote. A bare word such as zz ends up being read as a number and gets that error
    // instead.
    EXPECT_TRUE(parsed("[\"word\"]", &error, key).isNull());
    EXPECT_EQ(error.toStdString(), near("Unable to decrypt string value", 7, "[\"word\"]"));
    EXPECT_TRUE(parsed("[zz]", &error, key).isNull());
    EXPECT_EQ(error.toStdString(), near("Expected digit in number literal", 1, "[zz]"));

    // Another key may or may not leave something that parses. A failure must not speak of
    // decryption, and a success must not show the right text.
    const RyJsonValue other = parsed(text, &error, RyString("another key"));
    EXPECT_TRUE(error.isEmpty() || error.toStdString().find("decrypt") == std::string::npos);
    if (error.isEmpty()) {
        EXPECT_NE(other.toObject().at("s").toString(), "secret");
    }
}

// fromJson takes no error string, so a broken text shows as a null document, while text behind a
// complete root still leaves that root.
TEST(RyJsonDocumentTest, FromJsonAndBytes)
{
    EXPECT_TRUE(RyJsonDocument::fromJson("{\"a\":1}").isObject());
    EXPECT_TRUE(RyJsonDocument::fromJson("[1,").isNull());
    EXPECT_TRUE(RyJsonDocument::fromJson("1 x").root().isInteger());
    EXPECT_TRUE(RyJsonDocument::fromJsonBytes(RyByteArray()).isNull());
    EXPECT_TRUE(RyJsonDocument::fromJsonBytes(RyByteArray("", 0)).isNull());
    const RyByteArray bytes("[true]", 6);
    EXPECT_TRUE(RyJsonDocument::fromJsonBytes(bytes).isArray());
}

}  // namespace
