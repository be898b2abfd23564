/*
 * Tests the log: how values are turned into text, and how records reach the file. The render tests
 * compare texts with their quoting, sorting, line breaks, cuts and masks, and need no file. The
 * Logging fixture attaches the process-wide log to a file in its work folder and gives it a clock
 * that the test moves, so that rotation over days runs at once. A record passes the level check,
 * then rendering, then the write; the tests read the file back and mostly strip the time, process
 * and thread part to compare messages.
 */
#include "logger_conf.hpp"

#include <pthread.h>
#include <sys/time.h>
#include <unistd.h>

#include <ctime>
#include <memory>
#include <stdexcept>
#include <thread>

#include "compat.hpp"
#include "models/common.hpp"
#include "support/foundation_env.hpp"
#include "vexa_config.hpp"

namespace vexa {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::system_clock;

// A credential item as the credential store hands it on: its content is secret as a whole.
struct CredentialItem {
    std::string name;
    std::string auth_type;
    Json content;
    // Hides the field as a whole, whatever keys it holds, so nothing inside depends on key names
    // to be masked.
    bool log_hides(std::string_view field) const { return field == "content"; }
};
// Makes the members visible to code that walks them, in this order; a new member has to be listed
// here too or it will be missing there.
BOOST_DESCRIBE_STRUCT(CredentialItem, (), (name, auth_type, content))

// A value that counts how often the log renders it.
struct Counted {
    // A pointer, so that copies of the value, such as the million in a vector below, share one
    // counter.
    int* renders;
};
std::string log_repr(const Counted& value) {
    ++*value.renders;
    return "<counted>";
}

// A copy's name is the log's name, a dot and a date of the form dddd-dd-dd in digits, with nothing
// after it. "2024-1-05" lacks a digit and ".gz" is one part too many, so neither counts.
TEST(LogRotation, NamesOfRotatedCopies) {
    const struct {
        std::string_view name;
        bool rotated;
    } cases[] = {
        {"vexa_back.log.2024-01-05", true},  {"vexa_back.log", false},
        {"vexa_back.log.2024-1-05", false},  {"vexa_back.log.2024-01-05.gz", false},
        {"vexa_back.log2024-01-05x", false}, {"other.log.2024-01-05", false},
        {"vexa_back.log.abcd-ef-gh", false}, {"vexa_back.log.", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_rotated_log_name(c.name, "vexa_back.log"), c.rotated) << c.name;
    }
}

TEST(LogRender, LiteralForms) {
    // The forms are those of Python literals: null is None, a tuple of one keeps its comma, dict
    // keys are sorted whatever order they were given in, and a text is put in double quotes only
    // if it holds a single quote and no double one.
    const struct {
        std::string got;
        const char* expected;
    } cases[] = {
        {render_value(Json::array({"a", "b"})), "['a', 'b']"},
        {render_value(Json{{"b", 1}, {"a", nullptr}, {"c", true}}),
         "{'a': None, 'b': 1, 'c': True}"},
        {render_value(std::make_tuple(1)), "(1,)"},
        {render_value(std::make_tuple()), "()"},
        {render_value(std::make_tuple(2, std::string("gone"), 1.0, 1e-5)),
         "(2, 'gone', 1.0, 1e-05)"},
        {render_value(std::vector<std::optional<int>>{3, std::nullopt}), "[3, None]"},
        {render_value(std::make_tuple(std::string("it's"), std::string("say \"hi\""),
                                      std::string("both ' and \""))),
         R"(("it's", 'say "hi"', 'both \' and "'))"},
        {render_value(util::OrderedMap<int>{{"z", 1}, {"y", 2}}), "{'y': 2, 'z': 1}"},
        {render_value(LogTuple{{Json("boom")}}), "('boom',)"},
        {render_value(util::DateTime::from_parts(util::Date::from_civil(2024, 1, 5),
                                                 util::Time::from_civil(10, 0, 0))),
         "datetime.datetime(2024, 1, 5, 10, 0)"},
        {render_value(models::KnownError("not found")), "KnownError('not found')"},
        {render_value(models::OptionValueType::file_path),
         "<OptionValueType.file_path: 'file_path'>"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(LogRender, WideValuesBreakAsPprintDoes) {
    const Json dict = {{"name", "Продажи за квартал"},
                       {"engine", "postgres"},
                       {"connection_key", std::string(30, 'a')},
                       {"custom_options", {{"host", "db.example.org"}, {"port", 5432}}}};
    // Thirty one-digit numbers take 90 characters on one line (30 digits, 29 separators of two,
    // two brackets), more than the 80 columns of pprint, so the list is broken with one item per
    // line.
    Json numbers = Json::array();
    for (int i = 0; i < 10; ++i) {
        for (int n : {1, 2, 3}) numbers.push_back(n);
    }
    std::string column = "[[1,\n";
    for (int i = 1; i < 30; ++i)
        column += "  " + std::to_string(i % 3 + 1) + (i < 29 ? ",\n" : "],\n");
    // A long text is split after a space or a line break into adjacent literals, and the later
    // pieces line up under the first: by one blank in a list, by eight after "{'sql': ".
    const struct {
        std::string got;
        std::string expected;
    } cases[] = {
        {render_value(dict),
         "{'connection_key': 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa',\n"
         " 'custom_options': {'host': 'db.example.org', 'port': 5432},\n"
         " 'engine': 'postgres',\n"
         " 'name': 'Продажи за квартал'}"},
        {render_value(
             Json::array({"alpha beta gamma delta epsilon zeta eta theta iota kappa lambda "
                          "mu nu xi omicron pi rho sigma",
                          "x"})),
         "['alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi '\n"
         " 'omicron pi rho sigma',\n"
         " 'x']"},
        {render_value(std::make_tuple(std::string("first argument text that is long enough"),
                                      Json{{"k", {1, 2, 3}}},
                                      std::string("another long argument text here"))),
         "('first argument text that is long enough',\n"
         " {'k': [1, 2, 3]},\n"
         " 'another long argument text here')"},
        {render_value(Json::array({numbers, "short"})), column + " 'short']"},
        {render_value(Json{{"sql",
                            "SELECT a, b, c FROM some_table WHERE x = 1\nAND y = 2 AND z = "
                            "3 ORDER BY a, b, c LIMIT 100"}}),
         "{'sql': 'SELECT a, b, c FROM some_table WHERE x = 1\\n'\n"
         "        'AND y = 2 AND z = 3 ORDER BY a, b, c LIMIT 100'}"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(LogRender, LongValuesAreCutWhereTheyAreShown) {
    // The sizes in the expected texts rest on a limit of 10,000: three characters more make 10003
    // bytes, one more makes 10001.
    const std::size_t limit = k_log_value_limit;
    const std::string at_limit(limit, 'x');
    const std::string cyrillic = [&] {
        std::string text;
        // One letter more than the limit, at two bytes each in UTF-8: 10,001 letters are 20002
        // bytes, of which 10,000 letters are kept.
        for (std::size_t i = 0; i <= limit; ++i) text += "я";
        return text;
    }();
    std::string cyrillic_kept;
    for (std::size_t i = 0; i < limit; ++i) cyrillic_kept += "я";
    EXPECT_EQ(render_value(at_limit), "'" + at_limit + "'");
    EXPECT_EQ(log_message(at_limit), at_limit);
    EXPECT_EQ(render_value(at_limit + "yyy"), "'" + at_limit + "' ... [cut: 10003 bytes in all]");
    EXPECT_EQ(log_message(at_limit + "yyy"), at_limit + " ... [cut: 10003 bytes in all]");
    // Characters are counted, not bytes, and none is split.
    EXPECT_EQ(log_message(cyrillic), cyrillic_kept + " ... [cut: 20002 bytes in all]");
    EXPECT_EQ(log_message(Json(at_limit + "y")), at_limit + " ... [cut: 10001 bytes in all]");

    std::vector<int> numbers(100'000, 7);
    const std::string list = render_value(numbers);
    // No item in the list is long by itself; the cut comes from the total length of what was
    // rendered, and the note counts items, not bytes.
    EXPECT_LT(list.size(), 2 * limit);
    EXPECT_TRUE(list.starts_with("[7,\n 7,\n")) << list.substr(0, 20);
    EXPECT_TRUE(list.ends_with(",\n ... [cut: 100000 items in all]]"))
        << list.substr(list.size() - 60);
    Json object = Json::object();
    // Keys run from k100000 to k199999, all of one length, so their sorted order is also the order
    // of the numbers and the first entries are known.
    for (int i = 0; i < 100'000; ++i) object["k" + std::to_string(100'000 + i)] = i;
    const std::string mapping = log_one_line(log_node_of_json(object));
    EXPECT_LT(mapping.size(), 2 * limit);
    EXPECT_TRUE(mapping.starts_with("{'k100000': 0, 'k100001': 1, "));
    EXPECT_TRUE(mapping.ends_with(", ...: [cut: 100000 entries in all]}"))
        << mapping.substr(mapping.size() - 60);
    // A request body with one huge value: the value is cut, the rest stays.
    const std::string body =
        render_value(Json{{"name", "q"}, {"query", std::string(50'000'000, 'a')}});
    EXPECT_LT(body.size(), limit + 100);
    EXPECT_NE(body.find("'name': 'q'"), std::string::npos);
    EXPECT_NE(body.find("' ... [cut: 50000000 bytes in all]"), std::string::npos);
}

TEST(LogRender, ItemsPastTheCutAreNeverRendered) {
    int renders = 0;
    const std::vector<Counted> many(1'000'000, Counted{&renders});
    const std::string text = render_value(many);
    EXPECT_TRUE(text.ends_with("... [cut: 1000000 items in all]]"));
    // Each item is about a dozen characters wide: the first thousand or so fill the limit.
    EXPECT_LT(renders, 1'000);
    // "<counted>" with its separator takes 12 characters, so about 10,000 / 12 = 833 items are
    // rendered; the bounds leave room around that.
    EXPECT_GT(renders, 500);
}

TEST(LogRender, RecordsAsTheirRepresentation) {
    EXPECT_EQ(render_value(models::host_option()),
              "UserOption(name='host', display_name='Сервер', doc='Сетевое имя сервера или ip "
              "адрес', value_type=<OptionValueType.str: 'str'>, options=None, call=None, "
              "call_params=None, required=True, user_write=True, hide_value=False, hidden=False, "
              "default_value=None)");
}

TEST(LogRender, SecretsAreMasked) {
    models::UserOption password = models::host_option();
    password.name = "password";
    password.hide_value = true;
    password.default_value = std::string("s3cret");
    // A bare value has no key by which it could be recognised, so the caller has to wrap it in
    // log_secret.
    const std::string key_material = "ZmVybmV0LWtleS1vZi10aGlydHktdHdvLWJ5dGVzISE=";
    // Masking goes by the key, in any case of letters: a number and a whole object are replaced
    // like a text, a null stays None as there is nothing to hide, and "auth_key" is not among the
    // masked names.
    const struct {
        std::string got;
        const char* expected;
    } cases[] = {
        {render_value(Json{{"user_name", "u"}, {"password", "p"}, {"db_schema", nullptr}}),
         "{'db_schema': None, 'password': '******', 'user_name': 'u'}"},
        {render_value(Json{{"token", {{"access_token", "a"}, {"refresh_token", "r"}}},
                           {"client_secret", 5},
                           {"Export_Key", "k"},
                           {"auth_key", "3f1c"},
                           {"password", nullptr}}),
         "{'Export_Key': '******',\n"
         " 'auth_key': '3f1c',\n"
         " 'client_secret': '******',\n"
         " 'password': None,\n"
         " 'token': '******'}"},
        {render_value(CredentialItem{"db", "basic", {{"user_name", "u"}, {"password", "p"}}}),
         "CredentialItem(name='db', auth_type='basic', content='******')"},
        {render_value(std::make_tuple(1, log_secret(key_material))), "(1, '******')"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
    const std::string option = render_value(password);
    EXPECT_EQ(option.find("s3cret"), std::string::npos) << option;
    EXPECT_NE(option.find("default_value='******'"), std::string::npos) << option;
}

// A clock that the test moves; shared with the log, which may outlive the test.
struct TestClock {
    std::shared_ptr<Clock::time_point> now = std::make_shared<Clock::time_point>();
    LogClock clock() const {
        // The lambda copies the pointer, not the time, so a later change of *now is seen at once
        // by a log that is already attached.
        return [now = now] { return *now; };
    }
};

Clock::time_point local_moment(int year, int month, int day, int hour, int minute, int second,
                               int millis = 0) {
    std::tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    // -1 lets mktime find out whether summer time applies at that moment; a fixed value could
    // shift the result by an hour.
    parts.tm_isdst = -1;
    return Clock::from_time_t(std::mktime(&parts)) + std::chrono::milliseconds(millis);
}

std::string local_date(Clock::time_point t) {
    const std::time_t seconds = Clock::to_time_t(t);
    std::tm parts{};
    ::localtime_r(&seconds, &parts);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
    return text;
}

void set_mtime(const fs::path& path, Clock::time_point t) {
    // utimes takes the access time first and the modification time second; the second is the one
    // that rotation goes by.
    const timeval times[2] = {{Clock::to_time_t(t), 0}, {Clock::to_time_t(t), 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

// The messages of the log's lines, without the time, process and thread part.
std::vector<std::string> messages(const std::string& log) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < log.size()) {
        const std::size_t end = log.find('\n', start);
        const std::string line = log.substr(start, end - start);
        // In "2024-01-05 10:00:00,123 12-34 INFO - a - b" the nested finds reach the third space,
        // just before the level; the first " - " after it ends the prefix, so the message is "a -
        // b".
        const std::size_t level = line.find(' ', line.find(' ', line.find(' ') + 1) + 1);
        out.push_back(line.substr(line.find(" - ", level) + 3));
        start = end == std::string::npos ? log.size() : end + 1;
    }
    return out;
}

class Logging : public test::FoundationTest {
  protected:
    fs::path log_file() const { return work() / "vexa_back.log"; }
    void attach(std::string_view level) { init_logging(log_file(), level, clock_.clock()); }
    std::vector<std::string> lines() const { return messages(read_file(log_file())); }

    TestClock clock_;
};

TEST_F(Logging, LineFormat) {
    *clock_.now = local_moment(2024, 1, 5, 10, 0, 0, 123);
    attach("debug");
    debug_log("plain text, not quoted");
    info_log(Json::array({"a", "b"}));
    // A newline inside a message is written as it is, so the second line of this record has no
    // prefix.
    error_log("two\nlines");
    const std::string prefix = "2024-01-05 10:00:00,123 " + std::to_string(::getpid()) + "-" +
                               std::to_string(static_cast<unsigned long>(::pthread_self())) + " ";
    EXPECT_EQ(read_file(log_file()), prefix + "DEBUG - plain text, not quoted\n" + prefix +
                                         "INFO - ['a', 'b']\n" + prefix + "ERROR - two\nlines\n");
}

TEST_F(Logging, ControlCharactersOfValuesAreEscaped) {
    attach("debug");
    info_log(std::string("t.xlsx\0zz", 9));
    // Carriage return, escape and delete are written as \x and two hex digits, while the tab
    // passes unchanged.
    info_log("a\rb\x1b[31mc\x7f\td");
    EXPECT_EQ(lines(), (std::vector<std::string>{"t.xlsx\\x00zz", "a\\x0db\\x1b[31mc\\x7f\td"}));
    EXPECT_EQ(read_file(log_file()).find('\0'), std::string::npos);
}

TEST_F(Logging, LevelsFromTheSetting) {
    // Setting names are matched exactly: "DEBUG" and the empty text are unknown and give the
    // warning level. The call and exit lines of the wrappers are debug records, so they appear in
    // the first row only.
    const struct {
        const char* setting;
        std::vector<std::string> written;
    } cases[] = {
        {"debug", {"d", "i", "w", "e", "call f", "exit f"}},
        {"info", {"i", "w", "e"}},
        {"error", {"e"}},
        {"warning", {"w", "e"}},
        {"DEBUG", {"w", "e"}},
        {"", {"w", "e"}},
    };
    for (const auto& c : cases) {
        fs::remove(log_file());
        attach(c.setting);
        debug_log("d");
        info_log("i");
        write_log(LogLevel::warning, "w");
        error_log("e");
        (void)log_params("f", [] {});
        EXPECT_EQ(lines(), c.written) << c.setting;
    }
}

int add(int a, int b) { return a + b; }

TEST_F(Logging, WrappersLogCallsArgumentsAndResults) {
    attach("debug");
    EXPECT_EQ(log_full(
                  "add", [] { return add(2, 3); }, 2, 3),
              5);
    log_params("ping", [] {});
    log_full("ping", [] {});
    EXPECT_EQ(log_full(
                  "lookup", [] { return std::string("found"); }, log_kw("key", "k1"),
                  log_kw("for_ui", false)),
              "found");
    EXPECT_THROW(log_full(
                     "fail", []() -> int { throw std::runtime_error("boom"); }, 1),
                 std::runtime_error);
    // Positional arguments are logged as a tuple and log_kw ones as a dict sorted by key; a call
    // without arguments gets no such line. Only log_full adds the result, None for void. A call
    // that throws leaves no exit line, and its exception goes on to the caller.
    EXPECT_EQ(lines(), (std::vector<std::string>{"call add", "(2, 3)", "exit add", "5",  //
                                                 "call ping", "exit ping",               //
                                                 "call ping", "exit ping", "None",       //
                                                 "call lookup", "{'for_ui': False, 'key': 'k1'}",
                                                 "exit lookup",
                                                 "found",  //
                                                 "call fail", "(1,)"}));
}

TEST_F(Logging, ACredentialNeverReachesTheFileInTheClear) {
    attach("debug");
    const CredentialItem item{"db", "basic", {{"user_name", "admin"}, {"password", "hunter2"}}};
    const Json content = {{"user_name", "admin"}, {"password", "hunter2"}};
    const std::string key = "c2VjcmV0LWtleS1tYXRlcmlhbC1vZi0zMi1ieXRlcyE=";
    // Each secret is stopped in a different way: the item by its log_hides, the JSON content by
    // its "password" key, the bare key by log_secret, the named argument by its name.
    log_params(
        "connect", [] {}, item, content, log_secret(key), log_kw("password", "hunter2"));
    debug_log(content);
    const std::string log = read_file(log_file());
    EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
    EXPECT_EQ(log.find(key), std::string::npos) << log;
    EXPECT_NE(log.find("'******'"), std::string::npos) << log;
}

TEST_F(Logging, AHugeValueMakesAShortRecord) {
    attach("debug");
    const std::string value(20'000'000, 'v');
    debug_log(value);
    debug_log(Json{{"query", value}});
    log_params(
        "query_new", [] {}, Json{{"query", value}}, log_kw("text", value));
    const auto size = fs::file_size(log_file());
    EXPECT_LT(size, 6 * k_log_value_limit);
    // One line for each debug_log and four for the wrapper: call, positional arguments, named
    // arguments and exit.
    EXPECT_EQ(lines().size(), 6u);
}

TEST_F(Logging, NothingIsRenderedBelowTheLevel) {
    attach("info");
    int renders = 0;
    const Counted value{&renders};
    debug_log(value);
    log_full(
        "f", [] { return 1; }, value);
    // Below the level the value is not even turned into text, so debug calls with large values
    // stay cheap at higher levels.
    EXPECT_EQ(renders, 0);
    info_log(value);
    EXPECT_EQ(renders, 1);
    EXPECT_EQ(lines(), std::vector<std::string>{"<counted>"});
}

TEST_F(Logging, AnOldFileRotatesUnderTheDateOfItsLastChange) {
    const Clock::time_point now = local_moment(2024, 3, 10, 12, 0, 0);
    *clock_.now = now;
    write_file(log_file(), "old line\n");
    // Two days back is more than the one-day period, so the file is due when the log starts; its
    // copy is dated 2024-03-08, by the last change and not by the day of rotation.
    const Clock::time_point changed = now - std::chrono::hours(48);
    set_mtime(log_file(), changed);
    attach("debug");
    info_log("first record");
    const fs::path rotated = log_file().string() + "." + local_date(changed);
    EXPECT_EQ(read_file(rotated), "old line\n");
    EXPECT_EQ(lines(), std::vector<std::string>{"first record"});

    // The next rotation comes a day after this one, not before.
    *clock_.now = now + std::chrono::hours(23);
    info_log("same period");
    EXPECT_EQ(lines().size(), 2u);
}

TEST_F(Logging, SevenRotatedFilesAreKept) {
    const Clock::time_point start = local_moment(2024, 5, 1, 12, 0, 0);
    *clock_.now = start;
    attach("debug");
    info_log("day 0");
    // Each record comes 24 hours and one second after the one before, just past the daily
    // rotation. Eight rotations make eight copies, dated 1 to 8 May, of which the oldest is
    // deleted.
    for (int day = 1; day <= 8; ++day) {
        *clock_.now = start + std::chrono::hours(24 * day) + std::chrono::seconds(day);
        info_log("day " + std::to_string(day));
    }
    std::vector<std::string> rotated;
    for (const auto& entry : fs::directory_iterator(work())) {
        const std::string name = entry.path().filename().string();
        if (name != "vexa_back.log") rotated.push_back(name);
    }
    std::sort(rotated.begin(), rotated.end());
    ASSERT_EQ(rotated.size(), 7u);
    EXPECT_EQ(rotated.front(), "vexa_back.log." + local_date(start + std::chrono::hours(24)));
    EXPECT_EQ(rotated.back(), "vexa_back.log." + local_date(start + std::chrono::hours(24 * 7)));
    EXPECT_EQ(lines(), std::vector<std::string>{"day 8"});
    EXPECT_EQ(messages(read_file(work() / rotated.back())), std::vector<std::string>{"day 7"});
}

TEST_F(Logging, ARotationKeepsWhatAFileOfTheSameNameHolds) {
    const Clock::time_point now = local_moment(2024, 3, 10, 12, 0, 0);
    *clock_.now = now;
    // 30 hours before noon falls on the day before, which gives the date of the copy that already
    // exists. The rotation appends to that copy instead of replacing it, so its older lines come
    // first.
    const Clock::time_point changed = now - std::chrono::hours(30);
    const fs::path rotated = log_file().string() + "." + local_date(changed);
    write_file(rotated, "earlier\n");
    write_file(log_file(), "current\n");
    set_mtime(log_file(), changed);
    attach("debug");
    info_log("new");
    EXPECT_EQ(read_file(rotated), "earlier\ncurrent\n");
    EXPECT_EQ(lines(), std::vector<std::string>{"new"});
}

TEST_F(Logging, RecordsOfManyThreadsNeverInterleave) {
    attach("debug");
    const std::string payload(300, 'x');
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
        // t is copied because the loop goes on changing it; the payload is shared by reference and
        // outlives the threads, which are joined below.
        writers.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) info_log(std::to_string(t) + ":" + payload);
        });
    }
    for (auto& w : writers) w.join();
    const std::vector<std::string> written = lines();
    // 8 threads write 200 records each; a thread number of one digit and the colon make each
    // message two characters longer than the payload.
    ASSERT_EQ(written.size(), 1600u);
    for (const std::string& message : written) {
        ASSERT_EQ(message.size(), payload.size() + 2) << message;
        ASSERT_TRUE(message.ends_with(":" + payload));
    }
}

TEST_F(Logging, StartUpTakesFileAndLevelFromTheSettings) {
    setup_data_directory();
    write_file(
        work() / "default_settings.json",
        Json{{"logfile", (work() / "from_settings.log").string()}, {"log_level", "info"}}.dump());
    testing::internal::CaptureStdout();
    init_settings();
    (void)testing::internal::GetCapturedStdout();
    // Without arguments the file and the level come from the loaded settings, so this has to
    // follow init_settings.
    init_logging();
    debug_log("hidden");
    info_log("shown");
    EXPECT_EQ(messages(read_file(work() / "from_settings.log")), std::vector<std::string>{"shown"});
    EXPECT_EQ(log_level(), LogLevel::info);
}

TEST_F(Logging, AFileThatCannotBeOpenedFailsTheSetUp) {
    EXPECT_THROW(init_logging(work() / "missing" / "x.log", "debug"), fs::filesystem_error);
}

}  // namespace
}  // namespace vexa
