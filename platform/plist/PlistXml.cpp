#include "platform/plist/PlistXml.h"

#include "platform/text/Utf8.h"

#include <plist/plist.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

namespace qv::plist {

namespace {

// Deeper documents are refused: nothing this program exchanges nests beyond a handful of
// levels, and the conversions below recurse.
constexpr int kMaxDepth = 256;

// Owns a libplist tree and frees it on scope exit. plist_free releases the children too, so wrap
// only roots or nodes not yet attached to a parent; the children that fromNode visits stay plain
// plist_t.
struct PlistNode {
    plist_t node = nullptr;
    PlistNode() = default;
    explicit PlistNode(plist_t n) : node(n) {}
    ~PlistNode() {
        if (node) plist_free(node);
    }
    PlistNode(const PlistNode&) = delete;
    PlistNode& operator=(const PlistNode&) = delete;
    plist_t release() { return std::exchange(node, nullptr); }
};

// Text XML 1.0 can carry: valid UTF-8 without C0 controls other than tab, line feed and
// carriage return.
bool isXmlText(std::string_view s) {
    for (char ch : s) {
        // Where char is signed, the bytes of multi-byte UTF-8 sequences are negative and would
        // fall under the 0x20 test without this cast.
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
    }
    return text::isValidUtf8(s);
}

// Needs pos <= text.size(): beyond it the subtraction wraps around and compare throws. It matches
// a prefix, so "plist" is found whether '>' or attributes follow.
bool startsWithAt(std::string_view text, size_t pos, std::string_view word) {
    return text.size() - pos >= word.size() && text.compare(pos, word.size(), word) == 0;
}

bool isXmlSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && isXmlSpace(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isXmlSpace(s.back()))
        s.remove_suffix(1);
    return s;
}

// Decimal integer that fits 64 bits: up to UINT64_MAX, down to INT64_MIN. (libplist reads
// "12ab" as 12 and saturates out-of-range values.)
bool isIntegerText(std::string_view s) {
    s = trimmed(s);
    bool negative = false;
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return false;
    // The sign is already stripped, so a negative number is bounded by the magnitude of INT64_MIN,
    // 2^63.
    const uint64_t limit = negative ? uint64_t(1) << 63 : std::numeric_limits<uint64_t>::max();
    uint64_t magnitude = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        const uint64_t digit = uint64_t(c - '0');
        // Tests before multiplying, so that magnitude cannot wrap. With the unsigned limit
        // 18446744073709551615 and magnitude 1844674407370955161, a final 5 gives (limit - 5) / 10
        // = 1844674407370955161 and passes; a final 6 gives 1844674407370955160 and is refused.
        if (magnitude > (limit - digit) / 10) return false;
        magnitude = magnitude * 10 + digit;
    }
    return true;
}

// Base64 alphabet, padding and whitespace only (libplist skips anything else silently).
bool isBase64Text(std::string_view s) {
    for (char c : s) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '+' || c == '/' || c == '=' || isXmlSpace(c);
        if (!ok) return false;
    }
    return true;
}

// Every <tag>...</tag> element's text passes the check.
template <class Check>
bool elementsPass(std::string_view text, std::string_view open, std::string_view close, Check check) {
    for (size_t pos = text.find(open); pos != std::string_view::npos; pos = text.find(open, pos + 1)) {
        const size_t start = pos + open.size();
        const size_t end = text.find(close, start);
        if (end == std::string_view::npos || !check(text.substr(start, end - start))) return false;
    }
    return true;
}

// Checks the raw document before libplist sees it. libplist itself only knows the five
// predefined entities and character references, but what it is never given it cannot
// misread: no DTD internal subset, no entity declaration, no nesting beyond kMaxDepth, and
// a document that opens <plist> must close it (libplist accepts a missing end tag, which
// would let a truncated document through), and integers and data must be well formed.
// Why the document is refused, or null when it passes.
const char* preflightFailure(std::string_view text) {
    if (text.empty()) return "empty document";
    if (text.find('\0') != std::string_view::npos) return "a NUL byte inside the document";
    if (!text::isValidUtf8(text)) return "not valid UTF-8";

    int depth = 0;
    bool sawPlistTag = false;
    for (size_t pos = text.find('<'); pos != std::string_view::npos; pos = text.find('<', pos + 1)) {
        const size_t next = pos + 1;
        if (startsWithAt(text, next, "!ENTITY") || startsWithAt(text, next, "!entity")) return "an entity declaration";
        if (startsWithAt(text, next, "!DOCTYPE") || startsWithAt(text, next, "!doctype")) {
            const size_t close = text.find('>', next);
            if (close == std::string_view::npos) return "an unterminated DOCTYPE";
            if (text.substr(next, close - next).find('[') != std::string_view::npos) return "a DOCTYPE internal subset";
            continue;
        }
        if (startsWithAt(text, next, "plist")) sawPlistTag = true;
        const bool opensArray = startsWithAt(text, next, "array");
        const bool opensDict = startsWithAt(text, next, "dict");
        if (opensArray || opensDict) {
            const size_t close = text.find('>', next);
            if (close == std::string_view::npos) return "an unterminated tag";
            if (text[close - 1] != '/' && ++depth > kMaxDepth) return "nested deeper than 256 levels";
        } else if (startsWithAt(text, next, "/array") || startsWithAt(text, next, "/dict")) {
            --depth;
        }
    }

    if (sawPlistTag) {
        std::string_view body = trimmed(text);
        std::string_view closing = "</plist>";
        if (body.size() < closing.size() || body.substr(body.size() - closing.size()) != closing)
            return "no closing </plist>";
    }
    if (!elementsPass(text, "<integer>", "</integer>", isIntegerText)) return "an integer that is not a 64-bit number";
    if (!elementsPass(text, "<data>", "</data>", isBase64Text)) return "data that is not base64";
    return nullptr;
}

