/*
 * Decodes JSON texts into a student record, and into variables of the caller through extra slots,
 * and checks both the stored values and the exact error texts. Errors come in three strengths. A
 * syntax error leaves the record untouched, a bad date stops decoding but keeps what was stored
 * before it, and a value of another wrong kind is reported while the rest is still decoded. Many
 * tests therefore look at the fields around the faulty one as well as at the error.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "escape/escape.hpp"
#include "internal/models/student.hpp"
#include "json/decode.hpp"

namespace {

using models::Student;
using namespace std::chrono;
using namespace std::chrono_literals;

// Gives an empty text on success, so that good and bad inputs can be compared in the same way. The
// record is the caller's, which lets a test see what was stored before an error.
std::string decodeError(std::string_view body, Student& s) {
    auto r = json::Decode(body, s);
    return r ? "" : r.error();
}

// The keys "id" and "ID" differ only in case and belong to different members: the student's own
// text ID and the number in BaseModel. The derived member hides the base one, so the number has to
// be read with its qualified name.
TEST(Decode, FillsEveryMemberByItsKey) {
    Student s;
    ASSERT_TRUE(json::Decode(R"({"id":"s1","name":"Ann","qel_net_id":"n1","qel_email":"ann@qel.edu",
        "profile_pic":"https://p/1","verified_email":true,"ID":7})",
                             s));
    EXPECT_EQ(s.ID, "s1");
    EXPECT_EQ(s.Name, "Ann");
    EXPECT_EQ(s.QELNetId, "n1");
    EXPECT_EQ(s.QELEmail, "ann@qel.edu");
    EXPECT_EQ(s.ProfilePic, "https://p/1");
    EXPECT_TRUE(s.VerifiedEmail);
    EXPECT_EQ(s.BaseModel::ID, 7u);
}

// Exact match first, then without regard to case with the first member in
// declaration order winning; later keys overwrite earlier ones.
TEST(Decode, KeyRules) {
    struct Case {
        std::string_view body;
        std::uint64_t baseID;
        std::string id, name;
        bool verified;
    } cases[] = {
        {R"({"id":"x"})", 0, "x", "", false},
        {R"({"ID":5})", 5, "", "", false},
        {R"({"Id":5})", 5, "", "", false},
        {R"({"iD":5})", 5, "", "", false},
        {R"({"NAME":"a","Verified_Email":true})", 0, "", "a", true},
        {R"({"name":"a","name":"b"})", 0, "", "b", false},
        {R"({"name":"a","NAME":"b"})", 0, "", "b", false},
        {R"({"NAME":"b","name":"a"})", 0, "", "a", false},
        {R"({"verified_email":true,"verified_email":false})", 0, "", "", false},
        {R"({"na\u006de":"escaped key"})", 0, "", "escaped key", false},
        {R"({"name":"a","name":null,"ID":3,"ID":null,"verified_email":true,"verified_email":null})", 3, "", "a", true},
        {R"({"email":"e","picture":"p","nombre":"n","names":"n","extra":{"name":"deep","list":[1,{"id":"no"}]}})", 0,
         "", "", false},
        {" \t\r\n{ \"name\" : \"spaced\" } \n", 0, "", "spaced", false},
        {R"({})", 0, "", "", false},
        {R"(null)", 0, "", "", false},
    };
    for (const auto& c : cases) {
        // A fresh record for each row, since keys that are absent leave old values in place.
        Student s;
        ASSERT_EQ(decodeError(c.body, s), "") << c.body;
        EXPECT_EQ(s.BaseModel::ID, c.baseID) << c.body;
        EXPECT_EQ(s.ID, c.id) << c.body;
        EXPECT_EQ(s.Name, c.name) << c.body;
        EXPECT_EQ(s.VerifiedEmail, c.verified) << c.body;
    }
}

TEST(Decode, StringsAreUnescaped) {
    Student s;
    ASSERT_TRUE(json::Decode(R"({"name":"Zo\u00eb \"Z\" \\ \ud83d\ude00 ☃\n"})", s));
    EXPECT_EQ(s.Name, "Zoë \"Z\" \\ 😀 ☃\n");
}

// Bad bytes are repaired, not refused, and each bad byte gets its own replacement character. A
// sequence cut after two of its three bytes gives two, and an encoded surrogate gives three. The
// four bytes f4 90 80 80 would be U+110000, one past the last code point, and give four. Valid
// sequences are kept.
TEST(Decode, InvalidUtf8BecomesReplacementCharacters) {
    struct Case {
        std::string in, want;
    };
    const std::string r = "\xef\xbf\xbd";  // U+FFFD
    const Case cases[] = {
        {"bad \xff\xfe\xc3 bytes", "bad " + r + r + r + " bytes"},
        {"cut \xe2\x98", "cut " + r + r},
        {"overlong \xc0\xaf", "overlong " + r + r},
        {"surrogate \xed\xa0\x80", "surrogate " + r + r + r},
        {"past the last \xf4\x90\x80\x80", "past the last " + r + r + r + r},
        {"fine \xe2\x98\x83 \xf0\x9f\x98\x80", "fine \xe2\x98\x83 \xf0\x9f\x98\x80"},
    };
    for (const auto& c : cases) {
        Student s;
        ASSERT_TRUE(json::Decode("{\"name\":\"" + c.in + "\"}", s)) << c.in;
        EXPECT_EQ(s.Name, c.want) << c.in;
    }
}

// The largest 64-bit unsigned value, 2^64 - 1, must arrive exactly; going through a double would
// round it. One more than this is refused, as the table of wrong kinds shows.
TEST(Decode, IntegerRange) {
    Student s;
    ASSERT_TRUE(json::Decode(R"({"ID":18446744073709551615})", s));
    EXPECT_EQ(s.BaseModel::ID, 18446744073709551615u);
}

// The offset is subtracted to get UTC: 18:04:56+05:30 is 12:34:56. A lower-case 't' and 'z' are
// accepted as well.
TEST(Decode, Dates) {
    const auto leapDay = sys_days{2024y / February / 29} + 12h + 34min + 56s;
    Student s;
    ASSERT_EQ(decodeError(R"({"CreatedAt":"2024-02-29T12:34:56.123456789Z",
        "updatedat":"2024-02-29T18:04:56+05:30","DeletedAt":"2024-02-29t12:34:56.5z"})",
                          s),
              "");
    EXPECT_EQ(s.CreatedAt, leapDay + 123456us) << "cut to microseconds";
    EXPECT_EQ(s.UpdatedAt, leapDay);
    EXPECT_EQ(s.DeletedAt, (record::NullTime{leapDay + 500ms, true}));

    // Decodes into the same record again, so that the nulls meet values already set. The offset
    // -00:01 adds one minute, and 0.0000019 seconds is 1.9 microseconds, of which 1 is kept.
    ASSERT_EQ(decodeError(R"({"CreatedAt":null,"DeletedAt":null,"UpdatedAt":"1970-01-01T00:00:00.0000019-00:01"})", s),
              "");
    EXPECT_EQ(s.CreatedAt, leapDay + 123456us) << "null leaves a time as it is";
    EXPECT_EQ(s.DeletedAt, record::NullTime{}) << "null marks the row as not deleted";
    EXPECT_EQ(s.UpdatedAt, record::Time{1min + 1us});
}

// A signed 64-bit count of nanoseconds since 1970 reaches only from 1677-09-21T00:12:43.145 to
// 2262-04-11T23:47:16.854. The rows for those two days lie just outside it and would overflow if a
// time passed through such a count. Offsets may also carry a date out of the four-digit years,
// back into year 0 or on into year 10000.
TEST(Decode, DatesOfAnyFourDigitYear) {
    const struct {
        std::string_view text;
        record::Time want;
    } cases[] = {
        {"0001-01-01T00:00:00Z", sys_days{year{1} / January / 1}},
        {"0001-01-01T00:30:00+01:00", sys_days{year{0} / December / 31} + 23h + 30min},
        {"1600-02-29T12:00:00.5Z", sys_days{year{1600} / February / 29} + 12h + 500ms},
        {"1677-09-21T00:12:43Z", sys_days{year{1677} / September / 21} + 12min + 43s},
        {"2262-04-11T23:47:17Z", sys_days{year{2262} / April / 11} + 23h + 47min + 17s},
        {"3000-01-01T00:00:00Z", sys_days{year{3000} / January / 1}},
        {"9999-12-31T23:59:59.999999999-23:59", sys_days{year{10000} / January / 1} + 23h + 58min + 59s + 999999us},
    };
    for (const auto& c : cases) {
        Student s;
        ASSERT_EQ(decodeError(R"({"CreatedAt":")" + std::string(c.text) + R"("})", s), "") << c.text;
        EXPECT_EQ(s.CreatedAt, c.want) << c.text;
    }
}

TEST(Decode, BadDateStopsDecoding) {
    struct Case {
        // The shape and the ranges have separate messages: a one-digit month is a wrong shape,
        // month 13 is out of range. Days are checked against the month and the leap year, so
        // 2023-02-29 fails. Hour 24 and second 60 are refused, although other notations allow them
        // for midnight and leap seconds.
        std::string_view date, why;
    } cases[] = {
        {"x", "want YYYY-MM-DDThh:mm:ss[.fraction] and Z or an offset +hh:mm or -hh:mm"},
        {"", "want YYYY-MM-DDThh:mm:ss[.fraction] and Z or an offset +hh:mm or -hh:mm"},
        {"2024-01-01 00:00:00Z", "want YYYY-MM-DDThh:mm:ss[.fraction] and Z or an offset +hh:mm or -hh:mm"},
        {"2024-01-01T00:00:00", "want YYYY-MM-DDThh:mm:ss[.fraction] and Z or an offset +hh:mm or -hh:mm"},
        {"2024-01-01T00:00:00.Z", "want YYYY-MM-DDThh:mm:ss[.fraction] and Z or an offset +hh:mm or -hh:mm"},
        {"2024-01-01T00:00:00+0100", "want YYYY-MM-DDThh:mm:ss[.fraction] and Z or an offset +hh:mm or -hh:mm"},
        {"2024-1-01T00:00:00Z", "want YYYY-MM-DDThh:mm:ss[.fraction] and Z or an offset +hh:mm or -hh:mm"},
        {"2024-13-01T00:00:00Z", "month out of range"},
        {"2023-02-29T00:00:00Z", "day out of range"},
        {"2024-04-31T00:00:00Z", "day out of range"},
        {"2024-01-01T24:00:00Z", "hour out of range"},
        {"2024-01-01T00:60:00Z", "minute out of range"},
        {"2016-12-31T23:59:60Z", "second out of range"},
        {"2024-01-01T00:00:00+24:00", "time zone offset out of range"},
        {"a\"b", "want YYYY-MM-DDThh:mm:ss[.fraction] and Z or an offset +hh:mm or -hh:mm"},
    };
    for (const auto& c : cases) {
        Student s;
        // The date is escaped for JSON because a quote in it, as in the last row, would otherwise
        // end the string early and turn the case into a syntax error. The bad date sits between
        // two good members to show where decoding stops.
        const std::string body =
            R"({"name":"before","CreatedAt":")" + escape::jsonContents(c.date) + R"(","qel_email":"after"})";
        EXPECT_EQ(decodeError(body, s), "parsing time " + escape::quote(c.date) + " as RFC 3339: " + std::string(c.why))
            << body;
        EXPECT_EQ(s.Name, "before");
        EXPECT_EQ(s.QELEmail, "") << "decoding stopped at the date";
    }
}

TEST(Decode, BadDateIsQuotedLikeEveryErrorText) {
    Student s;
    EXPECT_EQ(decodeError(R"({"CreatedAt":"\u001b[2J\r\n\u0085"})", s),
              R"(parsing time "\x1b[2J\r\n\u0085" as RFC 3339: want YYYY-MM-DDThh:mm:ss[.fraction] and Z or an )"
              R"(offset +hh:mm or -hh:mm)");
}

// Dates are stricter than other members. A number in place of one ends decoding at once, so the
// name after it stays empty.
TEST(Decode, DateOfAnotherKindStopsDecoding) {
    Student s;
    EXPECT_EQ(decodeError(R"({"DeletedAt":5,"name":"after"})", s),
              "json: cannot decode number into field Student.DeletedAt: want an RFC 3339 date and time string or null");
    EXPECT_EQ(s.Name, "");
}

// A wrong kind is reported, the first one counts, and the rest is decoded.
TEST(Decode, WrongKindDoesNotStopDecoding) {
    // The error names the member by its declared key and not as the document spells it: "NAME" is
    // reported as name, and "Id" as ID. Numbers that do not fit are quoted as written, which
    // covers a sign, a fraction, an exponent and 2^64. The last row has two mismatches and reports
    // the one that comes first in the document.
    struct Case {
        std::string_view body, error;
    } cases[] = {
        {R"({"name":5,"qel_email":"e"})", "json: cannot decode number into field Student.name of type string"},
        {R"({"name":true,"qel_email":"e"})", "json: cannot decode bool into field Student.name of type string"},
        {R"({"name":{"a":1},"qel_email":"e"})", "json: cannot decode object into field Student.name of type string"},
        {R"({"name":[],"qel_email":"e"})", "json: cannot decode array into field Student.name of type string"},
        {R"({"verified_email":"true","qel_email":"e"})",
         "json: cannot decode string into field Student.verified_email of type bool"},
        {R"({"Id":"7","qel_email":"e"})", "json: cannot decode string into field Student.ID of type uint64"},
        {R"({"ID":-1,"qel_email":"e"})", "json: cannot decode number -1 into field Student.ID of type uint64"},
        {R"({"ID":1.0,"qel_email":"e"})", "json: cannot decode number 1.0 into field Student.ID of type uint64"},
        {R"({"ID":1e3,"qel_email":"e"})", "json: cannot decode number 1e3 into field Student.ID of type uint64"},
        {R"({"ID":18446744073709551616,"qel_email":"e"})",
         "json: cannot decode number 18446744073709551616 into field Student.ID of type uint64"},
        {R"({"qel_email":"e","NAME":1,"verified_email":0})",
         "json: cannot decode number into field Student.name of type string"},
    };
    for (const auto& c : cases) {
        Student s;
        EXPECT_EQ(decodeError(c.body, s), c.error) << c.body;
        // The email is stored whether it comes before or after the faulty member.
        EXPECT_EQ(s.QELEmail, "e") << c.body;
    }
}

// With no member to blame, the error names only the record. A null document is not among these, as
// it is accepted.
TEST(Decode, DocumentThatIsNotAnObject) {
    for (auto [body, kind] : {std::pair{"[]", "array"}, {R"("x")", "string"}, {"5", "number"}, {"true", "bool"}}) {
        Student s;
        EXPECT_EQ(decodeError(body, s), "json: cannot decode " + std::string(kind) + " into Student");
    }
}

// The whole text has to be checked before anything is stored: in the row with a stray 'x' at the
// end, the object before it is complete and its name must still not arrive. Offsets count bytes
// from 0, so that 'x' comes at 15, after 14 bytes of object and one space. Text that merely breaks
// off gets one fixed message without an offset.
TEST(Decode, SyntaxErrorsChangeNothing) {
    struct Case {
        std::string_view body, error;
    } cases[] = {
        {"", "unexpected end of JSON input"},
        {" \n ", "unexpected end of JSON input"},
        {R"({"name":"new")", "unexpected end of JSON input"},
        {R"({"name":"ne)", "unexpected end of JSON input"},
        {R"({"name":tr)", "unexpected end of JSON input"},
        {R"({"name":)", "unexpected end of JSON input"},
        {"<!DOCTYPE html>", "invalid character '<' looking for beginning of value at offset 0"},
        {"  Not Found", "invalid character 'N' looking for beginning of value at offset 2"},
        {R"({"name":"new"} x)", "invalid character 'x' after top-level value at offset 15"},
        {R"({"name":"new"}})", "invalid character '}' after top-level value at offset 14"},
        {R"({"name" "new"})", "invalid character '\"' after object key at offset 8"},
        {R"({"name":"new" "id":"x"})", "invalid character '\"' after object key:value pair at offset 14"},
        {R"({,})", "invalid character ',' looking for beginning of object key string at offset 1"},
        {R"({"name":"new",})", "invalid character '}' looking for beginning of object key string at offset 14"},
        {R"({"name":'new'})", "invalid character '\\'' looking for beginning of value at offset 8"},
        {R"({"a":[1,]})", "invalid character ']' looking for beginning of value at offset 8"},
        {R"({"a":[1 2]})", "invalid character '2' after array element at offset 8"},
        {R"({"a":[{"b":trux}]})", "invalid character 'x' in literal true (expecting 'e') at offset 14"},
        {R"({"a":nul})", "invalid character '}' in literal null (expecting 'l') at offset 8"},
        {R"({"a":fAlse})", "invalid character 'A' in literal false (expecting 'a') at offset 6"},
        {R"({"a":truex})", "invalid character 'x' after object key:value pair at offset 9"},
        {R"({"a":-})", "invalid character '}' in numeric literal at offset 6"},
        {R"({"a":1.})", "invalid character '}' after decimal point in numeric literal at offset 7"},
        {R"({"a":1e+})", "invalid character '}' in exponent of numeric literal at offset 8"},
        {R"({"a":01})", "invalid character '1' after object key:value pair at offset 6"},
        {R"({"a":"x\q"})", "invalid character 'q' in string escape code at offset 8"},
        {R"({"a\q":1})", "invalid character 'q' in string escape code at offset 4"},
        {R"({"a":"\u12g4"})", "invalid character 'g' in \\u hexadecimal character escape at offset 10"},
        {"{\"a\":\"x\ty\"}", "invalid character '\\t' in string literal at offset 7"},
        {R"({"a":"\ud800"})",
         "invalid character '\"' in string literal (unpaired UTF-16 surrogate escape) at offset 12"},
    };
    // Some errors appear one step later than might be expected. In "01" the number ends after the
    // 0, so the 1 is a stray character after the pair. A lone surrogate is noticed only at offset
    // 12, where the closing quote stands in place of a second escape.
    for (const auto& c : cases) {
        Student s;
        // A value set beforehand tells an untouched member from one that was cleared or
        // overwritten.
        s.Name = "old";
        EXPECT_EQ(decodeError(c.body, s), c.error) << c.body;
        EXPECT_EQ(s.Name, "old") << c.body;
    }
}

TEST(Decode, DeepNestingIsBounded) {
    // The surrounding object counts as a level, so 9999 arrays make exactly the 10000 allowed.
    // With 10000 arrays the last opening bracket is one too many; it stands after the 5 bytes of
    // {"x": and 9999 other brackets, at offset 10004.
    auto nested = [](int depth) { return R"({"x":)" + std::string(depth, '[') + std::string(depth, ']') + "}"; };
    Student s;
    EXPECT_EQ(decodeError(nested(9999), s), "");
    EXPECT_EQ(decodeError(nested(10000), s), "json: nesting deeper than 10000 levels at offset 10004");
}

// Keys the record does not own, read by the same rules alongside it.
TEST(Decode, ExtraSlots) {
    Student s;
    std::string email, picture, hd;
    // Each slot ties a key to a variable of the caller, which must live until decoding is done.
    // The key "email" is not the record's "qel_email", so QELEmail stays empty.
    const json::Slot extra[] = {{"email", &email}, {"picture", &picture}, {"hd", &hd}};
    ASSERT_TRUE(json::Decode(R"({"EMAIL":"a@qel.edu","picture":"https://p","hd":"qel.edu","name":"Ann"})", s, extra));
    EXPECT_EQ(email, "a@qel.edu");
    EXPECT_EQ(picture, "https://p");
    EXPECT_EQ(hd, "qel.edu");
    EXPECT_EQ(s.Name, "Ann");
    EXPECT_EQ(s.QELEmail, "");
    // A mismatch in a slot is reported under the record's name, as if the key were one of its
    // members.
    EXPECT_EQ(json::Decode(R"({"hd":1})", s, extra).error(),
              "json: cannot decode number into field Student.hd of type string");
}

// Keys a caller reads only when they hold a string: another kind is passed
// over like a key that matches nothing, while the record's own mismatches
// still count.
TEST(Decode, SlotsThatSkipOtherKinds) {
    // The starting value "before" shows whether a slot was written. In the second row a later
    // "EMAIL" matches the same slot but holds a bool, so the address read earlier stays. In the
    // third the skipped array is no error, and the number in the record's own name is.
    const struct {
        std::string_view doc, error, email, name;
    } cases[] = {
        {R"({"email":5,"hd":{"x":[1]},"name":"Ann"})", "", "before", "Ann"},
        {R"({"email":"a@qel.edu","EMAIL":false,"hd":[]})", "", "a@qel.edu", ""},
        {R"({"email":["a"],"name":7})", "json: cannot decode number into field Student.name of type string", "before",
         ""},
    };
    for (const auto& c : cases) {
        Student s;
        std::string email = "before", hd;
        // The third value of a slot makes it pass over other kinds; without it a mismatch is an
        // error, as in the test above.
        const json::Slot extra[] = {{"email", &email, true}, {"hd", &hd, true}};
        auto decoded = json::Decode(c.doc, s, extra);
        EXPECT_EQ(decoded ? "" : decoded.error(), c.error) << c.doc;
        EXPECT_EQ(email, c.email) << c.doc;
        EXPECT_EQ(s.Name, c.name) << c.doc;
    }
}

// The number is kept as text, so "-1.5e3" is neither evaluated nor rounded. A string is accepted
// too if its whole content is a JSON number, which rules out the inner space of "36 00" and the
// hexadecimal "0x10". After a null or a mismatch the old literal stays.
TEST(Decode, NumberSlotKeepsTheLiteral) {
    struct Case {
        std::string_view body, literal, error;
    } cases[] = {
        {R"({"n":3600})", "3600", ""},
        {R"({"n":-1.5e3})", "-1.5e3", ""},
        {R"({"n":"3600"})", "3600", ""},
        {R"({"n":null})", "old", ""},
        {R"({"n":"36 00"})", "old", "json: cannot decode string into field T.n of type number"},
        {R"({"n":"0x10"})", "old", "json: cannot decode string into field T.n of type number"},
        {R"({"n":true})", "old", "json: cannot decode bool into field T.n of type number"},
    };
    for (const auto& c : cases) {
        json::Number n{"old"};
        const json::Slot slots[] = {{"n", &n}};
        // There is no record here: the slots alone receive the values, and the name passed in
        // serves for the error texts.
        auto r = json::decodeObject(c.body, "T", slots);
        EXPECT_EQ(r ? "" : r.error(), c.error) << c.body;
        EXPECT_EQ(n.literal, c.literal) << c.body;
    }
}

}  // namespace
