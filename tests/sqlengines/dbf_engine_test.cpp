// The DBF engine on tables written by Debian's python3-dbf: its class and form, the reader
// settings of its options, tables of three kinds read as python3-dbf reads them (its field names,
// its values), dBase III and Visual FoxPro tables with memo files read back (types, empty values,
// deleted records), code pages from the header and from the options, a byte that
// does not decode under each rule, a missing memo file under both settings, and damaged files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "models/common.hpp"
#include "sqlengines/dbf.hpp"
#include "sqlengines/engine_checks.hpp"
#include "support/file_engine_env.hpp"
#include "support/python_fixture.hpp"
#include "util/error.hpp"
#include "util/known_error.hpp"

namespace vexa::sqlengines {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;

// Three people in cp866, the second flagged deleted, with a memo file (.dbt).
constexpr const char* k_people = R"(
import dbf, datetime
t = dbf.Table('people', 'name C(20); qty N(8,0); price N(10,2); born D; ok L; note M',
              dbf_type='db3', codepage='cp866')
t.open(dbf.READ_WRITE)
t.append(('Иван', 5, 1.25, datetime.date(2024, 1, 5), True, 'первая заметка'))
t.append(('удалён', 6, 2.5, datetime.date(2024, 1, 6), False, 'x'))
t.append(('Пётр', None, None, None, None, None))
t.append(('lead', -12, -0.5, datetime.date(1999, 12, 31), False, 'last'))
dbf.delete(t[1])
t.close()
)";

// Reads the whole file unchanged. A path that cannot be opened gives an empty string and no error.
std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Truncating matters when a test writes fewer bytes than the file held: no tail of the old table
// may remain behind the new content.
void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The tests share one pattern: a Python script writes tables into the data folder, the test may
// then change or remove files there, and an engine made by dbf() over that folder is queried or
// opened.
class DbfEngine : public test::FileEngineTest {
  protected:
    // The scripts name their tables without a folder, so they have to run in data_files() for the
    // engine to find the results.
    void write_tables(const std::string& script) { test::run_python(script, data_files()); }
    // Fills in the data folder as root_path unless the caller has set one, so most tests pass only
    // the option they are about. The options are taken by value, which leaves the caller's object
    // unchanged.
    std::shared_ptr<EngineConnectionDBF> dbf(Json options = Json::object()) {
        if (!options.contains("root_path")) options["root_path"] = data_files().string();
        return std::dynamic_pointer_cast<EngineConnectionDBF>(
            file_engine(dbf_engine_class(), options));
    }
    // Gives one "name:TYPE" text per column in table order. rows_of prints texts in quotes with
    // "|" between rows and "," between values, and the expected strings of this file follow that
    // form.
    static std::string column_types(core::Connection& engine, const std::string& table) {
        return rows_of(engine,
                       "SELECT column_name || ':' || column_type FROM (DESCRIBE " + table + ")");
    }
    // The KnownError a load of the file set ends with; fails the test when there is none.
    static util::KnownError known_error(EngineConnectionDBF& engine) {
        // Only a KnownError is caught. A LookupError, DbfError or FileNotFoundError passes through
        // and fails the test, so the helper also checks the kind of error.
        try {
            engine.open();
        } catch (const util::KnownError& error) {
            return error;
        }
        ADD_FAILURE() << "the load did not fail with a KnownError";
        // The failure is already recorded at this point; the value only satisfies the return type,
        // and the caller's checks on it will fail as well.
        return util::KnownError("none");
    }
};

