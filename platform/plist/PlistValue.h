#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qv::plist {

class PlistValue;
using Dictionary = std::map<std::string, PlistValue>;
using Array = std::vector<PlistValue>;
using Data = std::vector<uint8_t>;

// One property-list value: dictionary, array, string, integer, boolean, real or data.
// Integers keep 64 bits; an unsigned integer that does not fit int64 is kept as its
// two's-complement bit pattern with `isUnsignedInteger` set (smaller unsigned values are plain
// integers, so `unsignedInteger(5) == PlistValue(5)`).
class PlistValue {
public:
    PlistValue() : v_(std::string()) {}
    PlistValue(Dictionary d) : v_(std::move(d)) {}
    PlistValue(Array a) : v_(std::move(a)) {}
    PlistValue(std::string s) : v_(std::move(s)) {}
    PlistValue(const char* s) : v_(std::string(s)) {}
    PlistValue(int64_t i) : v_(Integer{i, false}) {}
    PlistValue(int i) : v_(Integer{i, false}) {}
    PlistValue(uint32_t i) : v_(Integer{int64_t(i), false}) {}
    static PlistValue unsignedInteger(uint64_t u) {
        return PlistValue(Integer{static_cast<int64_t>(u), u > uint64_t(INT64_MAX)});
    }
    PlistValue(bool b) : v_(b) {}
    PlistValue(double r) : v_(r) {}
    PlistValue(Data d) : v_(std::move(d)) {}

    bool isDictionary() const { return std::holds_alternative<Dictionary>(v_); }
    bool isArray() const { return std::holds_alternative<Array>(v_); }
    bool isString() const { return std::holds_alternative<std::string>(v_); }
    bool isInteger() const { return std::holds_alternative<Integer>(v_); }
    bool isBool() const { return std::holds_alternative<bool>(v_); }
    bool isReal() const { return std::holds_alternative<double>(v_); }
    bool isData() const { return std::holds_alternative<Data>(v_); }
    // Integer or real.
    bool isNumber() const { return isInteger() || isReal(); }

    const Dictionary* dictionary() const { return std::get_if<Dictionary>(&v_); }
    Dictionary* dictionary() { return std::get_if<Dictionary>(&v_); }
    const Array* array() const { return std::get_if<Array>(&v_); }
    const std::string* string() const { return std::get_if<std::string>(&v_); }
    const Data* data() const { return std::get_if<Data>(&v_); }
    std::optional<int64_t> integer() const;
    bool isUnsignedInteger() const;
    std::optional<bool> boolean() const;
    std::optional<double> real() const; // integers convert

    // Integer value of a number (reals truncate toward zero), as a number would be read from
    // a property list by a program expecting an integer.
    std::optional<int64_t> numberAsInteger() const;

    bool operator==(const PlistValue& other) const;

private:
    struct Integer {
        int64_t value;
        bool isUnsigned;
        bool operator==(const Integer&) const = default;
    };
    explicit PlistValue(Integer i) : v_(i) {}
    std::variant<std::string, Dictionary, Array, Integer, bool, double, Data> v_;
};

// Looks a key up in a dictionary.
const PlistValue* find(const Dictionary& dict, const std::string& key);

} // namespace qv::plist
