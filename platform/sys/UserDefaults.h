#pragma once

#include "platform/plist/PlistValue.h"
#include "platform/sys/Result.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qv::sys {

// One domain of user defaults: a dictionary kept in memory and persisted as an XML property
// list at <config folder>/<domain>.plist (config folder: $XDG_CONFIG_HOME, else ~/.config).
//
// The file is read once, when the store is created. A file that cannot be parsed (or is
// not a dictionary, or is larger than kMaxFileBytes) is renamed to
// "<domain>.plist.corrupt-<UTC timestamp>" and the store starts empty; movedAsideFile()
// then names the renamed file so that the caller can report it.
//
// Every change is written at once, atomically: a temporary file in the same folder, fsync,
// rename over the old file, fsync of the folder. A change whose write fails stays in memory
// and the setter returns false.
//
// Typed getters read a stored value of a related type the way a preferences reader does:
// booleans from numbers (non-zero) and from the strings YES/NO/true/false or a number;
// integers from reals (truncated), booleans and numeric strings; reals from integers,
// booleans and numeric strings. Other mismatches, and missing keys, give an empty optional.
//
// Thread-safe: any thread may call any method.
class UserDefaults {
public:
    static constexpr size_t kMaxFileBytes = 8 * 1024 * 1024;

    // The store of the domain in the user's configuration folder.
    static Result<std::shared_ptr<UserDefaults>> open(const std::string& domain);
    // The one store of the domain in the user's configuration folder that every part of this
    // process shares, so that no part writes the file from a stale copy of another's keys.
    // Opened at the first call for each file path, then kept for the process's life.
    static Result<std::shared_ptr<UserDefaults>> shared(const std::string& domain);
    // The store of the domain in the given folder (created 0700 on first write).
    static Result<std::shared_ptr<UserDefaults>> openIn(const std::filesystem::path& folder,
                                                        const std::string& domain);

    // $XDG_CONFIG_HOME when set to an absolute path, else $HOME/.config (home from the
    // password database when $HOME is unset).
    static Result<std::filesystem::path> configFolder();
    // A plain name: no '/', no leading '.', no control characters.
    static bool isValidDomain(const std::string& domain);

    const std::string& domain() const { return domain_; }
    const std::filesystem::path& file() const { return file_; }
    std::optional<std::filesystem::path> movedAsideFile() const;

    std::optional<plist::PlistValue> value(const std::string& key) const;
    std::optional<bool> boolValue(const std::string& key) const;
    std::optional<int64_t> integerValue(const std::string& key) const;
    std::optional<double> realValue(const std::string& key) const;
    std::optional<std::string> stringValue(const std::string& key) const;
    std::optional<plist::Data> dataValue(const std::string& key) const;
    std::optional<plist::Dictionary> dictionaryValue(const std::string& key) const;
    // Everything stored.
    plist::Dictionary dictionary() const;

    bool setValue(const std::string& key, plist::PlistValue value);
    bool setBool(const std::string& key, bool value) { return setValue(key, plist::PlistValue(value)); }
    bool setInteger(const std::string& key, int64_t value) { return setValue(key, plist::PlistValue(value)); }
    bool setReal(const std::string& key, double value) { return setValue(key, plist::PlistValue(value)); }
    bool setString(const std::string& key, std::string value) {
        return setValue(key, plist::PlistValue(std::move(value)));
    }
    bool setData(const std::string& key, plist::Data value) {
        return setValue(key, plist::PlistValue(std::move(value)));
    }
    bool setDictionary(const std::string& key, plist::Dictionary value) {
        return setValue(key, plist::PlistValue(std::move(value)));
    }

    // Removing a missing key succeeds without writing.
    bool remove(const std::string& key);
    // Forgets every key and deletes the file.
    bool removeDomain();

    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

private:
    UserDefaults(std::filesystem::path folder, std::string domain);
    void load();
    bool persistLocked();

    const std::filesystem::path folder_;
    const std::string domain_;
    const std::filesystem::path file_;
    mutable std::mutex stateLock_;
    plist::Dictionary values_;
    std::optional<std::filesystem::path> movedAside_;
};

} // namespace qv::sys