TEST(DbfEngineClass, DeclaresItsNameExtensionAndForm) {
    const core::EngineClass engine = dbf_engine_class();
    test::expect_engine_class(engine, {.class_name = "EngineConnectionDBF",
                                       .name = "dbf",
                                       .display_name = "DBF Files",
                                       .icon_file = "dbf.svg",
                                       .dialect = "duckdb",
                                       .kind = models::ConnectionKind::local,
                                       .extensions = {"dbf"}});
    const auto form = engine.custom_option_description();
    // This has to be an ASSERT, because the slice from the sixth entry to the end would be out of
    // range on a shorter form.
    ASSERT_EQ(form.size(), 8U);
    // Only the last three entries are compared in full, as they are the ones specific to DBF. Of
    // the five before them just the first is checked, by name.
    test::expect_option_form(
        {form.begin() + 5, form.end()},
        {{"encoding", "DBF file encoding, for example cp866 or cp1251",
          models::OptionValueType::str_},
         {"char_decode_errors", "How decoding errors are handled: strict, ignore, replace",
          models::OptionValueType::str_, std::string("strict")},
         {"ignore_missing_memofile", "Ignore missing DBF memo file", models::OptionValueType::bool_,
          false}});
    EXPECT_EQ(form[0].name, "root_path");
}

