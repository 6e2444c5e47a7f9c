// quorvi-defaults: reads and changes user defaults domains (the stores of
// qv::sys::UserDefaults), standing in for the system's `defaults` command.
//
//   quorvi-defaults read DOMAIN [KEY]
//   quorvi-defaults write DOMAIN KEY [-bool|-int|-float|-string] VALUE
//   quorvi-defaults delete DOMAIN [KEY]
//
// Exit status 0 on success, 1 when the domain or key does not exist or a change cannot be
// stored, 2 on a usage error.

#include "platform/sys/UserDefaults.h"

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <strings.h>
#include <vector>

using qv::plist::PlistValue;
using qv::sys::UserDefaults;

namespace {

// Also the status when a store cannot be opened.
constexpr int kMissing = 1;
constexpr int kUsage = 2;

// Returns the exit status so that callers can print the usage and leave in one statement.
int usage() {
    std::cerr << "usage: quorvi-defaults read DOMAIN [KEY]\n"
                 "       quorvi-defaults write DOMAIN KEY [-bool|-int|-float|-string] VALUE\n"
                 "       quorvi-defaults delete DOMAIN [KEY]\n";
    return kUsage;
}

// Tests explicit ASCII ranges, so the locale has no influence and the bytes of non-ASCII UTF-8
// characters fail. Empty text fails too, which makes quoted() print it as a visible pair of
// quotes.
bool isBareWord(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '_' || c == '.' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::string quoted(const std::string& s) {
    if (isBareWord(s)) return s;
    std::string out = "\"";
    for (char c : s) {
        // Just the quote and the backslash are escaped; line breaks and non-ASCII bytes pass
        // through unchanged. For example, a"b becomes "a\"b".
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// std::to_chars without a precision gives the shortest text that reads back as the same double,
// independent of locale: 0.1 prints as 0.1 and 1.0 as 1.
std::string realText(double r) {
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, r);
    return ec == std::errc() ? std::string(buffer, end) : std::to_string(r);
}

// The value in the old-style property-list notation `defaults` prints. Top-level strings
// are printed as they are; nested ones are quoted when needed.
std::string describe(const PlistValue& v, int indent, bool topLevel) {
    // The indentation of the closing bracket; children go four spaces deeper. The opening bracket
    // gets none, because it continues the line the caller has begun, such as "key = (".
    const std::string pad(size_t(indent) * 4, ' ');
    // The condition tests whether the value is a boolean at all, so false also ends here and
    // prints 0.
    if (auto b = v.boolean()) return *b ? "1" : "0";
    if (v.isInteger()) {
        // The cast prints the number as unsigned, so one above the signed 64-bit maximum does not
        // come out negative.
        if (v.isUnsignedInteger()) return std::to_string(static_cast<uint64_t>(*v.integer()));
        return std::to_string(*v.integer());
    }
    if (v.isReal()) return realText(*v.real());
    if (const auto* s = v.string()) return topLevel ? *s : quoted(*s);
    if (const auto* d = v.data()) {
        std::string hex;
        // Room for two hex digits and the terminator. The bytes 01 and ff print as {length = 2,
        // bytes = 0x01ff}.
        char byte[3];
        for (uint8_t x : *d) {
            std::snprintf(byte, sizeof byte, "%02x", x);
            hex += byte;
        }
        return "{length = " + std::to_string(d->size()) + ", bytes = 0x" + hex + "}";
    }
    // Commas separate the elements, with none after the last. In the dictionary below, by
    // contrast, each entry ends in a semicolon, the last included.
    if (const auto* a = v.array()) {
        std::string out = "(\n";
        for (size_t i = 0; i < a->size(); ++i)
            out += pad + "    " + describe((*a)[i], indent + 1, false) + (i + 1 < a->size() ? ",\n" : "\n");
        return out + pad + ")";
    }
    if (const auto* dict = v.dictionary()) {
        std::string out = "{\n";
        for (const auto& [key, child] : *dict)
            out += pad + "    " + quoted(key) + " = " + describe(child, indent + 1, false) + ";\n";
        return out + pad + "}";
    }
    return "";
}

// Converts command-line text to the type a flag names. An unknown flag and text that does not fit
// its type both give nullopt, and write() reports them with the same message.
std::optional<PlistValue> typedValue(const std::string& type, const std::string& text) {
    if (type == "-string") return PlistValue(text);
    if (type == "-bool") {
        if (::strcasecmp(text.c_str(), "YES") == 0 || ::strcasecmp(text.c_str(), "true") == 0 || text == "1")
            return PlistValue(true);
        if (::strcasecmp(text.c_str(), "NO") == 0 || ::strcasecmp(text.c_str(), "false") == 0 || text == "0")
            return PlistValue(false);
        return std::nullopt;
    }
    if (type == "-int" || type == "-integer") {
        int64_t i = 0;
        auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
        // The whole text has to be used up: "12x" stops early and a number beyond 64 bits reports
        // a range error, so neither is stored truncated. A leading "+" is refused as well.
        if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) return std::nullopt;
        return PlistValue(i);
    }
    if (type == "-float") {
        double r = 0;
        auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), r);
        if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) return std::nullopt;
        return PlistValue(r);
    }
    return std::nullopt;
}

