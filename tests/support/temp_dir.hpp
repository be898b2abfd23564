#pragma once
// A temporary folder for one test, removed with everything in it when the object goes away.

#include <filesystem>

namespace vexa::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    //! The folder's path; it exists until destruction.
    const std::filesystem::path& path() const { return path_; }
    //! path() / name.
    std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace vexa::test
