/*
 * Keeps a dictionary of settings in memory and mirrors it to a property list file. openIn builds a
 * store and calls load once; the typed getters take a copy through value() and convert it after
 * the lock is released. Methods that change something hold stateLock_ across both the change in
 * memory and the file operation, so the file sees changes in the order they were made. Reading and
 * writing go through SafeFile, which does the bounding and the atomic replacement.
 */
#include "platform/sys/UserDefaults.h"

#include "platform/io/UniqueFd.h"
#include "platform/log/Logger.h"
#include "platform/plist/PlistXml.h"
#include "platform/sys/SafeFile.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::sys {

using plist::PlistValue;

namespace {

const log::Logger& defaultsLog() {
    static const log::Logger logger("com.lantrel.defaults", "defaults");
    return logger;
}


// Like mkdir -p, with mode 0700 for every folder it creates.
bool makeFolders(const std::filesystem::path& folder) {
    // For "/a/b" the loop tries "/", "/a" and "/a/b" in turn. EEXIST is passed over even when the
    // existing thing is not a folder; the next step inside it then fails.
    std::filesystem::path current;
    for (const auto& part : folder) {
        current /= part;
        if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

std::string utcTimestamp() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    // Fills a struct of the caller's, where gmtime would use one shared between threads.
    gmtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
    return text;
}

std::optional<int64_t> parseInteger(const std::string& s) {
    int64_t v = 0;
    const char* end = s.data() + s.size();
    auto [ptr, ec] = std::from_chars(s.data(), end, v);
    // The whole text must be the number: for "12abc" parsing stops before the end and the result
    // is empty. from_chars also accepts no leading space or plus sign, and it ignores the locale.
    if (ec != std::errc() || ptr != end || s.empty()) return std::nullopt;
    return v;
}

std::optional<double> parseReal(const std::string& s) {
    double v = 0;
    const char* end = s.data() + s.size();
    auto [ptr, ec] = std::from_chars(s.data(), end, v);
    if (ec != std::errc() || ptr != end || s.empty()) return std::nullopt;
    return v;
}

} // namespace

bool UserDefaults::isValidDomain(const std::string& domain) {
    // 200 bytes leave room for what is added to the name: with ".plist", ".corrupt-", a
    // 16-character timestamp and a counter up to "-999" it reaches 235, below the usual limit of
    // 255.
    if (domain.empty() || domain.size() > 200 || domain.front() == '.') return false;
    for (char c : domain) {
        // Without the cast, bytes of non-ASCII UTF-8 characters would be negative where char is
        // signed and would be refused as control characters.
        if (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    }
    return true;
}

Result<std::filesystem::path> UserDefaults::configFolder() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // A relative value is ignored, and the search goes on with HOME.
    if (xdg && *xdg && xdg[0] == '/') return std::filesystem::path(xdg);
    const char* home = std::getenv("HOME");
    if (home && *home) return std::filesystem::path(home) / ".config";
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
        return std::filesystem::path(pw->pw_dir) / ".config";
    return Result<std::filesystem::path>::failure(
        "no configuration folder: neither XDG_CONFIG_HOME nor HOME is set");
}

Result<std::shared_ptr<UserDefaults>> UserDefaults::open(const std::string& domain) {
    auto folder = configFolder();
    if (!folder) return Result<std::shared_ptr<UserDefaults>>::failure(folder.error());
    // Each call gives a separate store with its own copy of the values, unlike shared().
    return openIn(*folder, domain);
}

Result<std::shared_ptr<UserDefaults>> UserDefaults::shared(const std::string& domain) {
    auto folder = configFolder();
    if (!folder) return Result<std::shared_ptr<UserDefaults>>::failure(folder.error());
    if (!isValidDomain(domain))
        return Result<std::shared_ptr<UserDefaults>>::failure("invalid domain: " + domain);
    static std::mutex storesLock;
    static std::map<std::filesystem::path, std::shared_ptr<UserDefaults>> stores; // guarded by storesLock
    // Held while the file is loaded as well, so two first callers cannot both create a store for
    // the same path.
    std::lock_guard guard(storesLock);
    // The lookup inserts an empty pointer for a new path. If opening fails it stays empty, and the
    // next call tries again.
    auto& store = stores[*folder / (domain + ".plist")];
    if (!store) {
        auto opened = openIn(*folder, domain);
        if (!opened) return opened;
        store = *opened;
    }
    return store;
}

Result<std::shared_ptr<UserDefaults>> UserDefaults::openIn(const std::filesystem::path& folder,
                                                           const std::string& domain) {
    if (!isValidDomain(domain))
        return Result<std::shared_ptr<UserDefaults>>::failure("invalid domain: " + domain);
    // The constructor is private, so std::make_shared could not call it.
    std::shared_ptr<UserDefaults> store(new UserDefaults(folder, domain));
    // load() reports no result: with an unusable file the caller still gets a working, empty
    // store.
    store->load();
    return store;
}

// file_ is built from the members, since the parameters have already been moved from. This relies
// on folder_ and domain_ being declared before file_.
UserDefaults::UserDefaults(std::filesystem::path folder, std::string domain)
    : folder_(std::move(folder)), domain_(std::move(domain)), file_(folder_ / (domain_ + ".plist")) {}

// Ends in one of three ways: the values are loaded; the store starts empty and the path is left
// alone (missing or unreadable); or the store starts empty after an attempt to rename the file
// (too large or not parseable).
void UserDefaults::load() {
    std::lock_guard lock(stateLock_);
    // Without blocking, a regular file only (a link to one is followed: settings files are
    // often links into a folder of the user's own), bounded.
    auto read = SafeFile::read(file_, kMaxFileBytes, SafeFile::Links::follow);
    // Kept apart from the other read failures because a file that is too large is moved aside like
    // a corrupt one.
    const bool tooLarge = !read && read.error().kind == SafeFile::ReadFailure::tooLarge;
    if (!read && read.error().kind == SafeFile::ReadFailure::missing) return;
    if (!read && !tooLarge) {
        // Not a file we can read (a directory, a FIFO, no permission): named once; the first
        // setting saved puts a file in its place (a rename: nothing is written into it).
        const bool folder = read.error().why == "a directory"; // a rename cannot replace a folder
        defaultsLog().error("user defaults: cannot read " + file_.string() + " (" + read.error().why +
                            ") \u2014 starting with no settings; " +
                            (folder ? "none is saved while it is there" : "the first setting saved replaces it"));
        return;
    }
    // Empty for a file that is too large, which skips the parsing and goes straight to moving it
    // aside.
    const std::optional<std::string> bytes = read ? std::optional<std::string>(*read) : std::nullopt;
    if (bytes) {
        auto dict = plist::PlistXml::parseDictionary(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()),
            kMaxFileBytes);
        if (dict) {
            values_ = std::move(*dict);
            return;
        }
    }
    // Unusable: kept for inspection under a new name, never overwritten.
    const std::string base = file_.string() + ".corrupt-" + utcTimestamp();
    std::filesystem::path target = base;
    // The timestamp counts whole seconds, so a second file moved aside within the same second gets
    // "-1", the next "-2".
    for (int n = 1; ::access(target.c_str(), F_OK) == 0 && n < 1000; ++n)
        target = base + "-" + std::to_string(n);
    const std::string problem = tooLarge ? "larger than " + std::to_string(kMaxFileBytes) + " bytes"
                                         : std::string("not a valid property list");
    // rename acts on the name: if file_ is a link, the link is moved and the file it points to
    // stays where it is.
    if (::rename(file_.c_str(), target.c_str()) == 0) {
        movedAside_ = target;
        defaultsLog().error("user defaults: " + file_.string() + " was " + problem + " \u2014 moved aside to " +
                            target.string() + "; starting with no settings");
    } else {
        defaultsLog().error("user defaults: " + file_.string() + " is " + problem + " and cannot be moved aside (" +
                            std::strerror(errno) + "); starting with no settings");
    }
}