TEST_F(DbfEngine, ReaderSettingsComeFromSetOptionsOnly) {
    struct Case {
        std::string name;
        Json options;
        util::JsonObject params;
    };
    // unicode_errors is present in each result, with strict as the default. codepage appears only
    // for an encoding that is not empty, and ignore_memos only when the option is true. An unknown
    // error word passes this stage unchanged, since reader_settings is what refuses it.
    const std::vector<Case> cases = {
        {"defaults", Json::object(), {{"unicode_errors", "strict"}}},
        {"cp866", {{"encoding", "cp866"}}, {{"codepage", "cp866"}, {"unicode_errors", "strict"}}},
        {"memo ignored",
         {{"ignore_missing_memofile", true}},
         {{"unicode_errors", "strict"}, {"ignore_memos", true}}},
        {"memo not ignored", {{"ignore_missing_memofile", false}}, {{"unicode_errors", "strict"}}},
        {"empty encoding", {{"encoding", ""}}, {{"unicode_errors", "strict"}}},
        {"replace", {{"char_decode_errors", "replace"}}, {{"unicode_errors", "replace"}}},
        {"any word passes", {{"char_decode_errors", "loose"}}, {{"unicode_errors", "loose"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dbf(c.options)->get_call_params(), c.params);
    }
    // The reader takes only its three words.
    for (const char* word : {"strict", "ignore", "replace"}) {
        EXPECT_NO_THROW((void)EngineConnectionDBF::reader_settings({{"unicode_errors", word}}));
    }
    try {
        (void)EngineConnectionDBF::reader_settings({{"unicode_errors", "loose"}});
        FAIL() << "no error";
    } catch (const util::KnownError& error) {
        EXPECT_EQ(error.status_code(), 400);
        // The message has to name the option as the user set it, char_decode_errors, although the
        // setting passed in here is called unicode_errors.
        EXPECT_THAT(error.message(), HasSubstr("char_decode_errors"));
        EXPECT_THAT(error.message(), HasSubstr("loose"));
    }
}

TEST_F(DbfEngine, ADbaseTableWithMemosReadsBackWithoutItsDeletedRecord) {
    write_tables(k_people);
    const auto engine = dbf();
    EXPECT_THAT(test::texts(engine->get_tables(false)), ::testing::ElementsAre("people"));
    // A numeric field without decimals, N(8,0), becomes BIGINT, and one with decimals, N(10,2),
    // becomes DOUBLE. Memo fields are plain VARCHAR like character fields.
    EXPECT_EQ(column_types(*engine, "people"),
              R"("name:VARCHAR"|"qty:BIGINT"|"price:DOUBLE"|"born:DATE"|"ok:BOOLEAN"|)"
              R"("note:VARCHAR")");
    // Empty numbers, dates and logicals are null (and a whole-number column with a null reads
    // back as numbers, as every result with nulls does); an empty memo is an empty text; a
    // text keeps the blanks that fill its field.
    EXPECT_EQ(rows_of(*engine, "SELECT name, qty, price, born::VARCHAR, ok, note FROM people"),
              R"("Иван                ",5.0,1.25,"2024-01-05",true,"первая заметка"|)"
              R"("Пётр                ",null,null,null,null,""|)"
              R"("lead                ",-12.0,-0.5,"1999-12-31",false,"last")");
}

TEST_F(DbfEngine, AVisualFoxproTableReadsItsBinaryFieldsAndFptMemos) {
    write_tables(R"(
import dbf, datetime
t = dbf.Table('vfp', 'cnt I; amt Y; ts T; dbl B; f F(10,3); note M', dbf_type='vfp',
              codepage='cp1251')
t.open(dbf.READ_WRITE)
t.append((7, 12.5, datetime.datetime(2024, 1, 5, 10, 30, 15), 2.5, 1.5, 'Привет'))
t.append((-3, -0.0001, None, -1e300, None, None))
t.close()
)");
    const auto engine = dbf();
    // The raw strings need the delimiter x because the text holds a parenthesis followed by a
    // quote after DECIMAL(19,4), which would end a plain raw string there.
    EXPECT_EQ(column_types(*engine, "vfp"),
              R"x("cnt:INTEGER"|"amt:DECIMAL(19,4)"|"ts:TIMESTAMP"|"dbl:DOUBLE"|"f:DOUBLE"|)x"
              R"x("note:VARCHAR")x");
    // The amount is compared as text to show its exact four decimals: 12.5 reads as 12.5000, and
    // -0.0001 is the smallest step the type can hold. An empty timestamp or float is null, while
    // the empty memo is an empty text.
    EXPECT_EQ(rows_of(*engine, "SELECT cnt, amt::VARCHAR, ts::VARCHAR, dbl, f, note FROM vfp"),
              R"(7,"12.5000","2024-01-05 10:30:15",2.5,1.5,"Привет"|)"
              R"(-3,"-0.0001",null,-1e300,null,"")");
}

// Tables of three kinds written by python3-dbf, one field name stored in mixed case, and
// python3-dbf's own reading of each: its field names, and each value of the records it does
// not report deleted, in DuckDB's text form.
constexpr const char* k_kinds = R"(
import dbf, datetime, decimal, json
kinds = {
    'db3': ('Name C(12); Qty N(8,0); Price N(10,2); Born D; Ok L; Note M',
            [('Иван', 5, 1.25, datetime.date(2024, 1, 5), True, 'первая  '),
             ('  lead', -12, -0.5, datetime.date(1999, 12, 31), False, '  x'),
             ('', None, None, None, None, '')]),
    'fp': ('name C(12); qty N(8,0); price F(10,3); born D; ok L; note M',
           [('trail  ', 7, 1.5, datetime.date(2024, 2, 29), True, 'memo'),
            ('Пётр', None, None, None, None, None)]),
    'vfp': ('name C(12); cnt I; amt Y; dbl B; ts T; ok L; note M',
            [('x', 7, 12.5, 2.5, datetime.datetime(2024, 1, 5, 10, 30, 15), True, 'Привет'),
             (' ', -3, -0.0001, -1e300, None, None, None)]),
}
for kind, (spec, rows) in kinds.items():
    t = dbf.Table(kind, spec, dbf_type=kind, codepage='cp1251')
    t.open(dbf.READ_WRITE)
    for row in rows:
        t.append(row)
    t.append(rows[0])
    dbf.delete(t[-1])
    t.close()
# Field names as another program may store them: in mixed case.
path = 'db3.dbf'
data = open(path, 'rb').read()
open(path, 'wb').write(data.replace(b'PRICE\0', b'PrIcE\0', 1))

def text(value):
    if value is None:
        return None
    if isinstance(value, bool):
        return 'true' if value else 'false'
    if isinstance(value, float):
        return repr(value)
    return str(value)

readings = {}
for kind in kinds:
    t = dbf.Table(kind + '.dbf')
    t.open(dbf.READ_ONLY)
    readings[kind] = {'fields': list(t.field_names),
                      'rows': [[text(r[f]) for f in t.field_names]
                               for r in t if not dbf.is_deleted(r)]}
    t.close()
print(json.dumps(readings, ensure_ascii=False))
)";

TEST_F(DbfEngine, FieldNamesAndValuesAreThosePythonsDbfReads) {
    // The script both writes the tables and prints how python3-dbf reads them, so the expected
    // values come from that library and not from this test. The ordered JSON type keeps tables and
    // fields in the order they were printed.
    const Json readings = Json::parse(test::run_python(k_kinds, data_files()));
    // Without this check an empty reading would let the loop below pass with nothing compared.
    ASSERT_EQ(readings.size(), 3U);
    const auto engine = dbf();
    for (const auto& [table, reading] : readings.items()) {
        SCOPED_TRACE(table);
        std::string names;
        std::string rows;
        for (const Json& field : reading["fields"]) {
            if (!names.empty()) names += "|";
            // dump() puts the name in quotes, the same form in which rows_of prints a text, so the
            // two strings can be compared directly.
            names += Json(field.get<std::string>()).dump();
        }
        for (const Json& row : reading["rows"]) {
            if (!rows.empty()) rows += "|";
            std::string line;
            // A missing value is a JSON null and dumps as null without quotes, just as a database
            // null prints. The other values were turned into texts by the script, so they dump in
            // quotes.
            for (const Json& value : row) line += (line.empty() ? "" : ",") + value.dump();
            rows += line;
        }
        EXPECT_EQ(rows_of(*engine, "SELECT column_name FROM (DESCRIBE " + table + ")"), names);
        // Casting each column to VARCHAR brings numbers, dates and booleans into the text form the
        // script printed. The last record of each table is a deleted copy of the first, so a
        // reader that ignored the deletion mark would show one row too many.
        EXPECT_EQ(rows_of(*engine, "SELECT COLUMNS(*)::VARCHAR FROM " + table), rows);
    }
}

TEST_F(DbfEngine, TheCodePageComesFromTheHeaderUnlessTheOptionGivesOne) {
    write_tables(R"(
import dbf
for name, page in (('dos', 'cp866'), ('win', 'cp1251')):
    t = dbf.Table(name, 'a C(10)', dbf_type='db3', codepage=page)
    t.open(dbf.READ_WRITE)
    t.append(('Привет',))
    t.close()
)");
    // Both tables hold the same word in different bytes, one in cp866 and one in cp1251. Reading
    // both correctly in one engine shows that the code page is taken from each header separately.
    EXPECT_EQ(
        rows_of(*dbf(), "SELECT (SELECT rtrim(a) FROM dos) || '/' || (SELECT rtrim(a) FROM win)"),
        R"("Привет/Привет")");
    // A header that records no code page reads as ASCII, which these texts are not; the option
    // names the right one.
    for (const char* name : {"dos.dbf", "win.dbf"}) {
        std::string bytes = read_bytes(data_files() / name);
        // Byte 29 of the header holds the code page mark. Setting it to zero clears the mark
        // without moving any other byte, so the records stay as they were.
        bytes[29] = '\0';
        write_bytes(data_files() / name, bytes);
    }
    // An empty encoding has to behave like one that was not given: it must not be looked up as a
    // codec name, which would end in a LookupError instead of this read error.
    for (const Json& options : {Json::object(), Json{{"encoding", ""}}}) {
        const util::KnownError error = known_error(*dbf(options));
        EXPECT_EQ(error.status_code(), 400);
        EXPECT_THAT(error.message(), HasSubstr("Ошибка чтения данных "));
        EXPECT_THAT(error.message(), HasSubstr("field a"));
    }
    // The encoding option applies to the whole set of files, and the cp866 bytes of this table
    // would be read as cp1251 too, so only the table that the option fits is kept.
    fs::remove(data_files() / "dos.dbf");
    EXPECT_EQ(rows_of(*dbf({{"encoding", "cp1251"}}), "SELECT rtrim(a) FROM win"), R"("Привет")");
    // A name no codec answers to fails the open as it is.
    EXPECT_THROW(dbf({{"encoding", "cp0000"}})->open(), LookupError);
}

TEST_F(DbfEngine, AnEncodingStoredForOneFileAppliesToThatFileOnly) {
    write_tables(R"(
import dbf
for name, page in (('a', 'cp1251'), ('b', 'cp866')):
    t = dbf.Table(name, 'a C(10)', dbf_type='db3', codepage=page)
    t.open(dbf.READ_WRITE)
    t.append(('Привет',))
    t.close()
)");
    std::string bytes = read_bytes(data_files() / "a.dbf");
    // With its code page mark cleared, a.dbf can be read only through the encoding stored for it
    // below, since the options of the connection name none.
    bytes[29] = '\0';
    write_bytes(data_files() / "a.dbf", bytes);
    // The root path is written out here because the same options also go to store_connection,
    // which does not pass through the default that dbf() fills in.
    const Json options{{"root_path", data_files().string()}};
    const std::int64_t id = store_connection(dbf(options)->key(), "dbf", options);
    // The setting needs the id of the stored connection, so the connection is stored first. The
    // last argument limits the encoding to a.dbf; b.dbf stands beside it to show that the limit
    // holds.
    apply_setting(id, {{"encoding", "cp1251"}}, std::nullopt, "a.dbf");
    // b keeps the code page of its header: cp1251 would make other letters of its bytes.
    EXPECT_EQ(rows_of(*dbf(options),
                      "SELECT (SELECT rtrim(a) FROM a) || '/' || (SELECT rtrim(a) FROM b)"),
              R"("Привет/Привет")");
}

TEST_F(DbfEngine, AByteThatDoesNotDecodeFailsDropsOrIsReplacedAsTheOptionSays) {
    write_tables(R"(
import dbf
t = dbf.Table('broken', 'a C(10)', dbf_type='db3', codepage='cp1251')
t.open(dbf.READ_WRITE)
t.append(('абв',))
t.close()
)");
    // 0x98 is the one byte cp1251 leaves undefined.
    std::string bytes = read_bytes(data_files() / "broken.dbf");
    const std::size_t at = bytes.find("\xE0\xE1\xE2");
    // Stops the test if the text was not found: npos plus one wraps to zero, and the next line
    // would then overwrite the first byte of the header.
    ASSERT_NE(at, std::string::npos);
    bytes[at + 1] = '\x98';
    write_bytes(data_files() / "broken.dbf", bytes);

    // Under the default rule, strict, one bad byte fails the load. The message gives the byte, the
    // record counted from 1 and the field, which is enough to find the place in the file.
    const util::KnownError error = known_error(*dbf());
    EXPECT_EQ(error.status_code(), 400);
    EXPECT_THAT(error.message(), ::testing::StartsWith("Ошибка чтения данных "));
    EXPECT_THAT(error.message(), HasSubstr("0x98"));
    EXPECT_THAT(error.message(), HasSubstr("record 1, field a"));
    EXPECT_FALSE(dbf()->is_loaded());

    // The field is 10 bytes wide: three letters and seven blanks. Dropping the bad byte leaves
    // nine characters, two letters and the seven blanks, while replacing it keeps ten. The blanks
    // are selected on purpose, to show that the width is not filled up again.
    EXPECT_EQ(rows_of(*dbf({{"char_decode_errors", "ignore"}}), "SELECT a FROM broken"),
              R"("ав       ")");
    EXPECT_EQ(rows_of(*dbf({{"char_decode_errors", "replace"}}), "SELECT a FROM broken"),
              R"("а�в       ")");
    // A word the reader has no rule for is refused before the file is read.
    const util::KnownError refused = known_error(*dbf({{"char_decode_errors", "loose"}}));
    EXPECT_EQ(refused.status_code(), 400);
    EXPECT_THAT(refused.message(), HasSubstr("strict, ignore or replace"));
}

TEST_F(DbfEngine, AMissingMemoFileFailsTheOpenUnlessItIsIgnored) {
    write_tables(k_people);
    fs::remove(data_files() / "people.dbt");
    try {
        // This failure is a FileNotFoundError and not a KnownError, so the known_error helper
        // cannot be used here.
        dbf()->open();
        FAIL() << "no error";
    } catch (const util::FileNotFoundError& error) {
        EXPECT_THAT(error.what(), HasSubstr("people.dbt"));
    }
    const auto engine = dbf({{"ignore_missing_memofile", true}});
    // With the memo file ignored, each note is null, even that of Пётр, whose empty memo reads as
    // an empty text when the file is there.
    EXPECT_EQ(rows_of(*engine, "SELECT rtrim(name), note FROM people"),
              R"("Иван",null|"Пётр",null|"lead",null)");
}

TEST_F(DbfEngine, ATableWhoseRecordsAreAllDeletedKeepsItsColumns) {
    write_tables(R"(
import dbf
t = dbf.Table('gone', 'a C(3); n N(5,1)', dbf_type='db3')
t.open(dbf.READ_WRITE)
t.append(('x', 1.5))
t.append(('y', 2.5))
dbf.delete(t[0])
dbf.delete(t[1])
t.close()
)");
    const auto engine = dbf();
    // The columns and their types come from the field descriptions in the header, so they do not
    // depend on any record being left. The table must still exist, with zero rows.
    EXPECT_EQ(column_types(*engine, "gone"), R"("a:VARCHAR"|"n:DOUBLE")");
    EXPECT_EQ(rows_of(*engine, "SELECT count(*) FROM gone"), "0");
}

TEST_F(DbfEngine, DamagedFilesEndTheLoadWithAClearError) {
    write_tables(k_people);
    // The intact bytes are kept because each case overwrites people.dbf. The damaged versions
    // start from this copy and not from what an earlier case left on disk.
    const std::string good = read_bytes(data_files() / "people.dbf");
    struct Case {
        std::string name;
        std::string bytes;
        bool read_error;  // a KnownError 400 of reading; otherwise an error of the open
        std::string text;
    };
    std::string bad_number = good;
    bad_number.replace(bad_number.find("       5"), 8, "   5x  ");
    std::string long_records = good;
    // The header stores the record length in bytes 10 and 11, low byte first, so this changes the
    // low one.
    long_records[10] = '\x01';  // the record length no longer covers the fields
    // A record takes 58 bytes, one for the deletion mark and 20+8+10+8+1+10 for the fields.
    // Cutting 20 bytes therefore damages only the end of the last record, and the header still
    // promises all four.
    const std::vector<Case> cases = {
        {"cut short", good.substr(0, good.size() - 20), true, "the file is cut short"},
        {"a number that does not read", bad_number, true, "invalid whole number value"},
        {"record length changed", long_records, false, "record length"},
        {"not a table", "just some text that is long enough to be a header", false,
         "not a DBF table"},
        {"shorter than a header", "abc", false, "not a DBF table"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(data_files() / "people.dbf", c.bytes);
        // Each handler checks the flag of the case as well as the text, so an error of the wrong
        // kind fails even when its wording fits. Damage found while reading records is a
        // KnownError, and a header that does not make sense is a DbfError.
        try {
            dbf()->open();
            ADD_FAILURE() << "no error";
        } catch (const util::KnownError& error) {
            EXPECT_TRUE(c.read_error) << error.what();
            EXPECT_EQ(error.status_code(), 400);
            EXPECT_THAT(error.message(), ::testing::StartsWith("Ошибка чтения данных "));
            EXPECT_THAT(error.message(), HasSubstr(c.text));
        } catch (const DbfError& error) {
            EXPECT_FALSE(c.read_error) << error.what();
            EXPECT_THAT(error.what(), HasSubstr(c.text));
        }
    }
    // A memo block that points past the end of the memo file.
    write_bytes(data_files() / "people.dbf", good);
    std::string memo = read_bytes(data_files() / "people.dbt");
    // Memo blocks are 512 bytes long and the first is the file's own header. With 600 bytes left,
    // the first memo still begins inside the file, but the blocks of the later ones lie past its
    // end.
    write_bytes(data_files() / "people.dbt", memo.substr(0, 600));
    const util::KnownError error = known_error(*dbf());
    EXPECT_THAT(error.message(), HasSubstr("memo block"));
}

}  // namespace
}  // namespace vexa::sqlengines
