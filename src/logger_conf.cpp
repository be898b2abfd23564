/*
 * Writes leveled records to a log file that is set aside under a dated name about once a day.
 * write_log() drops records below the global level, takes its own reference to the current
 * RotatingLogFile and has the record formatted under that file's lock, so one clock reading
 * decides both the rotation and the timestamp. init_logging() replaces the level and the file; a
 * thread still writing to the former file keeps it alive until it is done. Before the first
 * init_logging(), records that pass the level go to standard error.
 */
#include "logger_conf.hpp"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "util/c_handle.hpp"
#include "vexa_config.hpp"

namespace vexa {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t k_day_seconds = 86'400;
// Counts rotated files only; the file being written comes on top.
constexpr std::size_t k_backup_count = 7;

using File = util::CHandle<std::FILE*, std::fclose>;

std::int64_t unix_seconds(std::chrono::system_clock::time_point t) {
    return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::tm local_time(std::int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm parts{};
    ::localtime_r(&t, &parts);
    return parts;
}

// strftime returns 0 when the result does not fit, which gives an empty string; a longer pattern
// needs a larger buffer.
std::string format_time(const std::tm& parts, const char* pattern) {
    char buffer[64];
    const std::size_t n = std::strftime(buffer, sizeof buffer, pattern, &parts);
    return std::string(buffer, n);
}

// The text goes out in one fwrite, so reports from several threads do not mix within a message.
void report_failure(std::string_view what) {
    std::string text = "--- Logging error ---\n";
    text += what;
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// "YYYY-MM-DD": the date part of a rotated file's name.
bool is_date_suffix(std::string_view text) {
    // The length is tested first, which makes the fixed positions below valid. Only the shape
    // counts, not whether the date exists.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (text[i] < '0' || text[i] > '9') return false;
    }
    return true;
}

// The log file with its daily rotation. Guarded by mutex_: the file, the next rotation moment.
class RotatingLogFile {
  public:
    RotatingLogFile(fs::path path, LogClock clock)
        : path_(std::move(path)), clock_(std::move(clock)) {
        // An existing file's period counts from its last modification, so a restart does not begin
        // a fresh day: a file last written 30 hours ago rotates with the first record, one written
        // an hour ago has 23 hours left.
        struct stat info {};
        const std::int64_t start = ::stat(path_.c_str(), &info) == 0
                                       ? static_cast<std::int64_t>(info.st_mtime)
                                       : unix_seconds(clock_());
        rollover_at_ = start + k_day_seconds;
        file_ = open();
    }

    //! Writes one line made by `format` for the moment of writing.
    template <class Format>
    void write(Format&& format) {
        std::scoped_lock lock(mutex_);
        // The clock is read after the lock is taken, so records stand in the file in the order of
        // their readings.
        const auto now = clock_();
        try {
            const std::int64_t seconds = unix_seconds(now);
            // A rotation that throws leaves rollover_at_ as it was, so the next record tries it
            // again; the record that met the failure is not written, only the error is reported.
            if (seconds >= rollover_at_) rotate(seconds);
            if (!file_) file_ = open();
            const std::string line = format(now);
            // Flushing each record hands it to the system before the call returns and brings a
            // failed write to light here instead of at some later record.
            if (std::fwrite(line.data(), 1, line.size(), file_.get()) != line.size() ||
                std::fflush(file_.get()) != 0) {
                throw std::system_error(errno, std::generic_category(), "cannot write the log");
            }
        } catch (const std::exception& e) {
            report_failure(e.what());
        }
    }

  private:
    File open() const {
        std::FILE* file = std::fopen(path_.c_str(), "ab");
        if (file == nullptr) {
            throw fs::filesystem_error("cannot open the log file", path_,
                                       std::error_code(errno, std::generic_category()));
        }
        return File(file);
    }

    // The old handle is closed first because it would follow the file through the rename and keep
    // writing to the dated one. rollover_at_ is set last, once the new file is open.
    void rotate(std::int64_t now) {
        file_.reset();
        // Dated by the start of the period that ended; across a daylight-saving change the
        // hour is shifted so that the date stays that of the period.
        const std::int64_t start = rollover_at_ - k_day_seconds;
        std::tm then = local_time(start);
        const int dst_now = local_time(now).tm_isdst;
        // With a start at 23:30 standard time on 30 March and a rotation at 00:30 summer time on 1
        // April, the added hour gives 31 March, the calendar day before the rotation. A negative
        // tm_isdst means unknown and shifts nothing.
        if (dst_now != then.tm_isdst && dst_now >= 0 && then.tm_isdst >= 0) {
            then = local_time(start + (dst_now > 0 ? 3600 : -3600));
        }
        const fs::path rotated = path_.string() + "." + format_time(then, "%Y-%m-%d");
        if (fs::exists(path_)) {
            if (fs::exists(rotated)) {
                // Never lose what a file of that name holds: this period's lines go after it.
                append_file(path_, rotated);
                fs::remove(path_);
            } else {
                fs::rename(path_, rotated);
            }
        }
        // Runs after the rename, so the file just set aside counts among those kept.
        remove_old_files();
        file_ = open();
        // Counts from the present record, not from the missed moment: a log due at 86,400 but next
        // written at 300,000 rotates once and is due again at 386,400.
        rollover_at_ = now + k_day_seconds;
    }

    // Throws on a short write, before rotate() gets to removing the source, so the lines stay in
    // the current file.
    static void append_file(const fs::path& from, const fs::path& to) {
        File in(std::fopen(from.c_str(), "rb"));
        File out(std::fopen(to.c_str(), "ab"));
        if (!in || !out) {
            throw fs::filesystem_error("cannot join the log files", from, to,
                                       std::error_code(errno, std::generic_category()));
        }
        char buffer[65536];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, in.get())) > 0) {
            if (std::fwrite(buffer, 1, n, out.get()) != n) {
                throw fs::filesystem_error("cannot join the log files", from, to,
                                           std::error_code(errno, std::generic_category()));
            }
        }
    }

    void remove_old_files() const {
        // A bare file name has no parent path, so the working directory is searched.
        const fs::path folder = path_.has_parent_path() ? path_.parent_path() : fs::path(".");
        const std::string log_name = path_.filename().string();
        std::vector<fs::path> rotated;
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (is_rotated_log_name(entry.path().filename().string(), log_name)) {
                rotated.push_back(entry.path());
            }
        }
        if (rotated.size() <= k_backup_count) return;
        // The names differ only in their YYYY-MM-DD ending, so path order is date order, oldest
        // first. With nine files the loop removes indexes 0 and 1 and leaves seven.
        std::sort(rotated.begin(), rotated.end());
        for (std::size_t i = 0; i + k_backup_count < rotated.size(); ++i) fs::remove(rotated[i]);
    }

    const fs::path path_;
    const LogClock clock_;
    std::mutex mutex_;
    File file_;                     // guarded by mutex_; null after a failed reopening
    std::int64_t rollover_at_ = 0;  // guarded by mutex_
};

