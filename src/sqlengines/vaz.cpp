#include "sqlengines/vaz.hpp"

#include <atomic>
#include <stdexcept>

#include "compat.hpp"
#include "vexa_config.hpp"

namespace vexa::sqlengines {

namespace fs = std::filesystem;

namespace {

std::atomic<std::shared_ptr<VazContext>> g_context;

}  // namespace

VazContext::VazContext(std::string path)
    : path_(std::move(path)), connection_(duck::open_database(path_)) {}

void init_vaz() {
    const fs::path folder = get_temp_folder_name();
    fs::create_directories(folder);
    const fs::path file = folder / k_vaz_file_name;
    if (settings()->vaz_on_disk) {
        g_context.store(std::make_shared<VazContext>(file.string()));
        return;
    }
    auto context = std::make_shared<VazContext>(std::string(k_vaz_memory_name));
    g_context.store(std::move(context));
    // A log left without its database would be replayed into the next vaz.db.
    fs::remove(file);
    fs::remove(fs::path(file.string() + ".wal"));
}

std::shared_ptr<VazContext> vaz_context() {
    auto context = g_context.load();
    if (!context) throw std::logic_error("the local analytic context is not open yet");
    return context;
}

}  // namespace vexa::sqlengines
