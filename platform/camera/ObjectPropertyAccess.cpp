/*
 * Translates between the property addresses and values applications use and the keys and values a
 * device's or stream's source understands. Each call fetches the source, maps the address to a key
 * (the standard selectors first, then the custom key form), checks where needed that the source
 * offers it, and converts the value on the way in or out. Stream format and frame rate need more
 * than a change of type: the source holds a format index and a frame duration, while applications
 * see a format description and frames per second. Nothing is cached here, so each answer reflects
 * the source at that moment.
 */
#include "platform/camera/ObjectPropertyAccess.h"

#include "platform/camera/CameraMessageCodec.h"

#include <cmath>
#include <limits>

namespace qv::camera {

namespace {

constexpr uint32_t kDefaultSinkQueueCapacity = 8;
constexpr uint32_t kMaxSinkQueueCapacity = 64;

// The standard property behind a selector, if it is one the sources answer.
std::optional<CMIOExtensionProperty> standardDeviceProperty(uint32_t selector) {
    if (selector == kCMIODevicePropertyTransportType) return CMIOExtensionPropertyDeviceTransportType;
    if (selector == kCMIOObjectPropertyModelName) return CMIOExtensionPropertyDeviceModel;
    return std::nullopt;
}

// These keys hold the value in another form than the selector promises, so the stream get() and
// set() handle both selectors apart instead of passing the value through toApplication() or
// toExtension().
std::optional<CMIOExtensionProperty> standardStreamProperty(uint32_t selector) {
    if (selector == kCMIOStreamPropertyFormatDescription) return CMIOExtensionPropertyStreamActiveFormatIndex;
    if (selector == kCMIOStreamPropertyFrameRate) return CMIOExtensionPropertyStreamFrameDuration;
    return std::nullopt;
}

// Integers that fit 32 unsigned bits stay integers and others become doubles: 5 gives 5u, -1 gives
// -1.0 and 4294967296 gives 4294967296.0. A time becomes its seconds. A further alternative in the
// variant would need its own branch, as the final std::get throws on anything but a time.
CMIOPropertyValue toApplication(const CMIOExtensionPropertyValue& value) {
    if (auto* s = std::get_if<std::string>(&value)) return *s;
    if (auto* i = std::get_if<int64_t>(&value)) {
        if (*i >= 0 && *i <= int64_t(std::numeric_limits<uint32_t>::max())) return uint32_t(*i);
        return double(*i);
    }
    if (auto* d = std::get_if<double>(&value)) return *d;
    return std::get<media::CMTime>(value).seconds();
}

// Widens uint32_t to the int64_t the source side uses, so a value set as 5u also reads back as 5u.
// An empty value or a format list has no counterpart and gives nullopt, which the setters report
// as a bad property size.
std::optional<CMIOExtensionPropertyValue> toExtension(const CMIOPropertyValue& value) {
    if (auto* s = std::get_if<std::string>(&value)) return CMIOExtensionPropertyValue(*s);
    if (auto* u = std::get_if<uint32_t>(&value)) return CMIOExtensionPropertyValue(int64_t(*u));
    if (auto* d = std::get_if<double>(&value)) return CMIOExtensionPropertyValue(*d);
    return std::nullopt;
}

// A property the source leaves out, or reports without a value, is a success with an empty value
// rather than an error.
ObjectPropertyAccess::Answer answerFrom(const CMIOExtensionPropertyDictionary& properties,
                                        const CMIOExtensionProperty& key) {
    const auto* state = properties.propertyState(key);
    if (!state || !state->value) return {kCMIOHardwareNoError, std::monostate{}};
    return {kCMIOHardwareNoError, toApplication(*state->value)};
}

std::optional<CMIOExtensionProperty> customKey(const CMIOObjectPropertyAddress& address) {
    return CMIOExtensionCustomProperty::key(address);
}

} // namespace

// ---- devices

bool ObjectPropertyAccess::has(const CMIOExtensionDevice& device, const CMIOObjectPropertyAddress& address) {
    auto source = device.source();
    if (!source) return false;
    // Standard selectors match whatever the scope and element; only the custom key is made from
    // the whole address. Looking up the standard ones first keeps a custom property from taking
    // their place.
    auto key = standardDeviceProperty(address.mSelector);
    if (!key) key = customKey(address);
    return key && source->availableProperties().count(*key) > 0;
}

ObjectPropertyAccess::Answer ObjectPropertyAccess::get(const CMIOExtensionDevice& device,
                                                       const CMIOObjectPropertyAddress& address) {
    auto source = device.source();
    if (!source) return {kCMIOHardwareBadObjectError, {}};
    auto key = standardDeviceProperty(address.mSelector);
    if (!key) key = customKey(address);
    // The same test as has(), so an address has() denies is reported as unknown without asking the
    // source for its value.
    if (!key || source->availableProperties().count(*key) == 0) return {kCMIOHardwareUnknownPropertyError, {}};
    auto properties = source->devicePropertiesForProperties({*key});
    if (!properties) return {kCMIOHardwareUnspecifiedError, {}};
    auto answer = answerFrom(properties.value(), *key);
    // The transport type is answered as a number even when the source gives none: the empty value
    // becomes 0.
    if (*key == CMIOExtensionPropertyDeviceTransportType && std::holds_alternative<std::monostate>(answer.value))
        answer.value = uint32_t(0);
    return answer;
}

CMIOStatus ObjectPropertyAccess::set(const CMIOExtensionDevice& device, const CMIOObjectPropertyAddress& address,
                                     const CMIOPropertyValue& value) {
    auto source = device.source();
    if (!source) return kCMIOHardwareBadObjectError;
    // The standard device properties are read-only here. This comes before the availability check,
    // so the answer is the same whether or not the source offers them.
    if (standardDeviceProperty(address.mSelector)) return kCMIOHardwareIllegalOperationError;
    auto key = customKey(address);
    if (!key || source->availableProperties().count(*key) == 0) return kCMIOHardwareUnknownPropertyError;
    auto converted = toExtension(value);
    if (!converted) return kCMIOHardwareBadPropertySizeError;
    CMIOExtensionDeviceProperties properties;
    properties.setPropertyState(*key, CMIOExtensionPropertyState(std::move(converted)));
    return source->setDeviceProperties(properties) ? kCMIOHardwareNoError : kCMIOHardwareUnspecifiedError;
}

// ---- streams

bool ObjectPropertyAccess::has(const CMIOExtensionStream& stream, const CMIOObjectPropertyAddress& address) {
    auto source = stream.source();
    if (!source) return false;
    // The list comes from the source's formats(), not from its property set, so every stream with
    // a source has it.
    if (address.mSelector == kCMIOStreamPropertyFormatDescriptions) return true;
    auto key = standardStreamProperty(address.mSelector);
    if (!key) key = customKey(address);
    return key && source->availableProperties().count(*key) > 0;
}

ObjectPropertyAccess::Answer ObjectPropertyAccess::get(const CMIOExtensionStream& stream,
                                                       const CMIOObjectPropertyAddress& address) {
    auto source = stream.source();
    if (!source) return {kCMIOHardwareBadObjectError, {}};
    if (address.mSelector == kCMIOStreamPropertyFormatDescriptions)
        return {kCMIOHardwareNoError, formatInfos(source->formats())};
    auto key = standardStreamProperty(address.mSelector);
    if (!key) key = customKey(address);
    if (!key || source->availableProperties().count(*key) == 0) return {kCMIOHardwareUnknownPropertyError, {}};
    auto result = source->streamPropertiesForProperties({*key});
    if (!result) return {kCMIOHardwareUnspecifiedError, {}};
    const auto& properties = result.value();
    if (address.mSelector == kCMIOStreamPropertyFormatDescription) {
        auto formats = source->formats();
        auto index = properties.activeFormatIndex();
        // The index comes from the source and is checked before use: with three formats, -1 and 3
        // both end here. The test for a negative value must precede the cast, which would turn it
        // into a huge size_t.
        if (!index || *index < 0 || size_t(*index) >= formats.size()) return {kCMIOHardwareUnspecifiedError, {}};
        // A list of one, the same shape set() expects for this selector.
        return {kCMIOHardwareNoError, formatInfos({formats[size_t(*index)]})};
    }
    if (address.mSelector == kCMIOStreamPropertyFrameRate) {
        auto duration = properties.frameDuration();
        // The rate is the inverse of the duration, so 1/50 s reads as 50.0; a zero duration would
        // divide by zero.
        if (!duration || duration->seconds() <= 0) return {kCMIOHardwareUnspecifiedError, {}};
        return {kCMIOHardwareNoError, 1.0 / duration->seconds()};
    }
    return answerFrom(properties, *key);
}

CMIOStatus ObjectPropertyAccess::set(const CMIOExtensionStream& stream, const CMIOObjectPropertyAddress& address,
                                     const CMIOPropertyValue& value) {
    auto source = stream.source();
    if (!source) return kCMIOHardwareBadObjectError;
    CMIOExtensionStreamProperties properties;
    if (address.mSelector == kCMIOStreamPropertyFormatDescription) {
        const auto* wanted = std::get_if<std::vector<CMIOStreamFormatInfo>>(&value);
        if (!wanted || wanted->size() != 1) return kCMIOHardwareBadPropertySizeError;
        const auto formats = source->formats();
        std::optional<int64_t> index;
        // The first format with the same codec, width and height wins. Frame durations take no
        // part, so formats that differ only in those resolve to the earliest one.
        for (size_t i = 0; i < formats.size() && !index; ++i) {
            const auto& d = formats[i].formatDescription;
            const auto& w = wanted->front();
            if (d && d->codecType() == w.codecType && d->width() == w.width && d->height() == w.height)
                index = int64_t(i);
        }
        if (!index) return kCMIODeviceUnsupportedFormatError;
        properties.setActiveFormatIndex(index);
    } else if (address.mSelector == kCMIOStreamPropertyFrameRate) {
        const auto* fps = std::get_if<double>(&value);
        if (!fps) return kCMIOHardwareBadPropertySizeError;
        // The upper bound also keeps the timescale below within int32_t: 1000 fps gives 1,000,000.
        if (!std::isfinite(*fps) || *fps <= 0 || *fps > 1000) return kCMIOHardwareIllegalOperationError;
        // Scaling by 1000 keeps three decimals of the rate: 29.97 becomes 1000/29970 s, which
        // get() turns back into 29.97.
        properties.setFrameDuration(media::CMTime::make(1000, int32_t(std::llround(*fps * 1000))));
    } else if (address.mSelector == kCMIOStreamPropertyFormatDescriptions) {
        return kCMIOHardwareIllegalOperationError;
    } else {
        auto key = customKey(address);
        if (!key || source->availableProperties().count(*key) == 0) return kCMIOHardwareUnknownPropertyError;
        auto converted = toExtension(value);
        if (!converted) return kCMIOHardwareBadPropertySizeError;
        properties.setPropertyState(*key, CMIOExtensionPropertyState(std::move(converted)));
    }
    return source->setStreamProperties(properties) ? kCMIOHardwareNoError : kCMIOHardwareUnspecifiedError;
}

// A missing source, property or value, a failed read and a size below 1 all fall back to 8; larger
// requests are capped, so 5 stays 5 and 100 becomes 64. The cap is applied in 64 bits, before the
// cast could cut a huge value short.
uint32_t ObjectPropertyAccess::sinkQueueCapacity(const CMIOExtensionStream& stream) {
    auto source = stream.source();
    if (!source || source->availableProperties().count(CMIOExtensionPropertyStreamSinkBufferQueueSize) == 0)
        return kDefaultSinkQueueCapacity;
    auto result = source->streamPropertiesForProperties({CMIOExtensionPropertyStreamSinkBufferQueueSize});
    if (!result) return kDefaultSinkQueueCapacity;
    auto size = result.value().sinkBufferQueueSize();
    if (!size || *size < 1) return kDefaultSinkQueueCapacity;
    return uint32_t(std::min<int64_t>(*size, kMaxSinkQueueCapacity));
}

// The reverse of the lookups above: standard properties get the global scope and main element,
// custom ones the address held in their key. A property with neither is left out.
std::vector<CMIOObjectPropertyAddress> ObjectPropertyAccess::addresses(const CMIOExtensionPropertySet& properties) {
    std::vector<CMIOObjectPropertyAddress> out;
    auto add = [&](uint32_t selector) {
        out.push_back({selector, kCMIOObjectPropertyScopeGlobal, kCMIOObjectPropertyElementMain});
    };
    for (const auto& p : properties) {
        if (p == CMIOExtensionPropertyDeviceTransportType) add(kCMIODevicePropertyTransportType);
        else if (p == CMIOExtensionPropertyDeviceModel) add(kCMIOObjectPropertyModelName);
        else if (p == CMIOExtensionPropertyStreamActiveFormatIndex) add(kCMIOStreamPropertyFormatDescription);
        else if (p == CMIOExtensionPropertyStreamFrameDuration) add(kCMIOStreamPropertyFrameRate);
        else if (auto a = CMIOExtensionCustomProperty::address(p)) out.push_back(*a);
    }
    return out;
}

// Keeps the order of the source's formats and drops what exceeds the codec's limits, both for
// formats and for the durations of each. A format without a description still takes its place,
// with codec and size left at their defaults, so positions in the result match the source's
// indexes.
std::vector<CMIOStreamFormatInfo>
ObjectPropertyAccess::formatInfos(const std::vector<CMIOExtensionStreamFormat>& formats) {
    std::vector<CMIOStreamFormatInfo> out;
    for (const auto& f : formats) {
        if (out.size() == CameraMessageCodec::kMaxFormats) break;
        CMIOStreamFormatInfo info;
        if (f.formatDescription) {
            info.codecType = f.formatDescription->codecType();
            info.width = f.formatDescription->width();
            info.height = f.formatDescription->height();
        }
        info.minFrameDuration = f.minFrameDuration;
        info.maxFrameDuration = f.maxFrameDuration;
        for (const auto& d : f.validFrameDurations)
            if (info.validFrameDurations.size() < CameraMessageCodec::kMaxFrameDurations)
                info.validFrameDurations.push_back(d);
        out.push_back(std::move(info));
    }
    return out;
}

} // namespace qv::camera