// Opens the domain's store, or prints the reason and returns null, which the commands turn into
// kMissing.
std::shared_ptr<UserDefaults> openStore(const std::string& domain) {
    auto store = UserDefaults::open(domain);
    if (!store) {
        std::cerr << "quorvi-defaults: " << store.error() << "\n";
        return nullptr;
    }
    // Not an error: the user is told where the unreadable file went, and the command carries on
    // with the store.
    if (auto aside = (*store)->movedAsideFile())
        std::cerr << "quorvi-defaults: unreadable " << (*store)->file().string() << " moved to "
                  << aside->string() << "\n";
    return *store;
}

bool domainExists(const UserDefaults& store) {
    std::error_code ec;
    // The error_code overload does not throw on a file system error; a path that cannot be
    // examined counts as missing.
    return std::filesystem::exists(store.file(), ec);
}

int missingPair(const std::string& domain, const std::string& key) {
    std::cerr << "The domain/default pair of (" << domain << ", " << key << ") does not exist\n";
    return kMissing;
}

int missingDomain(const std::string& domain) {
    std::cerr << "Domain " << domain << " does not exist\n";
    return kMissing;
}

int read(const std::vector<std::string>& args) {
    // args[0] is the command word, so two entries mean a domain alone and three a domain with a
    // key.
    if (args.size() != 2 && args.size() != 3) return usage();
    auto store = openStore(args[1]);
    if (!store) return kMissing;
    if (args.size() == 3) {
        // The domain's file is not checked here: a lookup that finds nothing is reported as a
        // missing pair whether or not the file exists.
        auto value = store->value(args[2]);
        if (!value) return missingPair(args[1], args[2]);
        std::cout << describe(*value, 0, true) << "\n";
        return 0;
    }
    // Without a key there is no lookup to fail, so the file is what tells a missing domain from an
    // empty one.
    if (!domainExists(*store)) return missingDomain(args[1]);
    std::cout << describe(PlistValue(store->dictionary()), 0, true) << "\n";
    return 0;
}

int write(const std::vector<std::string>& args) {
    std::optional<PlistValue> value;
    if (args.size() == 4) {
        // Without a type flag the value is stored as a string: "write D K 5" stores the text 5,
        // not a number.
        value = PlistValue(args[3]);
    } else if (args.size() == 5) {
        // The value is converted before the store is opened, so a bad one is refused without
        // touching the domain.
        value = typedValue(args[3], args[4]);
        if (!value) {
            std::cerr << "quorvi-defaults: cannot read \"" << args[4] << "\" as " << args[3] << "\n";
            return usage();
        }
    } else {
        return usage();
    }
    auto store = openStore(args[1]);
    if (!store) return kMissing;
    if (!store->setValue(args[2], std::move(*value))) {
        std::cerr << "quorvi-defaults: could not write " << store->file().string() << "\n";
        return kMissing;
    }
    return 0;
}

int remove(const std::vector<std::string>& args) {
    if (args.size() != 2 && args.size() != 3) return usage();
    auto store = openStore(args[1]);
    if (!store) return kMissing;
    // Tested before the key, so deleting a key from a missing domain reports the domain rather
    // than the pair.
    if (!domainExists(*store)) {
        std::cerr << "Domain (" << args[1] << ") not found.\nDefaults have not been changed.\n";
        return kMissing;
    }
    if (args.size() == 3) {
        // Looked up first, so that an absent key is reported as missing and not taken for a
        // successful removal.
        if (!store->value(args[2])) return missingPair(args[1], args[2]);
        if (!store->remove(args[2])) {
            std::cerr << "quorvi-defaults: could not write " << store->file().string() << "\n";
            return kMissing;
        }
        return 0;
    }
    if (!store->removeDomain()) {
        std::cerr << "quorvi-defaults: could not remove " << store->file().string() << "\n";
        return kMissing;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // Drops the program name but keeps the command word at index 0; the argument counts in read(),
    // write() and remove() include it.
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usage();
    if (args[0] == "read") return read(args);
    if (args[0] == "write") return write(args);
    if (args[0] == "delete") return remove(args);
    return usage();
}
