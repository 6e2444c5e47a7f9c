#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace qv::test {

// A fresh folder under the system temp folder, named after `prefix`, removed with its
// contents when the object goes, whether the test passed or not. ok() is false (and path()
// empty) when the folder could not be made. Header-only: the test peers use it too.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "quorvi-test") {
        std::error_code ec;
        const auto base = std::filesystem::temp_directory_path(ec);
        std::string pattern = ((ec ? std::filesystem::path("/tmp") : base) / (prefix + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data())) path_ = pattern;
    }
    ~TempDir() {
        if (path_.empty()) return;
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    bool ok() const { return !path_.empty(); }
    const std::filesystem::path& path() const { return path_; }
    std::string string() const { return path_.string(); }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

} // namespace qv::test