// Until init_logging() runs, debug and info records are dropped.
std::atomic<int> g_level{static_cast<int>(LogLevel::warning)};
// Null until init_logging() stores a file; atomic because writers load it while another thread may
// replace it.
std::atomic<std::shared_ptr<RotatingLogFile>> g_file;

// Messages carry values of requests: a NUL, a carriage return or an escape sequence among them
// would cut the line for a reader or forge what a terminal shows, so control characters other
// than the line feeds and tabs of multi-line records are written as \xNN.
void append_escaped(std::string& line, std::string_view message) {
    // Without the cast, bytes of multi-byte UTF-8 characters would be negative where char is
    // signed and would be escaped as control characters.
    const auto is_control = [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && c != '\n' && c != '\t') || byte == 0x7F;
    };
    std::size_t start = 0;
    for (std::size_t i = 0; i < message.size(); ++i) {
        if (!is_control(message[i])) continue;
        line.append(message.substr(start, i - start));
        // Room for the backslash, the x, two digits and the closing NUL: an escape byte becomes
        // \x1b.
        char escaped[5];
        std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(message[i]));
        line += escaped;
        start = i + 1;
    }
    line.append(message.substr(start));
}

std::string format_record(std::chrono::system_clock::time_point now, LogLevel level,
                          std::string_view message) {
    // Seconds and milliseconds are both floored from the same moment, so they agree: 12.987 s
    // prints second 12 and ",987".
    const auto millis =
        std::chrono::floor<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::string line = format_time(local_time(unix_seconds(now)), "%Y-%m-%d %H:%M:%S");
    char tail[96];
    std::snprintf(tail, sizeof tail, ",%03d %ld-%lu ", static_cast<int>(millis),
                  static_cast<long>(::getpid()), static_cast<unsigned long>(::pthread_self()));
    line += tail;
    line += level_name(level);
    line += " - ";
    append_escaped(line, message);
    line += '\n';
    return line;
}

}  // namespace

