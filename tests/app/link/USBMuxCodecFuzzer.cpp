// libFuzzer target for what the application reads from usbmuxd: the input is a stream of
// daemon messages (16-byte little-endian headers and property-list payloads), cut and checked
// as the device listener cuts its notifications, each payload then read as a notification
// (device record, Detached id) and as a ListDevices reply. Checks that what is accepted is
// well formed: an accepted header is version 1 type 8, every accepted DeviceID fits 32 bits and
// is what the message said, and every refusal comes with its reason.

#include "app/link/USBMuxCodec.h"
#include "platform/plist/PlistXml.h"

#include "tests/support/QuietLogs.h"

#include <cstdlib>

namespace {

using qv::link::USBMuxCodec;
namespace plist = qv::plist;

void checkRecord(const plist::Dictionary& record) {
    const auto device = USBMuxCodec::parseDeviceRecord(record);
    if (!device) {
        if (device.error().empty()) std::abort(); // a refusal always says why
        return;
    }
    if (device->serial.empty()) std::abort();
    // The id taken is the one the record holds, read strictly.
    const plist::PlistValue* id = plist::find(record, "DeviceID");
    if (!id)
        if (const auto* p = plist::find(record, "Properties"); p && p->isDictionary())
            id = plist::find(*p->dictionary(), "DeviceID");
    const auto strict = USBMuxCodec::deviceIDNumber(id);
    if (!strict || *strict != device->deviceID) std::abort();
    if (id->isInteger() && !id->isUnsignedInteger() && *id->integer() != int64_t(device->deviceID)) std::abort();
}

void checkPayload(std::span<const uint8_t> payload) {
    auto dict = USBMuxCodec::parsePlistDictionary(payload);
    if (!dict) return;
    checkRecord(*dict);
    (void)USBMuxCodec::deviceIDNumber(plist::find(*dict, "DeviceID"));
    if (const auto* list = plist::find(*dict, "DeviceList"); list && list->isArray())
        for (const auto& entry : *list->array())
            if (entry.isDictionary()) checkRecord(*entry.dictionary());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qv::test::quietLogsOnce();

    size_t offset = 0;
    while (size - offset >= USBMuxCodec::kHeaderSize) {
        const uint8_t* bytes = data + offset;
        const auto header = USBMuxCodec::readHeader(bytes);
        const uint32_t length = header.length;
        if (length < USBMuxCodec::kHeaderSize || length > USBMuxCodec::kMaxListReplyLength) break;
        const auto checked = USBMuxCodec::checkHeader(header);
        const bool valid = header.version == USBMuxCodec::kProtocolVersion && header.type == USBMuxCodec::kPlistMessageType;
        if (valid != checked.ok()) std::abort();
        // A message longer than what is left: read what there is, as a torn stream would be.
        const size_t available = std::min<size_t>(length, size - offset);
        if (checked) checkPayload({bytes + USBMuxCodec::kHeaderSize, available - USBMuxCodec::kHeaderSize});
        offset += available;
    }
    // Whatever is left is a payload on its own too (the Connect reply's body is read this way).
    checkPayload({data + offset, size - offset});
    return 0;
}
