#pragma once
// A test's own home folder and working directory: HOME and the working directory point into a
// temporary folder for the test's life and are put back afterwards, so that the foundation
// modules never touch the real ones.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "support/temp_dir.hpp"

namespace vexa::test {

class FoundationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const char* home = std::getenv("HOME")) old_home_ = home;
        old_cwd_ = std::filesystem::current_path();
        std::filesystem::create_directories(home());
        std::filesystem::create_directories(work());
        ::setenv("HOME", home().c_str(), 1);
        std::filesystem::current_path(work());
    }
    void TearDown() override {
        std::filesystem::current_path(old_cwd_);
        if (old_home_) {
            ::setenv("HOME", old_home_->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }

    std::filesystem::path home() const { return temp_ / "home"; }
    std::filesystem::path work() const { return temp_ / "work"; }
    std::filesystem::path user_folder() const { return home() / "Ondrel data"; }
    std::filesystem::path data_folder() const { return user_folder() / "data"; }

    static std::string read_file(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    static void write_file(const std::filesystem::path& path, const std::string& text) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }

    TempDir temp_;

  private:
    std::optional<std::string> old_home_;
    std::filesystem::path old_cwd_;
};

}  // namespace vexa::test