std::optional<std::filesystem::path> UserDefaults::movedAsideFile() const {
    std::lock_guard lock(stateLock_);
    return movedAside_;
}

std::optional<PlistValue> UserDefaults::value(const std::string& key) const {
    std::lock_guard lock(stateLock_);
    // Copied while the lock is held, because the pointer leads into values_, which another thread
    // may change afterwards.
    if (const PlistValue* v = plist::find(values_, key)) return *v;
    return std::nullopt;
}

plist::Dictionary UserDefaults::dictionary() const {
    std::lock_guard lock(stateLock_);
    return values_;
}

std::optional<bool> UserDefaults::boolValue(const std::string& key) const {
    auto v = value(key);
    if (!v) return std::nullopt;
    if (auto b = v->boolean()) return *b;
    if (v->isNumber()) return *v->real() != 0.0;
    if (const std::string* s = v->string()) {
        if (::strcasecmp(s->c_str(), "YES") == 0 || ::strcasecmp(s->c_str(), "true") == 0) return true;
        if (::strcasecmp(s->c_str(), "NO") == 0 || ::strcasecmp(s->c_str(), "false") == 0) return false;
        // Other strings count only as numbers: "0" gives false, "2.5" gives true, "maybe" gives no
        // value.
        if (auto r = parseReal(*s)) return *r != 0.0;
    }
    return std::nullopt;
}