// libplist 2.2 keeps integers as 64 bits plus a width: 8 for values read or made as signed
// (and plist_new_uint), 16 for unsigned values beyond INT64_MAX. The width has no getter;
// comparing with a fresh plist_new_uint node (width 8) tells the two apart.
bool isWideUnsigned(plist_t node, uint64_t bits) {
    if (bits <= uint64_t(std::numeric_limits<int64_t>::max())) return false;
    PlistNode narrow(plist_new_uint(bits));
    // plist_compare_node_value returns nonzero for equal nodes, so 0 here, with the same bits in
    // both, means that the widths differ.
    return plist_compare_node_value(node, narrow.node) == 0;
}

// Builds the 16-wide node by letting libplist parse a small document, since plist_new_uint would
// give width 8. The longest text is 68 characters (30 before the number, 20 digits, 18 after), so
// the buffer holds it. The caller owns the result, which is null if parsing fails.
plist_t newWideUnsigned(uint64_t value) {
    char xml[96];
    const int len = std::snprintf(xml, sizeof xml,
                                  "<plist version=\"1.0\"><integer>%" PRIu64 "</integer></plist>", value);
    plist_t node = nullptr;
    plist_from_xml(xml, static_cast<uint32_t>(len), &node);
    return node;
}

// Copies a borrowed node and what lies below it; the node stays with its owner. The root is depth
// 0, so 256 nested containers sit at depths 0 to 255 and their leaves at 256, which still passes,
// in line with the count in passesPreflight.
std::optional<PlistValue> fromNode(plist_t node, int depth) {
    if (depth > kMaxDepth) return std::nullopt;
    switch (plist_get_node_type(node)) {
    case PLIST_DICT: {
        Dictionary dict;
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        if (!it) return std::nullopt;
        // Failures leave the loop through this flag instead of returning, so that the iterator is
        // freed on both paths.
        bool ok = true;
        for (;;) {
            char* key = nullptr;
            plist_t child = nullptr;
            plist_dict_next_item(node, it, &key, &child);
            if (!child) {
                std::free(key);
                break;
            }
            std::string keyText = key ? key : "";
            std::free(key);
            auto value = fromNode(child, depth + 1);
            if (!value || !text::isValidUtf8(keyText)) {
                ok = false;
                break;
            }
            dict.insert_or_assign(std::move(keyText), std::move(*value));
        }
        std::free(it);
        if (!ok) return std::nullopt;
        return PlistValue(std::move(dict));
    }
    case PLIST_ARRAY: {
        Array array;
        const uint32_t count = plist_array_get_size(node);
        array.reserve(count);
        for (uint32_t i = 0; i < count; ++i) {
            plist_t child = plist_array_get_item(node, i);
            if (!child) return std::nullopt;
            auto value = fromNode(child, depth + 1);
            if (!value) return std::nullopt;
            array.push_back(std::move(*value));
        }
        return PlistValue(std::move(array));
    }
    case PLIST_STRING: {
        uint64_t length = 0;
        const char* text = plist_get_string_ptr(node, &length);
        if (!text) return PlistValue(std::string());
        std::string s(text, static_cast<size_t>(length));
        if (!text::isValidUtf8(s)) return std::nullopt; // e.g. a surrogate written as &#xD800;
        return PlistValue(std::move(s));
    }
    case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(node, &b);
        return PlistValue(b != 0);
    }
    case PLIST_UINT: {
        uint64_t bits = 0;
        plist_get_uint_val(node, &bits);
        // The same bits have two meanings: with all 64 set, a wide node holds 18446744073709551615
        // and a narrow one -1.
        if (isWideUnsigned(node, bits)) return PlistValue::unsignedInteger(bits);
        return PlistValue(static_cast<int64_t>(bits));
    }
    case PLIST_REAL: {
        double r = 0;
        plist_get_real_val(node, &r);
        return PlistValue(r);
    }
    case PLIST_DATA: {
        uint64_t length = 0;
        const char* bytes = plist_get_data_ptr(node, &length);
        Data data;
        if (bytes && length) data.assign(bytes, bytes + length);
        return PlistValue(std::move(data));
    }
    case PLIST_DATE: {
        // Kept as seconds since 2001-01-01 (the property-list date epoch).
        int32_t sec = 0, usec = 0;
        plist_get_date_val(node, &sec, &usec);
        // The result is an ordinary real, so writing it back gives <real> and not <date>. For
        // example, 10 s and 500000 us become 10.5.
        return PlistValue(double(sec) + double(usec) / 1e6);
    }
    case PLIST_UID: {
        uint64_t uid = 0;
        plist_get_uid_val(node, &uid);
        Dictionary dict;
        // A UID is represented as a dictionary with this one integer entry, and write would emit
        // it as a plain <dict>.
        dict.emplace("CF$UID", PlistValue(static_cast<int64_t>(uid)));
        return PlistValue(std::move(dict));
    }
    default:
        return std::nullopt;
    }
}

