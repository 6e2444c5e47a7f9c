/*
 * Turns camera messages into flat payloads and back, with a type number beside the payload.
 * Encoding visits the message variant with Encoder, whose overloads write the fields through the
 * put helpers; decoding picks a case of decodeBody by the type number and reads the same fields
 * through the get helpers. Nothing in the payload names a field, so the order of writes and the
 * order of reads must match step by step and change together. Bad input fails the shared
 * WireReader while reading carries on, and decode checks that state before it hands out a message.
 */
#include "platform/camera/CameraMessageCodec.h"

#include "platform/camera/WireReader.h"
#include "platform/camera/WireWriter.h"

namespace qv::camera {

using namespace message;

namespace {

constexpr size_t kMaxAttachmentKey = 256;

// Tag byte ahead of a property value. The numbers are part of the wire format: none is 0, u32 is 1
// and so on up to formats at 5. Inserting a kind in the middle would renumber those after it and
// make two sides built at different times misread each other.
enum class ValueKind : uint8_t { none = 0, u32, f64, text, objectIds, formats };
enum class AttachmentKind : uint8_t { text = 0, integer, real, boolean };

// ---- writing

void put(WireWriter& w, const CMIOObjectPropertyAddress& a) {
    w.u32(a.mSelector);
    w.u32(a.mScope);
    w.u32(a.mElement);
}

// Validity travels as a byte of its own after both numbers, so an invalid time takes up the same
// fields as a valid one and getTime can read all three before it decides.
void put(WireWriter& w, const media::CMTime& t) {
    w.i64(t.value());
    w.i32(t.timescale());
    w.u8(t.isValid() ? 1 : 0);
}

// Each overload writes its ValueKind first, which is all getValue has to choose its branch by. A
// new alternative of CMIOPropertyValue needs an overload here and a case there.
void put(WireWriter& w, const CMIOPropertyValue& value) {
    struct Put {
        WireWriter& w;
        void operator()(std::monostate) const { w.u8(uint8_t(ValueKind::none)); }
        void operator()(uint32_t v) const {
            w.u8(uint8_t(ValueKind::u32));
            w.u32(v);
        }
        void operator()(double v) const {
            w.u8(uint8_t(ValueKind::f64));
            w.f64(v);
        }
        void operator()(const std::string& v) const {
            w.u8(uint8_t(ValueKind::text));
            w.text(v);
        }
        void operator()(const std::vector<CMIOObjectID>& ids) const {
            w.u8(uint8_t(ValueKind::objectIds));
            // The count goes ahead of the elements: the ids 7 and 9 become kind 4, count 2, 7, 9.
            w.u32(uint32_t(ids.size()));
            for (auto id : ids)
                w.u32(id);
        }
        void operator()(const std::vector<CMIOStreamFormatInfo>& formats) const {
            w.u8(uint8_t(ValueKind::formats));
            w.u32(uint32_t(formats.size()));
            for (const auto& f : formats) {
                w.u32(f.codecType);
                w.i32(f.width);
                w.i32(f.height);
                put(w, f.minFrameDuration);
                put(w, f.maxFrameDuration);
                w.u32(uint32_t(f.validFrameDurations.size()));
                for (const auto& d : f.validFrameDurations)
                    put(w, d);
            }
        }
    };
    std::visit(Put{w}, value);
}

// Writes the layout, timing and attachments of a picture but none of its pixels; for those, decode
// demands a descriptor beside the payload.
void put(WireWriter& w, const Frame& f) {
    w.i32(f.width);
    w.i32(f.height);
    w.u32(f.pixelFormat);
    w.u64(f.memorySize);
    w.u32(uint32_t(f.planes.size()));
    for (const auto& p : f.planes) {
        w.u64(p.offset);
        w.u64(p.bytesPerRow);
        w.i32(p.width);
        w.i32(p.height);
    }
    put(w, f.timing.duration);
    put(w, f.timing.presentationTimeStamp);
    put(w, f.timing.decodeTimeStamp);
    w.u32(uint32_t(f.attachments.size()));
    for (const auto& e : f.attachments.entries()) {
        w.text(e.key);
        w.u8(e.mode == media::AttachmentMode::shouldPropagate ? 1 : 0);
        // The last branch takes whatever is left to be a bool, and std::get throws if it is not. A
        // further alternative of the attachment value therefore needs a branch of its own before
        // it.
        if (auto* s = std::get_if<std::string>(&e.value)) {
            w.u8(uint8_t(AttachmentKind::text));
            w.text(*s);
        } else if (auto* i = std::get_if<int64_t>(&e.value)) {
            w.u8(uint8_t(AttachmentKind::integer));
            w.i64(*i);
        } else if (auto* d = std::get_if<double>(&e.value)) {
            w.u8(uint8_t(AttachmentKind::real));
            w.f64(*d);
        } else {
            w.u8(uint8_t(AttachmentKind::boolean));
            w.u8(std::get<bool>(e.value) ? 1 : 0);
        }
    }
}

struct Encoder {
    WireWriter& w;
    void operator()(const Hello& m) const { w.u32(m.version); }
    void operator()(const Welcome& m) const { w.u32(m.version); }
    void operator()(const Model& m) const {
        w.u32(uint32_t(m.devices.size()));
        for (const auto& d : m.devices) {
            w.u32(d.id);
            w.text(d.uid);
            w.text(d.name);
            w.u32(uint32_t(d.streams.size()));
            for (const auto& s : d.streams) {
                w.u32(s.id);
                w.text(s.uid);
                w.text(s.name);
                w.u32(s.direction);
            }
        }
    }
    // Every field is written whatever the operation is, unused ones too, so decodeBody can read a
    // request without looking at the operation first. An empty value costs just its kind byte.
    void operator()(const Request& m) const {
        w.u32(m.requestId);
        w.u8(uint8_t(m.operation));
        w.u32(m.objectId);
        put(w, m.address);
        w.u32(m.streamId);
        put(w, m.value);
    }
    void operator()(const Reply& m) const {
        w.u32(m.requestId);
        w.i32(m.status);
        put(w, m.value);
    }
    void operator()(const SinkBuffer& m) const {
        w.u32(m.streamId);
        w.u32(m.bufferId);
        put(w, m.frame);
    }
    void operator()(const BufferConsumed& m) const {
        w.u32(m.streamId);
        w.u32(m.bufferId);
    }
    void operator()(const BufferReleased& m) const { w.u32(m.bufferId); }
    void operator()(const SourceFrame& m) const {
        w.u32(m.streamId);
        w.u32(m.frameId);
        w.u32(m.discontinuity);
        w.u64(m.hostTimeNanos);
        put(w, m.frame);
    }
    void operator()(const FrameReleased& m) const { w.u32(m.frameId); }
    void operator()(const StreamStopped& m) const { w.u32(m.streamId); }
    void operator()(const PropertiesChanged& m) const {
        w.u32(m.objectId);
        w.u32(uint32_t(m.addresses.size()));
        for (const auto& a : m.addresses)
            put(w, a);
    }
    void operator()(const ScheduledOutput& m) const {
        w.u32(m.streamId);
        w.u64(m.sequenceNumber);
        w.u64(m.hostTimeNanos);
    }
};

// ---- reading

CMIOObjectPropertyAddress getAddress(WireReader& r) {
    CMIOObjectPropertyAddress a;
    a.mSelector = r.u32();
    a.mScope = r.u32();
    a.mElement = r.u32();
    return a;
}

// An invalid time is accepted with any numbers, while one marked valid must have a positive
// timescale: value 1 with timescale 30 is a thirtieth of a second, but timescale 0 fails the whole
// message.
media::CMTime getTime(WireReader& r) {
    const int64_t value = r.i64();
    const int32_t timescale = r.i32();
    const bool valid = r.boolean();
    if (!valid) return media::CMTime::invalid();
    if (timescale <= 0) {
        r.fail();
        return media::CMTime::invalid();
    }
    return media::CMTime::make(value, timescale);
}

CMIOPropertyValue getValue(WireReader& r) {
    switch (ValueKind(r.u8())) {
    case ValueKind::none: return std::monostate{};
    case ValueKind::u32: return r.u32();
    case ValueKind::f64: return r.f64();
    case ValueKind::text: return r.text(CameraMessageCodec::kMaxText);
    case ValueKind::objectIds: {
        const uint32_t n = r.count(CameraMessageCodec::kMaxObjectIds);
        std::vector<CMIOObjectID> ids;
        // Asking ok in each round ends the loop as soon as the data runs out, so a large claimed
        // count with little behind it costs little. The vector grows as ids arrive and is not
        // sized from the count.
        for (uint32_t i = 0; i < n && r.ok(); ++i)
            ids.push_back(r.u32());
        return ids;
    }
    case ValueKind::formats: {
        const uint32_t n = r.count(CameraMessageCodec::kMaxFormats);
        std::vector<CMIOStreamFormatInfo> formats;
        for (uint32_t i = 0; i < n && r.ok(); ++i) {
            CMIOStreamFormatInfo f;
            f.codecType = r.u32();
            f.width = r.i32();
            f.height = r.i32();
            f.minFrameDuration = getTime(r);
            f.maxFrameDuration = getTime(r);
            const uint32_t d = r.count(CameraMessageCodec::kMaxFrameDurations);
            for (uint32_t j = 0; j < d && r.ok(); ++j)
                f.validFrameDurations.push_back(getTime(r));
            formats.push_back(std::move(f));
        }
        return formats;
    }
    }
    r.fail();
    return std::monostate{};
}

Frame getFrame(WireReader& r) {
    Frame f;
    f.width = r.i32();
    f.height = r.i32();
    f.pixelFormat = r.u32();
    f.memorySize = r.u64();
    // Failing here does not return: the remaining reads still run, the plane loop ends before its
    // first round, and decode refuses the message. Memory of exactly kMaxFrameMemory, 268435456
    // bytes, still passes.
    if (f.width < 1 || f.height < 1 || f.width > media::PixelBuffer::kMaxDimension ||
        f.height > media::PixelBuffer::kMaxDimension || f.memorySize == 0 ||
        f.memorySize > CameraMessageCodec::kMaxFrameMemory)
        r.fail();
    const uint32_t planes = r.count(CameraMessageCodec::kMaxPlanes);
    for (uint32_t i = 0; i < planes && r.ok(); ++i) {
        media::PixelBuffer::Plane p;
        p.offset = size_t(r.u64());
        p.bytesPerRow = size_t(r.u64());
        p.width = r.i32();
        p.height = r.i32();
        if (p.offset > f.memorySize || p.bytesPerRow > f.memorySize || p.width < 1 || p.height < 1) r.fail();
        f.planes.push_back(p);
    }
    f.timing.duration = getTime(r);
    f.timing.presentationTimeStamp = getTime(r);
    f.timing.decodeTimeStamp = getTime(r);
    const uint32_t attachments = r.count(CameraMessageCodec::kMaxAttachments);
    for (uint32_t i = 0; i < attachments && r.ok(); ++i) {
        std::string key = r.text(kMaxAttachmentKey);
        const auto mode = r.boolean() ? media::AttachmentMode::shouldPropagate
                                      : media::AttachmentMode::shouldNotPropagate;
        media::AttachmentValue value;
        switch (AttachmentKind(r.u8())) {
        case AttachmentKind::text: value = r.text(CameraMessageCodec::kMaxNameText); break;
        case AttachmentKind::integer: value = r.i64(); break;
        case AttachmentKind::real: value = r.f64(); break;
        case AttachmentKind::boolean: value = r.boolean(); break;
        default: r.fail(); break;
        }
        // An unknown kind or a failed read leaves value unset or meaningless, so the entry is
        // recorded only while the reader is still good.
        if (r.ok()) f.attachments.set(key, std::move(value), mode);
    }
    return f;
}

// The casts and reads here yield a filled message even from broken input, so a result means
// nothing until decode has asked the reader whether all went well. Only a type number without a
// case gives nullopt.
std::optional<CameraMessage> decodeBody(Type type, WireReader& r) {
    switch (type) {
    case Type::hello: return Hello{r.u32()};
    case Type::welcome: return Welcome{r.u32()};
    case Type::model: {
        Model m;
        const uint32_t devices = r.count(CameraMessageCodec::kMaxDevices);
        for (uint32_t i = 0; i < devices && r.ok(); ++i) {
            ModelDevice d;
            d.id = r.u32();
            d.uid = r.text(CameraMessageCodec::kMaxNameText);
            d.name = r.text(CameraMessageCodec::kMaxNameText);
            const uint32_t streams = r.count(CameraMessageCodec::kMaxStreamsPerDevice);
            for (uint32_t j = 0; j < streams && r.ok(); ++j) {
                ModelStream s;
                s.id = r.u32();
                s.uid = r.text(CameraMessageCodec::kMaxNameText);
                s.name = r.text(CameraMessageCodec::kMaxNameText);
                s.direction = r.u32();
                if (s.direction > 1) r.fail();
                d.streams.push_back(std::move(s));
            }
            m.devices.push_back(std::move(d));
        }
        return m;
    }
    case Type::request: {
        Request m;
        m.requestId = r.u32();
        const uint8_t op = r.u8();
        // Checked on the raw byte as a single range, which holds only while the operations are
        // numbered without gaps from has to stopStream.
        if (op < uint8_t(Operation::has) || op > uint8_t(Operation::stopStream)) r.fail();
        m.operation = Operation(op);
        m.objectId = r.u32();
        m.address = getAddress(r);
        m.streamId = r.u32();
        m.value = getValue(r);
        return m;
    }
    case Type::reply: {
        Reply m;
        m.requestId = r.u32();
        m.status = r.i32();
        m.value = getValue(r);
        return m;
    }
    case Type::sinkBuffer: {
        SinkBuffer m;
        m.streamId = r.u32();
        m.bufferId = r.u32();
        m.frame = getFrame(r);
        return m;
    }
    case Type::bufferConsumed: {
        BufferConsumed m;
        m.streamId = r.u32();
        m.bufferId = r.u32();
        return m;
    }
    case Type::bufferReleased: return BufferReleased{r.u32()};
    case Type::sourceFrame: {
        SourceFrame m;
        m.streamId = r.u32();
        m.frameId = r.u32();
        m.discontinuity = r.u32();
        m.hostTimeNanos = r.u64();
        m.frame = getFrame(r);
        return m;
    }
    case Type::frameReleased: return FrameReleased{r.u32()};
    case Type::streamStopped: return StreamStopped{r.u32()};
    case Type::propertiesChanged: {
        PropertiesChanged m;
        m.objectId = r.u32();
        const uint32_t n = r.count(CameraMessageCodec::kMaxAddresses);
        for (uint32_t i = 0; i < n && r.ok(); ++i)
            m.addresses.push_back(getAddress(r));
        return m;
    }
    case Type::scheduledOutput: {
        ScheduledOutput m;
        m.streamId = r.u32();
        m.sequenceNumber = r.u64();
        m.hostTimeNanos = r.u64();
        return m;
    }
    }
    return std::nullopt;
}

bool carriesDescriptor(Type type) { return type == Type::sinkBuffer || type == Type::sourceFrame; }

} // namespace

// encode and typeName count types from 1 in the order of the variant, so the last type's number
// must equal the number of alternatives.
static_assert(std::variant_size_v<CameraMessage> == size_t(Type::scheduledOutput));
// The first check misses two alternatives that swap places; this one pins the place of SinkBuffer.
// The order of the others has to be kept by hand.
static_assert(std::is_same_v<std::variant_alternative_t<size_t(Type::sinkBuffer) - 1, CameraMessage>, SinkBuffer>);

WireMessage CameraMessageCodec::encode(const CameraMessage& message) {
    WireWriter w;
    std::visit(Encoder{w}, message);
    WireMessage wire;
    // The index starts at 0 and the types at 1, so the first alternative travels as type 1 and 0
    // is never written.
    wire.type = uint16_t(message.index() + 1);
    wire.payload = w.take();
    return wire;
}

// The type is judged first, then the descriptors, then the bytes. When both are wrong, a message
// is thus refused for its missing or surplus descriptor and not for its malformed body.
sys::Result<CameraMessage> CameraMessageCodec::decode(const WireMessage& wire) {
    const auto type = Type(wire.type);
    WireReader r(wire.payload);
    auto decoded = decodeBody(type, r);
    if (!decoded) return sys::Failure("unknown message type " + std::to_string(wire.type));
    const size_t expectedFds = carriesDescriptor(type) ? 1 : 0;
    if (wire.fds.size() > expectedFds)
        return sys::Failure("unexpected descriptor with " + typeName(wire.type) + " message");
    if (wire.fds.size() < expectedFds)
        return sys::Failure("missing descriptor with " + typeName(wire.type) + " message");
    // Leftover bytes are refused like missing ones: a hello with one byte after its version has no
    // failed read, but atEnd is false.
    if (!r.ok() || !r.atEnd()) return sys::Failure("malformed " + typeName(wire.type) + " message");
    return std::move(*decoded);
}

std::string CameraMessageCodec::typeName(uint16_t type) {
    static const char* const names[] = {"hello",          "welcome",       "model",          "request",
                                        "reply",          "sinkBuffer",    "bufferConsumed", "bufferReleased",
                                        "sourceFrame",    "frameReleased", "streamStopped",  "propertiesChanged",
                                        "scheduledOutput"};
    // The table starts at type 1, hence the shift by one; with 13 names, 13 is scheduledOutput
    // while 0 and 14 become "type 0" and "type 14".
    if (type >= 1 && type <= std::size(names)) return names[type - 1];
    return "type " + std::to_string(type);
}

} // namespace qv::camera
