#include "platform/extmanager/OSSystemExtensionError.h"

#include <cctype>

namespace qv::extmanager {

namespace {

// Empty text is not a plain word, so quoted() turns it into a visible pair of quotes.
bool isPlainWord(const std::string& text) {
    if (text.empty()) return false;
    // The unsigned type matters: std::isalnum is undefined for negative values, which a plain char
    // can hold for bytes above 127.
    for (unsigned char c : text)
        if (!std::isalnum(c) && c != '_' && c != '.' && c != '/' && c != '-') return false;
    return true;
}

std::string quoted(const std::string& text) {
    if (isPlainWord(text)) return text;
    std::string out = "\"";
    for (char c : text) {
        // A quote or backslash gets a backslash in front, so a"b is written as "a\"b".
        if (c == '"' || c == '\\') out += '\\';
        // A line break becomes a backslash and an n, which keeps each entry of
        // userInfoDescription() on one line.
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

} // namespace

OSSystemExtensionError::OSSystemExtensionError(std::string domain, long code,
                                               std::string localizedDescription,
                                               std::vector<std::pair<std::string, std::string>> userInfo,
                                               std::shared_ptr<const OSSystemExtensionError> underlying)
    : domain_(std::move(domain)), code_(code), localizedDescription_(std::move(localizedDescription)),
      extraUserInfo_(std::move(userInfo)), underlying_(std::move(underlying)) {}

OSSystemExtensionError
OSSystemExtensionError::systemExtension(OSSystemExtensionErrorCode code, std::string localizedDescription,
                                        std::shared_ptr<const OSSystemExtensionError> underlying) {
    return OSSystemExtensionError(kOSSystemExtensionErrorDomain, code, std::move(localizedDescription), {},
                                  std::move(underlying));
}

std::vector<std::pair<std::string, std::string>> OSSystemExtensionError::userInfo() const {
    std::vector<std::pair<std::string, std::string>> info;
    info.emplace_back(kNSLocalizedDescriptionKey, localizedDescription_);
    info.insert(info.end(), extraUserInfo_.begin(), extraUserInfo_.end());
    // description() calls userInfo() on the underlying error in turn, so a chain of errors comes
    // out nested in one text.
    if (underlying_) info.emplace_back(kNSUnderlyingErrorKey, underlying_->description());
    return info;
}

std::string OSSystemExtensionError::userInfoDescription() const {
    std::string out = "{\n";
    for (const auto& [key, value] : userInfo())
        out += "    " + key + " = " + quoted(value) + ";\n";
    return out + "}";
}

std::string OSSystemExtensionError::description() const {
    std::string info;
    for (const auto& [key, value] : userInfo())
        info += (info.empty() ? "" : ", ") + key + "=" + value;
    return "Error Domain=" + domain_ + " Code=" + std::to_string(code_) + " \"" + localizedDescription_ +
           "\" UserInfo={" + info + "}";
}

} // namespace qv::extmanager
