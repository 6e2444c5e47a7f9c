/*
 * Finds device and stream ids by reading properties of the hardware layer's objects and comparing
 * their texts. The public lookups all start from objectIDs, which turns any failed read into an
 * empty list, so a failure looks the same as finding nothing. No ids are kept between calls; what
 * is remembered for logging lives in a string that the caller owns.
 */
#include "app/feed/SinkDeviceFinder.h"

#include "shared/QVPhoneIdentity.h"

#include <variant>

namespace qv::feed {

using namespace qv::camera;

namespace {

CMIOObjectPropertyAddress global(uint32_t selector) {
    return {selector, kCMIOObjectPropertyScopeGlobal, kCMIOObjectPropertyElementMain};
}

std::string joined(const std::vector<std::string>& entries) {
    std::string out;
    for (const auto& e : entries) {
        if (!out.empty()) out += ", ";
        out += e;
    }
    return out;
}

std::string idOrNone(const std::optional<CMIOObjectID>& id) {
    return id ? std::to_string(*id) : "none";
}

} // namespace

SinkDeviceFinder::SinkDeviceFinder(std::shared_ptr<CMIOHardware> hardware, log::Logger logger,
                                   std::string label)
    : hardware_(std::move(hardware)), logger_(std::move(logger)), label_(std::move(label)) {}

CMIOObjectPropertyAddress SinkDeviceFinder::phoneListAddress() {
    return global(media::FourCC::make("qvdl"));
}

std::vector<CMIOObjectID> SinkDeviceFinder::objectIDs(CMIOObjectID object, uint32_t selector) {
    uint32_t size = 0;
    if (hardware_->getPropertyDataSize(object, global(selector), &size) != kCMIOHardwareNoError || size == 0)
        return {};
    CMIOPropertyValue value;
    if (hardware_->getPropertyData(object, global(selector), &value) != kCMIOHardwareNoError) return {};
    // A value of another type than an id list counts as an empty list instead of throwing.
    auto* ids = std::get_if<std::vector<CMIOObjectID>>(&value);
    return ids ? *ids : std::vector<CMIOObjectID>{};
}

std::optional<std::string> SinkDeviceFinder::text(CMIOObjectID object, uint32_t selector) {
    return hardware_->text(object, selector);
}

std::vector<CMIOObjectID> SinkDeviceFinder::deviceList() {
    return objectIDs(kCMIOObjectSystemObject, kCMIOHardwarePropertyDevices);
}

std::optional<CMIODeviceID> SinkDeviceFinder::findDeviceWithUID(const std::string& uid) {
    const std::string wanted = shared::QVPhoneIdentity::upperCased(uid);
    // The loop does not stop at a match, so a later device with the same UID replaces an earlier
    // one.
    std::optional<CMIODeviceID> match;
    for (CMIODeviceID device : deviceList()) {
        auto deviceUID = text(device, kCMIODevicePropertyDeviceUID);
        if (!deviceUID) continue;
        if (shared::QVPhoneIdentity::upperCased(*deviceUID) == wanted) match = device;
    }
    return match;
}

std::optional<CMIODeviceID> SinkDeviceFinder::findControlDevice(std::string& lastLoggedDeviceList) {
    std::vector<std::string> entries;
    std::optional<CMIODeviceID> match;
    for (CMIODeviceID device : deviceList()) {
        const std::string name = text(device, kCMIOObjectPropertyName).value_or("?");
        entries.push_back(std::to_string(device) + ":" + name);
        // After the first match the loop goes on only to complete the list for the log; the later
        // devices cannot change the result.
        if (match) continue;
        const bool named = name == kBaseCameraName || name.starts_with(kPhoneCameraPrefix);
        // The name is tested first, so the property query goes only to devices whose name fits.
        if (named && hardware_->hasProperty(device, phoneListAddress())) match = device;
    }
    const std::string list = joined(entries);
    // The text holds ids as well as names, so repeated polling of an unchanged list stays quiet
    // while a device that returns under a new id is logged again.
    if (list != lastLoggedDeviceList) {
        logger_.standard("QuorviMac: [" + label_ + "] CMIO devices: " + list +
                         " \u2192 match=" + idOrNone(match));
        lastLoggedDeviceList = list;
    }
    return match;
}

std::optional<CMIOStreamID> SinkDeviceFinder::findSinkStream(CMIODeviceID device) {
    std::vector<std::string> entries;
    std::optional<CMIOStreamID> sink;
    for (CMIOStreamID stream : objectIDs(device, kCMIODevicePropertyStreams)) {
        // A stream without a readable name still shows up in the log as "?", which cannot equal
        // the sink's name.
        const std::string name = text(stream, kCMIOObjectPropertyName).value_or("?");
        entries.push_back(std::to_string(stream) + ":" + name);
        if (name == kSinkStreamName) sink = stream;
    }
    logger_.standard("QuorviMac: streams on device " + std::to_string(device) + ": " + joined(entries) +
                     " \u2192 sink=" + idOrNone(sink));
    return sink;
}

} // namespace qv::feed