// Builds a node tree that the caller owns, or returns null if anything in the value cannot be
// written. On an early return PlistNode frees the half-built container, along with the children
// already attached.
plist_t toNode(const PlistValue& value, int depth) {
    if (depth > kMaxDepth) return nullptr;
    if (const auto* dict = value.dictionary()) {
        PlistNode node(plist_new_dict());
        for (const auto& [key, child] : *dict) {
            if (!isXmlText(key)) return nullptr;
            plist_t c = toNode(child, depth + 1);
            if (!c) return nullptr;
            // The container takes ownership of c, so c is not freed here. isXmlText has ruled out
            // NUL, so c_str() carries the whole key.
            plist_dict_set_item(node.node, key.c_str(), c);
        }
        return node.release();
    }
    if (const auto* array = value.array()) {
        PlistNode node(plist_new_array());
        for (const auto& child : *array) {
            plist_t c = toNode(child, depth + 1);
            if (!c) return nullptr;
            plist_array_append_item(node.node, c);
        }
        return node.release();
    }
    if (const auto* s = value.string()) {
        if (!isXmlText(*s)) return nullptr;
        return plist_new_string(s->c_str());
    }
    if (value.isInteger()) {
        const int64_t i = *value.integer();
        if (value.isUnsignedInteger()) return newWideUnsigned(static_cast<uint64_t>(i));
        // A negative number travels as its two's complement bits: -5 becomes 0xFFFFFFFFFFFFFFFB at
        // width 8, which libplist treats as signed and writes as -5.
        return plist_new_uint(static_cast<uint64_t>(i));
    }
    if (auto b = value.boolean()) return plist_new_bool(*b ? 1 : 0);
    if (value.isReal()) {
        const double r = *value.real();
        // libplist cannot read back what it writes for these.
        if (!std::isfinite(r)) return nullptr;
        return plist_new_real(r);
    }
    if (const auto* data = value.data()) {
        // data() of an empty container may be null; this gives libplist a real address to go with
        // length 0.
        static const char empty = 0;
        const char* bytes = data->empty() ? &empty : reinterpret_cast<const char*>(data->data());
        return plist_new_data(bytes, data->size());
    }
    return nullptr;
}

} // namespace

// GCC 12 takes the move of a PlistValue (a variant) into the Result for a read of an
// uninitialised member (a known false positive of that compiler's -Wmaybe-uninitialized).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
sys::Result<PlistValue> PlistXml::parse(std::span<const uint8_t> bytes, size_t maxBytes) {
    auto refused = [](const std::string& why) { return sys::Failure("property list refused: " + why); };
    if (bytes.size() > maxBytes || bytes.size() > std::numeric_limits<uint32_t>::max())
        return refused(std::to_string(bytes.size()) + " bytes, more than " + std::to_string(maxBytes));
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Some peers terminate the document with NUL bytes.
    while (!text.empty() && text.back() == '\0')
        text.remove_suffix(1);
    if (const char* why = preflightFailure(text)) return refused(why);

    PlistNode root;
    plist_from_xml(text.data(), static_cast<uint32_t>(text.size()), &root.node);
    if (!root.node) return refused("not a well-formed XML property list");
    std::optional<PlistValue> value = fromNode(root.node, 0);
    if (!value) return refused("a value of an unknown type, or text that is not valid UTF-8");
    return std::move(*value);
}

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic pop
#endif

sys::Result<PlistValue> PlistXml::parse(const std::string& text, size_t maxBytes) {
    return parse(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                 maxBytes);
}

sys::Result<Dictionary> PlistXml::parseDictionary(std::span<const uint8_t> bytes, size_t maxBytes) {
    auto value = parse(bytes, maxBytes);
    if (!value) return sys::Failure(value.error());
    auto* dict = value->dictionary();
    if (!dict) return sys::Failure("property list refused: the root is not a dictionary");
    return std::move(*dict);
}

sys::Result<std::string> PlistXml::write(const PlistValue& value) {
    PlistNode root(toNode(value, 0));
    if (!root.node)
        return sys::Failure("cannot write the property list: text that is not XML text, a number that is not "
                            "finite, or nesting deeper than 256 levels");
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(root.node, &xml, &length);
    if (!xml) return sys::Failure("cannot write the property list: libplist produced no XML");
    std::string out(xml, length);
    plist_to_xml_free(xml);
    return out;
}

} // namespace qv::plist
