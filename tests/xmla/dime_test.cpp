// DIME records and messages: the wire layout as written, the payload types, the text forms,
// message indexing and the MIME conversion. The expected bytes are written out by hand from the
// record layout.
#include "xmla/dime.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dime_bytes.hpp"
#include "xmla/dime_mime.hpp"

namespace vexa::xmla::dime {
namespace {

using test::from_hex;
using test::to_hex;

Bytes saved(const Record& record) {
    Bytes out;
    record.save(out);
    return out;
}

constexpr std::string_view k_text_xml_hex = "74 65 78 74 2F 78 6D 6C";

TEST(DimeWrite, RecordsAsTheirBytes) {
    // The first row, read along the layout: 0E is version 1 (8) with MB (4) and ME (2), then 10,
    // the lengths 4, 0, 8 and 6, four option bytes, the type, and the data with two zero bytes to
    // reach a multiple of 4. The options value goes into the first of the four option bytes. The
    // highest first byte is FF: version 31 gives 248 and the three flags 7.
    const struct {
        const char* what;
        Record record;
        std::string hex;
    } cases[] = {
        {"the worked example: the only record of a message",
         Record(Bytes("text/xml"), Bytes("<abc/>"), std::nullopt, 0, 1, 1),
         "0E 10 00 04 00 00 00 08 00 00 00 06 00 00 00 00 " + std::string(k_text_xml_hex) +
             " 3C 61 62 63 2F 3E 00 00"},
        {"options 1", Record(Bytes("text/xml"), Bytes("<abc/>"), std::nullopt, 1, 1, 1),
         "0E 10 00 04 00 00 00 08 00 00 00 06 01 00 00 00 " + std::string(k_text_xml_hex) +
             " 3C 61 62 63 2F 3E 00 00"},
        {"MB ME CF", Record(Bytes("t"), Bytes(), std::nullopt, 0, 1, 1, 1),
         "0F 10 00 04 00 00 00 01 00 00 00 00 00 00 00 00 74 00 00 00"},
        {"MB CF", Record(Bytes("t"), Bytes(), std::nullopt, 0, 1, 0, 1),
         "0D 10 00 04 00 00 00 01 00 00 00 00 00 00 00 00 74 00 00 00"},
        {"a middle chunk keeps 0x10, with an empty type",
         Record(Bytes(), Bytes("ab"), std::nullopt, 0, 0, 0, 1),
         "09 10 00 04 00 00 00 00 00 00 00 02 00 00 00 00 61 62 00 00"},
        {"MB alone", Record(Bytes("t"), Bytes(), std::nullopt, 0, 1, 0, 0),
         "0C 10 00 04 00 00 00 01 00 00 00 00 00 00 00 00 74 00 00 00"},
        {"ME alone", Record(Bytes("t"), Bytes(), std::nullopt, 0, 0, 1, 0),
         "0A 10 00 04 00 00 00 01 00 00 00 00 00 00 00 00 74 00 00 00"},
        {"no flag", Record(Bytes("t"), Bytes()),
         "08 10 00 04 00 00 00 01 00 00 00 00 00 00 00 00 74 00 00 00"},
        {"an empty id is no id", Record(Bytes("t"), Bytes(), Bytes()),
         "08 10 00 04 00 00 00 01 00 00 00 00 00 00 00 00 74 00 00 00"},
        {"an id of 5 bytes takes 8", Record(Bytes("t"), Bytes(), Bytes("abcde")),
         "08 10 00 04 00 05 00 01 00 00 00 00 00 00 00 00 61 62 63 64 65 00 00 00 74 00 00 00"},
        {"data of 1 byte", Record(Bytes("text/xml"), Bytes("a")),
         "08 10 00 04 00 00 00 08 00 00 00 01 00 00 00 00 " + std::string(k_text_xml_hex) +
             " 61 00 00 00"},
        {"data of 2 bytes", Record(Bytes("text/xml"), Bytes("ab")),
         "08 10 00 04 00 00 00 08 00 00 00 02 00 00 00 00 " + std::string(k_text_xml_hex) +
             " 61 62 00 00"},
        {"data of 3 bytes", Record(Bytes("text/xml"), Bytes("abc")),
         "08 10 00 04 00 00 00 08 00 00 00 03 00 00 00 00 " + std::string(k_text_xml_hex) +
             " 61 62 63 00"},
        {"data of 4 bytes: no padding", Record(Bytes("text/xml"), Bytes("abcd")),
         "08 10 00 04 00 00 00 08 00 00 00 04 00 00 00 00 " + std::string(k_text_xml_hex) +
             " 61 62 63 64"},
        {"data of 5 bytes", Record(Bytes("text/xml"), Bytes("abcde")),
         "08 10 00 04 00 00 00 08 00 00 00 05 00 00 00 00 " + std::string(k_text_xml_hex) +
             " 61 62 63 64 65 00 00 00"},
        {"a type of 3 bytes", Record(Bytes("abc"), Bytes()),
         "08 10 00 04 00 00 00 03 00 00 00 00 00 00 00 00 61 62 63 00"},
        {"options 255, version 31", Record(Bytes(), Bytes(), std::nullopt, 255, 1, 1, 1, 31),
         "FF 10 00 04 00 00 00 00 00 00 00 00 FF 00 00 00"},
        {"version 0, total_len ignored", Record(Bytes(), Bytes(), std::nullopt, 0, 0, 0, 0, 0, 99),
         "00 10 00 04 00 00 00 00 00 00 00 00 00 00 00 00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_hex(saved(c.record)), c.hex) << c.what;
        // wire_size has to agree with the bytes really written, padding included. The last row
        // sets total_len to 99 and still takes 16, so the stored total plays no part.
        EXPECT_EQ(c.record.wire_size(), from_hex(c.hex).size()) << c.what;
    }
}

TEST(DimeWrite, MessageFlagsAreSetWhateverTheyWere) {
    Message message({Record(Bytes("a"), Bytes("1"), std::nullopt, 0, 0, 1, 1),
                     Record(Bytes("b"), Bytes("2"), std::nullopt, 0, 1, 1, 0),
                     Record(Bytes("c"), Bytes("3"), std::nullopt, 0, 1, 0, 1)});
    Bytes out = "kept";
    message.save(out);
    EXPECT_EQ(out.substr(0, 4), "kept");
    // A record here takes 12 header bytes, 4 option bytes, and 4 each for its one-byte type and
    // one-byte data. After the 4 bytes already there, the records start at offsets 4, 28 and 52.
    EXPECT_EQ(out.size(), 4 + 3 * 24);
    // Byte 0 of each record: MB on the first, ME on the last, CF as it was.
    EXPECT_EQ(to_hex(out.substr(4, 1)), "0D");
    EXPECT_EQ(to_hex(out.substr(28, 1)), "08");
    EXPECT_EQ(to_hex(out.substr(52, 1)), "0B");
    // The columns are mb, me and cf. Saving also changes the records held by the message: b came
    // in with MB and ME set and has both cleared, while c loses MB, gains ME and keeps CF.
    const int flags[3][3] = {{1, 0, 1}, {0, 0, 0}, {0, 1, 1}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(message[i].mb, flags[i][0]) << i;
        EXPECT_EQ(message[i].me, flags[i][1]) << i;
        EXPECT_EQ(message[i].cf, flags[i][2]) << i;
    }

    // A lone record is both first and last, so its first byte goes from 0x08 to 0x0E.
    Message single({Record(Bytes("text/xml"), Bytes("<abc/>"))});
    Bytes one;
    single.save(one);
    EXPECT_EQ(to_hex(one.substr(0, 4)), "0E 10 00 04");
}

TEST(DimeWrite, ValuesThatDoNotFitFailAtTheirFieldAndWriteNothing) {
    const TypePtr media = std::make_shared<MediaType>("text/xml");
    // The row with version 40 and options 300 is wrong in two fields and shows that the version is
    // checked first. Missing values and a type given as an object are a TypeError; numbers and
    // lengths out of range are a RangeError.
    const struct {
        const char* what;
        Record record;
        const char* type_name;
        const char* text;
    } cases[] = {
        {"version 32", Record(Bytes(), Bytes(), std::nullopt, 0, 0, 0, 0, 32), "RangeError",
         "DIME version 32 does not fit in 5 bits (0 to 31)"},
        {"version -1", Record(Bytes(), Bytes(), std::nullopt, 0, 0, 0, 0, -1), "RangeError",
         "DIME version -1 does not fit in 5 bits (0 to 31)"},
        {"version first, options after", Record(Bytes(), Bytes(), std::nullopt, 300, 0, 0, 0, 40),
         "RangeError", "DIME version 40 does not fit in 5 bits (0 to 31)"},
        {"options 256", Record(Bytes(), Bytes(), std::nullopt, 256), "RangeError",
         "DIME record options 256 do not fit in 1 byte (0 to 255)"},
        {"options -1", Record(Bytes(), Bytes(), std::nullopt, -1), "RangeError",
         "DIME record options -1 do not fit in 1 byte (0 to 255)"},
        {"no options", Record(Bytes(), Bytes(), std::nullopt, std::nullopt), "TypeError",
         "DIME record options are missing"},
        {"an id of 65536 bytes", Record(Bytes(), Bytes(), Bytes(65536, 'i')), "RangeError",
         "DIME record id of 65536 bytes is longer than its length field holds (65535)"},
        {"a type of 65536 bytes", Record(Bytes(65536, 't'), Bytes()), "RangeError",
         "DIME record type of 65536 bytes is longer than its length field holds (65535)"},
        {"no type", Record(std::nullopt, Bytes()), "TypeError", "DIME record type is missing"},
        {"a payload type object", Record(media, Bytes()), "TypeError",
         "DIME record type must be bytes to be written"},
        {"no data", Record(Bytes(), std::nullopt), "TypeError", "DIME record data is missing"},
    };
    for (const auto& c : cases) {
        Bytes out = "kept";
        try {
            c.record.save(out);
            ADD_FAILURE() << c.what << ": written";
        } catch (const util::Error& error) {
            EXPECT_EQ(error.type_name(), c.type_name) << c.what;
            EXPECT_STREQ(error.what(), c.text) << c.what;
        }
        // Checked after every row, because save must not leave half a record behind even when the
        // unfit field comes late in the layout, such as the data.
        EXPECT_EQ(out, "kept") << c.what;
    }
    // An id and a type of 65535 bytes still fit.
    EXPECT_EQ(saved(Record(Bytes(65535, 't'), Bytes(), Bytes(65535, 'i'))).size(),
              16 + 65536 + 65536);

    // A message stops at its first unfit record and writes none of it; normalising happened.
    Message message({Record(Bytes("a"), Bytes()), Record(Bytes(), Bytes(), std::nullopt, 256),
                     Record(Bytes("c"), Bytes())});
    // The first record fits and the second has options 256. The bytes of the first must not be
    // left in the output when the second fails.
    Bytes out = "kept";
    EXPECT_THROW(message.save(out), RangeError);
    EXPECT_EQ(out, "kept");
    EXPECT_EQ(message[0].mb, 1);
    // ME is set on the third record although saving failed at the second, so the flags of the
    // whole message are settled before the records are written. They stay changed after the
    // failure.
    EXPECT_EQ(message[2].me, 1);

    Message empty({});
    // A message without records has no first or last one to mark, so normalising fails, and save
    // fails with the same kind of error.
    EXPECT_THROW(empty.normalize(), util::IndexError);
    try {
        empty.save(out);
        ADD_FAILURE() << "an empty message was written";
    } catch (const util::IndexError& error) {
        EXPECT_STREQ(error.what(), "list index out of range");
    }
    EXPECT_EQ(out, "kept");
}

TEST(DimeRecord, FlagsAreZeroOrOne) {
    EXPECT_THROW(Record(Bytes(), Bytes(), std::nullopt, 0, 2), util::ValueError);
    EXPECT_THROW(Record(Bytes(), Bytes(), std::nullopt, 0, 0, -1), util::ValueError);
    EXPECT_THROW(Record(Bytes(), Bytes(), std::nullopt, 0, 0, 0, 3), util::ValueError);
    const Record accepted(Bytes(), Bytes(), std::nullopt, 0, true, false, true);
    EXPECT_EQ(accepted.mb, 1);
    EXPECT_EQ(accepted.cf, 1);
    // A flag spoiled after construction is refused when written, not spread over the version.
    Record spoiled{Bytes(), Bytes()};
    // The member can be assigned freely, so the constructor's check does not cover it and save has
    // to check again. ME weighs 2 in the first byte; a value of 2 in its place would weigh 4 and
    // read as MB.
    spoiled.me = 2;
    Bytes out;
    EXPECT_THROW(spoiled.save(out), util::ValueError);
    EXPECT_TRUE(out.empty());
}

TEST(DimeRecord, PaddedLength) {
    // Lengths round up to the next multiple of 4, and a multiple stays as it is. The last pair
    // needs 64 bits: 4294967295 rounds up to 4294967296, which would wrap to 0 in 32 bits.
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {
        {0, 0}, {1, 4}, {2, 4}, {3, 4}, {4, 4}, {5, 8}, {6, 8}, {8, 8}, {0xFFFFFFFF, 0x100000000}};
    for (const auto& [count, padded] : cases) EXPECT_EQ(len_with_pad(count), padded) << count;
}

TEST(DimeTypes, ClassesCodesAndTexts) {
    // The class fixes the code, except for UnsupportedType, which takes it from the caller and
    // accepts 99 here, beyond what load_string allows. Its text stays the same whether or not it
    // holds a value.
    const struct {
        std::unique_ptr<Type> type;
        int tnf;
        const char* text;
    } cases[] = {
        {std::make_unique<UnchangedType>(), 0, "<unchanged>"},
        {std::make_unique<MediaType>("text/xml"), 1, "text/xml"},
        {std::make_unique<TypeByUri>("urn:x"), 2, "urn:x"},
        {std::make_unique<UnknownType>(), 3, "<?>"},
        {std::make_unique<NoneType>(), 4, "<none>"},
        {std::make_unique<UnsupportedType>(7), 7, "<unsupported>"},
        {std::make_unique<UnsupportedType>(99, "kept"), 99, "<unsupported>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.type->tnf(), c.tnf) << c.text;
        EXPECT_EQ(py_str(*c.type), c.text);
    }
    // These are class constants, readable without an object. The three that are true belong to the
    // classes whose constructors refuse a value below.
    EXPECT_TRUE(UnchangedType::require_empty_value);
    EXPECT_FALSE(MediaType::require_empty_value);
    EXPECT_FALSE(TypeByUri::require_empty_value);
    EXPECT_TRUE(UnknownType::require_empty_value);
    EXPECT_TRUE(NoneType::require_empty_value);
    EXPECT_FALSE(UnsupportedType::require_empty_value);

    EXPECT_THROW(NoneType("x"), util::ValueError);
    EXPECT_THROW(UnchangedType("x"), util::ValueError);
    EXPECT_THROW(UnknownType("x"), util::ValueError);
    // The value's length is counted in characters, at most 65535 of them.
    EXPECT_NO_THROW(MediaType(std::string(65535, 'a')));
    EXPECT_THROW(MediaType(std::string(65536, 'a')), util::ValueError);
    // The letter takes two bytes in UTF-8, so 65535 of them are 131070 bytes and still pass. A
    // check on the byte length would refuse them.
    std::string cyrillic;
    for (int i = 0; i < 65535; ++i) cyrillic += "я";
    EXPECT_NO_THROW((void)TypeByUri(cyrillic));
    EXPECT_THROW((void)TypeByUri(cyrillic + "я"), util::ValueError);
    EXPECT_THROW(UnsupportedType(7, std::string(65536, 'a')), util::ValueError);
}

TEST(DimeTypes, LoadString) {
    // Codes 0 to 4 pick a class of their own, while 5, 7 and 15 become unsupported types that
    // remember their code. The value is kept in full even where the text does not show it.
    const struct {
        int tnf;
        std::string value;
        int expected_tnf;
        const char* text;
    } cases[] = {
        {0, "", 0, "<unchanged>"},      {1, "text/xml", 1, "text/xml"},
        {2, "urn:a", 2, "urn:a"},       {3, "", 3, "<?>"},
        {4, "", 4, "<none>"},           {5, "", 5, "<unsupported>"},
        {7, "any", 7, "<unsupported>"}, {15, std::string(65535, 'v'), 15, "<unsupported>"},
    };
    for (const auto& c : cases) {
        const std::unique_ptr<Type> type = Type::load_string(c.tnf, c.value);
        EXPECT_EQ(type->tnf(), c.expected_tnf);
        EXPECT_EQ(type->value(), c.value);
        EXPECT_EQ(type->str(), c.text);
    }
    // The object is a temporary that lives until the end of the statement, which is long enough
    // because the pointer is just compared with null.
    EXPECT_NE(dynamic_cast<MediaType*>(Type::load_string(1, "text/xml").get()), nullptr);
    EXPECT_NE(dynamic_cast<UnsupportedType*>(Type::load_string(7, "").get()), nullptr);
    // 16 and -1 lie outside the codes 0 to 15. The two calls after them have a valid code and fail
    // on the value: code 4 takes none, and 65536 characters are one too many.
    EXPECT_THROW((void)Type::load_string(16, ""), util::ValueError);
    EXPECT_THROW((void)Type::load_string(-1, ""), util::ValueError);
    EXPECT_THROW((void)Type::load_string(4, "x"), util::ValueError);
    EXPECT_THROW((void)Type::load_string(7, std::string(65536, 'v')), util::ValueError);
}

TEST(DimeText, RecordsAndMessages) {
    // The text follows Python's repr: bytes get a b prefix, and a value with an apostrophe is put
    // in double quotes. Flags are joined by commas, or shown as 0 when none is set. A payload type
    // object is shown by its own text, without quotes. The data does not appear.
    const struct {
        Record record;
        const char* text;
    } cases[] = {
        {Record(Bytes("text/xml"), Bytes("x"), std::nullopt, 0, 1, 1),
         "<xmla.dime.Record with id=None, type=b'text/xml', flags=mb,me, options=0"},
        {Record(Bytes("t"), Bytes()),
         "<xmla.dime.Record with id=None, type=b't', flags=0, options=0"},
        {Record(Bytes(), Bytes(), Bytes("i\x01'"), 1, 1, 1, 1),
         "<xmla.dime.Record with id=b\"i\\x01'\", type=b'', flags=mb,me,cf, options=1"},
        {Record(std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0, 0, 1),
         "<xmla.dime.Record with id=None, type=None, flags=cf, options=None"},
        {Record(std::make_shared<MediaType>("text/xml"), Bytes(), std::nullopt, 0, 0, 1),
         "<xmla.dime.Record with id=None, type=text/xml, flags=me, options=0"},
    };
    for (const auto& c : cases) EXPECT_EQ(py_repr(c.record), c.text);

    const Message message({Record(Bytes("a"), Bytes(), std::nullopt, 0, 1),
                           Record(Bytes("b"), Bytes(), Bytes("x"), 0, 0, 1)});
    EXPECT_EQ(py_repr(message),
              "<xmla.dime.Message with records=[<xmla.dime.Record with id=None, type=b'a', "
              "flags=mb, options=0, <xmla.dime.Record with id=b'x', type=b'b', flags=me, "
              "options=0]>");
    // An empty message can be built and printed; normalising and saving it are what fail.
    EXPECT_EQ(py_repr(Message({})), "<xmla.dime.Message with records=[]>");
}

TEST(DimeMessage, IndexingByPositionAndById) {
    // Two records share the id x and two have none, so a lookup has to choose. The later one wins
    // in both cases: x finds the third record and nullopt the fourth.
    Message message({Record(Bytes("first"), Bytes(), Bytes("x")), Record(Bytes("second"), Bytes()),
                     Record(Bytes("third"), Bytes(), Bytes("x")),
                     Record(Bytes("fourth"), Bytes())});
    auto type_of = [](const Record& record) { return *record.type_bytes(); };
    EXPECT_EQ(type_of(message[0]), "first");
    EXPECT_EQ(type_of(message[3]), "fourth");
    // Negative positions count from the end as in Python: with four records, -1 is the last and -4
    // the first. The loop below tries 4 and -5, the nearest positions outside.
    EXPECT_EQ(type_of(message[-1]), "fourth");
    EXPECT_EQ(type_of(message[-4]), "first");
    EXPECT_EQ(type_of(message[Bytes("x")]), "third");
    EXPECT_EQ(type_of(message[std::nullopt]), "fourth");
    for (const std::ptrdiff_t outside : {4, -5}) {
        try {
            (void)message[outside];
            ADD_FAILURE() << outside;
        } catch (const util::IndexError& error) {
            EXPECT_STREQ(error.what(), "list index out of range");
        }
    }
    try {
        (void)message[Bytes("z\xff")];
        ADD_FAILURE() << "found";
    } catch (const util::KeyError& error) {
        // The error's text is the repr of the key alone, with the byte FF escaped; args_text wraps
        // it in a tuple of one element.
        EXPECT_STREQ(error.what(), "b'z\\xff'");
        EXPECT_EQ(error.args_text(), "(b'z\\xff',)");
    }
    // Records change in place and the index keeps what it was built with.
    message[Bytes("x")].data = Bytes("changed");
    EXPECT_EQ(message[2].data, Bytes("changed"));
    // The index is not rebuilt: x still leads to this record and y is unknown. Code that changes
    // an id has to go on using the old one for lookups in this message.
    message[2].id = Bytes("y");
    EXPECT_EQ(type_of(message[Bytes("x")]), "third");
    EXPECT_THROW((void)message[Bytes("y")], util::KeyError);

    std::vector<std::string> types;
    for (const Record& record : message) types.push_back(type_of(record));
    EXPECT_EQ(types, (std::vector<std::string>{"first", "second", "third", "fourth"}));
}

TEST(DimeMime, PayloadTypes) {
    // MediaType passes its value on, and TypeByUri gives text/xml for the SOAP namespace. The
    // remaining rows fall back to application/octet-stream. The unsupported type does so although
    // its value is text/xml, so that value does not decide the result.
    const struct {
        std::unique_ptr<Type> type;
        const char* content_type;
    } cases[] = {
        {std::make_unique<MediaType>("text/xml"), "text/xml"},
        {std::make_unique<MediaType>("application/soap+xml"), "application/soap+xml"},
        {std::make_unique<TypeByUri>(std::string(SOAP_NS)), "text/xml"},
        {std::make_unique<TypeByUri>("http://example.org/other"), "application/octet-stream"},
        {std::make_unique<UnchangedType>(), "application/octet-stream"},
        {std::make_unique<UnknownType>(), "application/octet-stream"},
        {std::make_unique<NoneType>(), "application/octet-stream"},
        {std::make_unique<UnsupportedType>(9, "text/xml"), "application/octet-stream"},
    };
    for (const auto& c : cases) {
        const MimePart part = c.type->as_mime();
        EXPECT_EQ(part.headers.content_type(), c.content_type) << c.type->str();
        // Asked for in lower case although the header is stored as MIME-Version, so the lookup
        // ignores case.
        EXPECT_EQ(*part.headers.get("mime-version"), "1.0");
    }
    EXPECT_EQ(SOAP_NS, "http://schemas.xmlsoap.org/soap/envelope/");
    // Three malformed values: no slash, two slashes, and nothing at all. The constructor takes a
    // value without a slash, as the test with 65535 letters shows, so the format is checked on
    // conversion.
    EXPECT_THROW((void)MediaType("textxml").as_mime(), util::ValueError);
    EXPECT_THROW((void)MediaType("text/xml/x").as_mime(), util::ValueError);
    EXPECT_THROW((void)MediaType().as_mime(), util::ValueError);
}

TEST(DimeMime, MessageOfTwoRecords) {
    // The second record's data ends in a zero byte, so its length of 3 is given explicitly;
    // without it the string would end before that byte.
    const Message message(
        {Record(std::make_shared<MediaType>("text/xml"), Bytes("<a/>"), Bytes("id1"), 0, 1),
         Record(std::make_shared<TypeByUri>("urn:other"), Bytes("\xd1\x8f\x00", 3), Bytes("id2"), 0,
                0, 1, 1)});
    const MimeMultipart mime = message.as_mime();
    EXPECT_EQ(mime.headers.content_type(), "multipart/mixed");
    EXPECT_EQ(mime.preamble,
              "This is a multi-part message in MIME format. It was automatically converted from "
              "a DIME message.\n");
    EXPECT_EQ(mime.epilogue, "");
    ASSERT_EQ(mime.parts.size(), 2u);
    using Headers = std::vector<std::pair<std::string, std::string>>;
    // The whole list is compared, so the order of the headers counts too. The length is that of
    // the data without padding, and the id is put in angle brackets.
    EXPECT_EQ(mime.parts[0].headers.items(), (Headers{{"Content-Type", "text/xml"},
                                                      {"MIME-Version", "1.0"},
                                                      {"Content-Length", "4"},
                                                      {"Content-Id", "<id1>"},
                                                      {"Content-Transfer-Encoding", "7bit"}}));
    EXPECT_EQ(mime.parts[0].payload, Bytes("<a/>"));
    // A URI other than the SOAP namespace gives application/octet-stream. The bytes D1 and 8F lie
    // above 7F, so the encoding is 8bit, while the ASCII data of the first part got 7bit.
    EXPECT_EQ(mime.parts[1].headers.items(), (Headers{{"Content-Type", "application/octet-stream"},
                                                      {"MIME-Version", "1.0"},
                                                      {"Content-Length", "3"},
                                                      {"Content-Id", "<id2>"},
                                                      {"Content-Transfer-Encoding", "8bit"}}));
    // Converting neither normalises nor joins chunks.
    EXPECT_EQ(message[1].cf, 1);

    // Id and data are both absent. Conversion treats them as empty: the id header is still
    // written, with nothing between its brackets, and the length is 0. Saving, by contrast,
    // refuses a record without data.
    const Record no_id(std::make_shared<MediaType>("text/xml"), std::nullopt);
    const MimePart part = no_id.as_mime();
    EXPECT_EQ(*part.headers.get("Content-Id"), "<>");
    EXPECT_EQ(*part.headers.get("Content-Length"), "0");
    EXPECT_EQ(*part.headers.get("Content-Transfer-Encoding"), "7bit");

    // Records as they are read and written carry raw bytes for their type.
    EXPECT_THROW((void)Record(Bytes("text/xml"), Bytes()).as_mime(), util::TypeError);
    // The error from converting one record passes through the conversion of the whole message.
    EXPECT_THROW((void)Message({Record(Bytes("text/xml"), Bytes())}).as_mime(), util::TypeError);
}

}  // namespace
}  // namespace vexa::xmla::dime