std::string_view level_name(LogLevel level) {
    switch (level) {
        case LogLevel::debug:
            return "DEBUG";
        case LogLevel::info:
            return "INFO";
        case LogLevel::warning:
            return "WARNING";
        case LogLevel::error:
            return "ERROR";
        case LogLevel::critical:
            return "CRITICAL";
    }
    return "NOTSET";
}

bool is_rotated_log_name(std::string_view file_name, std::string_view log_name) {
    // The 11 is the dot and the ten characters of the date: "app.log" has 7, so
    // "app.log.2024-05-06" must have 18. Testing the size first keeps the index and the substr in
    // range.
    return file_name.size() == log_name.size() + 11 && file_name.starts_with(log_name) &&
           file_name[log_name.size()] == '.' &&
           is_date_suffix(file_name.substr(log_name.size() + 1));
}

// Matches exact lower-case words. Others, "warning" and "critical" among them, give nullopt, which
// init_logging() turns into warning.
std::optional<LogLevel> level_of_setting(std::string_view log_level) {
    if (log_level == "debug") return LogLevel::debug;
    if (log_level == "info") return LogLevel::info;
    if (log_level == "error") return LogLevel::error;
    return std::nullopt;
}

void init_logging() {
    const auto current = settings();
    init_logging(current->logfile, current->log_level);
}

void init_logging(const fs::path& logfile, std::string_view log_level, LogClock clock) {
    if (!clock) clock = [] { return std::chrono::system_clock::now(); };
    // The file is opened before either global changes, so when opening throws, the former level
    // and file stay in use.
    auto file = std::make_shared<RotatingLogFile>(logfile, std::move(clock));
    const LogLevel level = level_of_setting(log_level).value_or(LogLevel::warning);
    g_level.store(static_cast<int>(level));
    g_file.store(std::move(file));
}

LogLevel log_level() noexcept { return static_cast<LogLevel>(g_level.load()); }

namespace {

// One count per thread, so it needs no synchronization, and log_records_asked() reports on the
// calling thread alone.
thread_local std::uint64_t t_records_asked = 0;

}  // namespace

bool log_enabled(LogLevel level) noexcept {
    // Refused records count too, and write_log() asks again itself, so a caller that checks first
    // and then writes adds two.
    ++t_records_asked;
    return static_cast<int>(level) >= g_level.load(std::memory_order_relaxed);
}

std::uint64_t log_records_asked() noexcept { return t_records_asked; }

void write_log(LogLevel level, std::string_view message) {
    if (!log_enabled(level)) return;
    const std::shared_ptr<RotatingLogFile> file = g_file.load();
    if (!file) {
        // Not attached yet: what would matter goes to standard error.
        std::string text(message);
        text += '\n';
        std::fwrite(text.data(), 1, text.size(), stderr);
        return;
    }
    // The lambda runs before write() returns, so capturing message by reference is enough.
    file->write([&](std::chrono::system_clock::time_point now) {
        return format_record(now, level, message);
    });
}

}  // namespace vexa
