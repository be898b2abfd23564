#pragma once
// The local analytic context: the one DuckDB database of the process in which the local engine
// ("vaz") joins the results of saved queries, kept in memory (":memory:vaz") or, with the
// setting vaz_on_disk, in the file "vaz.db" of the temporary folder "Views".
//
// The context is one process-wide object handed out as a shared pointer: init_vaz() opens a new
// one and swaps it in as a whole, so a request that holds the old context finishes its work in
// it, and the old database goes away with its last holder. The context's one connection is used
// by one caller at a time (with_connection); everything here is thread-safe.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "duck/connection.hpp"
#include "duck/database.hpp"

namespace vexa::sqlengines {

//! The name of the context's database when it is kept in memory.
inline constexpr std::string_view k_vaz_memory_name = ":memory:vaz";
//! The file of the context's database, in the temporary folder, when it is kept on disk.
inline constexpr std::string_view k_vaz_file_name = "vaz.db";

class VazContext {
  public:
    //! Opens the database at `path` (a file, or k_vaz_memory_name) and its connection. Throws
    //! duck::Error when DuckDB refuses.
    explicit VazContext(std::string path);
    VazContext(const VazContext&) = delete;
    VazContext& operator=(const VazContext&) = delete;

    //! The database's file, or k_vaz_memory_name.
    [[nodiscard]] const std::string& path() const { return path_; }
    [[nodiscard]] bool on_disk() const { return path_ != k_vaz_memory_name; }

    //! Runs `body(connection)` with the context's connection while no other caller uses it, and
    //! returns what `body` returns; what it throws passes through.
    template <class F>
    auto with_connection(F&& body) {
        std::scoped_lock lock(mutex_);
        return std::forward<F>(body)(connection_);
    }

  private:
    const std::string path_;
    std::mutex mutex_;
    duck::Connection connection_;  // guarded by mutex_
};

//! Creates the temporary folder (parents included) and opens a new context in the mode that
//! the current settings' vaz_on_disk names: on the file vaz.db there, or in memory, after which
//! a vaz.db left there (and its write-ahead log) is deleted. The new context replaces the
//! current one. Throws std::filesystem::filesystem_error or duck::Error; the current context
//! then stays.
void init_vaz();

//! The current context. Throws std::logic_error before the first init_vaz().
[[nodiscard]] std::shared_ptr<VazContext> vaz_context();

}  // namespace vexa::sqlengines