std::optional<int64_t> UserDefaults::integerValue(const std::string& key) const {
    auto v = value(key);
    if (!v) return std::nullopt;
    if (v->isNumber()) return v->numberAsInteger();
    if (auto b = v->boolean()) return *b ? 1 : 0;
    if (const std::string* s = v->string()) {
        // Tried before the real parse because a double cannot hold every large integer:
        // "9007199254740993" (2^53 + 1) would lose its last digit. Text such as "12.7" fails here
        // and takes the next line.
        if (auto i = parseInteger(*s)) return i;
        if (auto r = parseReal(*s)) return PlistValue(*r).numberAsInteger();
    }
    return std::nullopt;
}

std::optional<double> UserDefaults::realValue(const std::string& key) const {
    auto v = value(key);
    if (!v) return std::nullopt;
    if (v->isNumber()) return v->real();
    if (auto b = v->boolean()) return *b ? 1.0 : 0.0;
    if (const std::string* s = v->string()) return parseReal(*s);
    return std::nullopt;
}

std::optional<std::string> UserDefaults::stringValue(const std::string& key) const {
    auto v = value(key);
    // No conversion here: a stored number or boolean gives no value, not its text.
    if (!v || !v->string()) return std::nullopt;
    return *v->string();
}

std::optional<plist::Data> UserDefaults::dataValue(const std::string& key) const {
    auto v = value(key);
    if (!v || !v->data()) return std::nullopt;
    return *v->data();
}

std::optional<plist::Dictionary> UserDefaults::dictionaryValue(const std::string& key) const {
    auto v = value(key);
    if (!v || !v->dictionary()) return std::nullopt;
    return *v->dictionary();
}

bool UserDefaults::setValue(const std::string& key, PlistValue value) {
    std::lock_guard lock(stateLock_);
    // Memory changes first and is not rolled back if the write fails; the next successful write
    // carries this change too, since the whole dictionary is saved.
    values_.insert_or_assign(key, std::move(value));
    return persistLocked();
}

bool UserDefaults::remove(const std::string& key) {
    std::lock_guard lock(stateLock_);
    if (values_.erase(key) == 0) return true;
    return persistLocked();
}

bool UserDefaults::removeDomain() {
    std::lock_guard lock(stateLock_);
    values_.clear();
    // A domain that was never saved has no file, so ENOENT counts as success. On any other failure
    // the keys are already gone from memory while the file remains.
    return ::unlink(file_.c_str()) == 0 || errno == ENOENT;
}

// The caller must hold stateLock_; locking it again here would deadlock, as std::mutex is not
// recursive. Each call writes the complete dictionary, not just the changed key.
bool UserDefaults::persistLocked() {
    auto xml = plist::PlistXml::write(PlistValue(values_));
    // Returns before anything on disk is touched, so the previous file stays intact.
    if (!xml) return false; // a value the file format cannot hold (e.g. invalid UTF-8)

    // Folders are made only when there is something to save; a store that is only read creates
    // none.
    if (!makeFolders(folder_)) return false;

    return SafeFile::replace(file_, *xml, 0600).ok();
}

} // namespace qv::sys
