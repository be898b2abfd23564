/*
 * Drains a writer's pieces into a file, and keeps the formats by name in one registry for the
 * process. make_writer() looks a format up, has its factory build the writer and then checks that
 * the hooks suit it. A streaming writer supplies next() and inherits write_file(); a whole-file
 * writer overrides write_file() instead, and its next() throws.
 */
#include "data/result_writer.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "data/csv_file.hpp"
#include "data/duck_load.hpp"
#include "data/json_file.hpp"
#include "data/text_writer.hpp"
#include "data/xlsx_file.hpp"
#include "util/output_file.hpp"

namespace vexa::data {

bool ResultWriter::next(std::string&, std::size_t) {
    throw std::logic_error("this format is written as whole files only");
}

bool ResultWriter::write_file(const std::filesystem::path& path) {
    util::OutputFile file(path);
    std::string out;
    // The last call may append bytes and answer false at once, so the piece is written before
    // `more` is tested.
    for (bool more = true; more;) {
        out.clear();
        try {
            more = next(out);
        } catch (...) {
            // What was made before the failure stays in the file.
            file.write(out);
            throw;
        }
        file.write(out);
    }
    file.close();
    return true;
}

unsigned WriterHooks::default_helpers() {
    // hardware_concurrency() may answer 0 when the count is unknown; raising it to 1 keeps cores -
    // 1 from wrapping round. 1 core gives 0 helpers, 3 give 2, 8 give 4.
    const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
    return std::min(4U, cores - 1);
}

namespace {

//! The formats, the built-in ones first. A list: there are few, and it keeps their order.
class Registry {
  public:
    Registry() {
        add({"json_rows", make_json_rows_writer});
        add({"csv", make_csv_writer});
        add({"json", make_json_writer});
        add({"xlsx", make_xlsx_writer});
        add({"parquet", make_parquet_writer});
    }

    void add(WriterFormat format) {
        if (!format.make)
            throw std::invalid_argument("the format " + format.name + " has no writer");
        // One exclusive lock spans the check and the insertion, so two threads cannot both add the
        // same name. find() must not be called under it, as it would lock the same mutex again.
        std::unique_lock lock(mutex_);
        if (find_locked(format.name)) {
            throw std::invalid_argument("a writer of the format " + format.name + " exists");
        }
        // Entries are never removed, so a pointer handed out stays valid.
        formats_.push_back(std::make_unique<WriterFormat>(std::move(format)));
    }

    const WriterFormat* find(std::string_view name) const {
        std::shared_lock lock(mutex_);
        return find_locked(name);
    }

    std::vector<std::string> names() const {
        std::shared_lock lock(mutex_);
        std::vector<std::string> out;
        for (const auto& format : formats_) out.push_back(format->name);
        return out;
    }

  private:
    // Requires mutex_ to be held, shared or exclusive.
    const WriterFormat* find_locked(std::string_view name) const {
        for (const auto& format : formats_) {
            if (format->name == name) return format.get();
        }
        return nullptr;
    }

    mutable std::shared_mutex mutex_;
    // Held by pointer, so that a growing vector moves the pointers and not the entries that find()
    // has handed out.
    std::vector<std::unique_ptr<WriterFormat>> formats_;
};

// Made with the first use, so that start-up does no work for it.
Registry& registry() {
    static Registry instance;
    return instance;
}

}  // namespace

void register_writer(WriterFormat format) { registry().add(std::move(format)); }

const WriterFormat* find_writer(std::string_view name) { return registry().find(name); }

std::vector<std::string> writer_names() { return registry().names(); }

std::unique_ptr<ResultWriter> make_writer(std::string_view name, BatchStream& stream,
                                          WriterHooks hooks) {
    const WriterFormat* format = find_writer(name);
    if (!format) throw std::invalid_argument("no writer of the format " + std::string(name));
    // Noted before the hooks are moved into the factory. `helpers` does not count, so default
    // hooks suit whole-file formats too.
    const bool framed = hooks.head || hooks.footer || hooks.on_batch;
    std::unique_ptr<ResultWriter> writer = format->make(stream, std::move(hooks));
    if (framed && !writer->streams()) {
        throw std::invalid_argument("the format " + format->name +
                                    " is written as whole files, without hooks");
    }
    return writer;
}

}  // namespace vexa::data
