#include "platform/pipewire/PipeWireVideoSource.h"

#include "platform/log/Logger.h"
#include "platform/media/FourCC.h"
#include "platform/media/YCbCrMatrixConversion.h"

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <cstring>

namespace qv::pipewire {

namespace {

const log::Logger& logger() {
    static const log::Logger l("com.lantrel.QuorviMac.Extension", "pipewire");
    return l;
}

// One EnumFormat per offered format, each fully fixed: NV12, size, rate, and the colour of
// what is sent.
const spa_pod* buildFormat(spa_pod_builder& b, uint32_t id, const VideoSourceFormat& f, VideoSourceMatrix matrix) {
    spa_video_info_raw info{};
    info.format = SPA_VIDEO_FORMAT_NV12;
    info.size = spa_rectangle{uint32_t(f.width), uint32_t(f.height)};
    info.framerate = spa_fraction{uint32_t(f.rate), 1};
    info.color_range = SPA_VIDEO_COLOR_RANGE_16_235;
    info.color_matrix =
        matrix == VideoSourceMatrix::bt601 ? SPA_VIDEO_COLOR_MATRIX_BT601 : SPA_VIDEO_COLOR_MATRIX_BT709;
    info.transfer_function = SPA_VIDEO_TRANSFER_BT709;
    info.color_primaries = SPA_VIDEO_COLOR_PRIMARIES_BT709;
    return spa_format_video_raw_build(&b, id, &info);
}

constexpr int kBuffers = 4;

uint32_t frameBytes(const VideoSourceFormat& f) { return uint32_t(f.width) * uint32_t(f.height) * 3 / 2; }

} // namespace

// The stream's C callbacks, forwarded to the object (PipeWire thread).
struct PipeWireVideoSourceEvents {
    static void stateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
        static_cast<PipeWireVideoSource*>(data)->stateChanged(state == PW_STREAM_STATE_STREAMING,
                                                              state == PW_STREAM_STATE_ERROR ? error : nullptr);
    }
    static void paramChanged(void* data, uint32_t id, const spa_pod* param) {
        if (id == SPA_PARAM_Format) static_cast<PipeWireVideoSource*>(data)->formatChanged(param);
    }
    static void process(void* data) { static_cast<PipeWireVideoSource*>(data)->process(); }
    static void trigger(void* data, uint64_t) { static_cast<PipeWireVideoSource*>(data)->trigger(); }
    // The trigger event is made and destroyed on the data thread, whose loop is not to be
    // changed from another thread.
    static int addTrigger(spa_loop*, bool, uint32_t, const void*, size_t, void* data) {
        auto* self = static_cast<PipeWireVideoSource*>(data);
        std::lock_guard lock(self->slotLock);
        self->trigger_ = pw_loop_add_event(self->dataLoop_, &PipeWireVideoSourceEvents::trigger, self);
        self->triggerProcessUsed_ = false;
        return 0;
    }
    static int removeTrigger(spa_loop*, bool, uint32_t, const void*, size_t, void* data) {
        auto* self = static_cast<PipeWireVideoSource*>(data);
        std::lock_guard lock(self->slotLock);
        if (self->trigger_) pw_loop_destroy_source(self->dataLoop_, self->trigger_);
        self->trigger_ = nullptr;
        return 0;
    }

    static const pw_stream_events& events() {
        static const pw_stream_events e = [] {
            pw_stream_events v{};
            v.version = PW_VERSION_STREAM_EVENTS;
            v.state_changed = &PipeWireVideoSourceEvents::stateChanged;
            v.param_changed = &PipeWireVideoSourceEvents::paramChanged;
            v.process = &PipeWireVideoSourceEvents::process;
            return v;
        }();
        return e;
    }
};

PipeWireVideoSource::PipeWireVideoSource(VideoSourceDescription description, StreamingHandler onStreaming)
    : description_(std::move(description)), onStreaming_(std::move(onStreaming)) {
    scaler_.setScalingMode(media::PixelTransfer::ScalingMode::letterbox);
    scaler_.setRealTime(true);
}

PipeWireVideoSource::~PipeWireVideoSource() = default; // the connection detaches it first

bool PipeWireVideoSource::attach(pw_core* core) {
    if (stream_) return true;
    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                             PW_KEY_MEDIA_ROLE, "Camera", PW_KEY_MEDIA_CLASS, "Video/Source",
                                             PW_KEY_NODE_NAME, description_.nodeName.c_str(),
                                             PW_KEY_NODE_DESCRIPTION, description_.description.c_str(),
                                             PW_KEY_NODE_NICK, description_.description.c_str(), nullptr);
    stream_ = pw_stream_new(core, description_.nodeName.c_str(), props);
    if (!stream_) {
        logger().error("PipeWire: cannot create the node " + description_.nodeName + ": " + std::strerror(errno));
        return false;
    }
    dataLoop_ = pw_data_loop_get_loop(pw_context_get_data_loop(pw_core_get_context(core)));
    listener_ = std::make_unique<spa_hook>();
    std::memset(listener_.get(), 0, sizeof(spa_hook));
    pw_stream_add_listener(stream_, listener_.get(), &PipeWireVideoSourceEvents::events(), this);

    std::vector<uint8_t> storage(1024 + 256 * description_.formats.size());
    spa_pod_builder b = SPA_POD_BUILDER_INIT(storage.data(), uint32_t(storage.size()));
    std::vector<const spa_pod*> params;
    for (const auto& f : description_.formats)
        params.push_back(buildFormat(b, SPA_PARAM_EnumFormat, f, description_.matrix));
    // The picture is copied on the data thread (and, while another node drives, in the
    // graph's round: RT_PROCESS), not handed back to this thread and then to the data thread.
    const int flags = PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS;
    if (int res = pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY, pw_stream_flags(flags), params.data(),
                                    uint32_t(params.size()));
        res < 0) {
        logger().error("PipeWire: cannot connect the node " + description_.nodeName + ": " + std::strerror(-res));
        detach();
        return false;
    }
    pw_loop_invoke(dataLoop_, &PipeWireVideoSourceEvents::addTrigger, 0, nullptr, 0, true, this);
    return true;
}

void PipeWireVideoSource::detach() {
    if (dataLoop_) pw_loop_invoke(dataLoop_, &PipeWireVideoSourceEvents::removeTrigger, 0, nullptr, 0, true, this);
    {
        std::lock_guard lock(slotLock);
        wantFrames_ = false;
        pending_.reset();
        frameFormat_.reset();
    }
    if (stream_) {
        spa_hook_remove(listener_.get());
        pw_stream_destroy(stream_); // no process callback runs after this
        stream_ = nullptr;
    }
    negotiated_.reset();
    scaled_.reset();
    setStreaming(false);
}

std::optional<uint32_t> PipeWireVideoSource::nodeId() const {
    if (!stream_) return std::nullopt;
    const uint32_t id = pw_stream_get_node_id(stream_);
    if (id == SPA_ID_INVALID) return std::nullopt;
    return id;
}

std::string PipeWireVideoSource::refusalText() const {
    std::string text = description_.description + " offers NV12 only, at";
    for (size_t i = 0; i < description_.formats.size(); ++i) {
        const auto& f = description_.formats[i];
        text += (i ? ", " : " ") + std::to_string(f.width) + "x" + std::to_string(f.height) + "@" +
                std::to_string(f.rate);
    }
    return text;
}

std::vector<uint8_t> PipeWireVideoSource::busyFormat() const {
    if (!streaming_ || !negotiated_) return {};
    // Format, size and rate only: a reader that names no colours, or others, still fits.
    std::vector<uint8_t> storage(256);
    spa_pod_builder b = SPA_POD_BUILDER_INIT(storage.data(), uint32_t(storage.size()));
    const spa_rectangle size{uint32_t(negotiated_->width), uint32_t(negotiated_->height)};
    const spa_fraction rate{uint32_t(negotiated_->rate), 1};
    const auto* pod = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_Id(SPA_VIDEO_FORMAT_NV12), SPA_FORMAT_VIDEO_size,
        SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate)));
    if (!pod) return {};
    storage.resize(SPA_POD_SIZE(pod));
    return storage;
}

std::string PipeWireVideoSource::busyRefusalText() const {
    if (!streaming_ || !negotiated_) return {};
    const auto& f = *negotiated_;
    return description_.description + " streams NV12 at " + std::to_string(f.width) + "x" + std::to_string(f.height) +
           "@" + std::to_string(f.rate) + " to another reader now, and one format at a time: ask for that one, or " +
           "read it when the other reader stops (" + refusalText() + ")";
}

void PipeWireVideoSource::pushFrame(std::shared_ptr<media::PixelBuffer> picture, uint64_t hostNanos) {
    if (!picture) return;
    std::lock_guard lock(slotLock);
    if (!trigger_ || !wantFrames_) return;
    if (pending_) framesDropped_.fetch_add(1);
    pending_ = std::move(picture);
    pendingNanos_ = hostNanos;
    pw_loop_signal_event(dataLoop_, trigger_);
}

void PipeWireVideoSource::stateChanged(bool streaming, const char* error) {
    if (error) logger().error("PipeWire: node " + description_.nodeName + " failed: " + error);
    setStreaming(streaming && negotiated_.has_value());
}

void PipeWireVideoSource::setStreaming(bool streaming) {
    if (streaming == streaming_) return;
    streaming_ = streaming;
    uint64_t sentAtStart = 0;
    {
        std::lock_guard lock(slotLock);
        wantFrames_ = streaming;
        if (!streaming) pending_.reset();
        if (streaming) {
            sentAtStart_ = framesSent_.load();
            streamingSince_ = std::chrono::steady_clock::now();
        }
        sentAtStart = sentAtStart_;
    }
    if (streaming) {
        droppedAtStart_ = framesDropped_.load();
        logger().info("PipeWire: a reader streams " + description_.nodeName + " at " +
                      std::to_string(negotiated_->width) + "x" + std::to_string(negotiated_->height) + " @ " +
                      std::to_string(negotiated_->rate) + " fps");
    } else {
        // What that reader was given, and what it missed (no free buffer, or a newer picture came first).
        logger().info("PipeWire: no reader streams " + description_.nodeName + " any more (" +
                      std::to_string(framesSent_.load() - sentAtStart) + " pictures sent, " +
                      std::to_string(framesDropped_.load() - droppedAtStart_) + " lost)");
    }
    if (onStreaming_) onStreaming_(streaming ? negotiated_ : std::nullopt);
}

void PipeWireVideoSource::formatChanged(const spa_pod* param) {
    negotiated_.reset();
    {
        std::lock_guard lock(slotLock);
        frameFormat_.reset();
    }
    if (!param) return;
    uint32_t mediaType = 0, mediaSubtype = 0;
    spa_video_info_raw info{};
    if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video ||
        mediaSubtype != SPA_MEDIA_SUBTYPE_raw || spa_format_video_raw_parse(param, &info) < 0 ||
        info.format != SPA_VIDEO_FORMAT_NV12) {
        logger().error("PipeWire: node " + description_.nodeName + " refused a format it does not offer");
        return;
    }
    VideoSourceFormat chosen{int(info.size.width), int(info.size.height),
                             info.framerate.denom ? int(info.framerate.num / info.framerate.denom) : 0};
    bool offered = false;
    for (const auto& f : description_.formats)
        offered = offered || f == chosen;
    if (!offered) {
        logger().error("PipeWire: node " + description_.nodeName + " refused " + std::to_string(chosen.width) + "x" +
                       std::to_string(chosen.height) + " @ " + std::to_string(chosen.rate) +
                       " fps, a format it does not offer");
        pw_stream_set_error(stream_, -EINVAL, "format not offered");
        return;
    }
    negotiated_ = chosen;
    {
        std::lock_guard lock(slotLock);
        frameFormat_ = chosen;
    }

    // Four buffers: one being filled and, with the reader, up to three: a V4L2 program under
    // pw-v4l2 (ffmpeg) keeps the two newest pictures it dequeued while it works on them, and
    // pw-v4l2 one more; with three buffers such a reader got only two pictures in three (20
    // fps of 30). Every buffer more is another few megabytes the copy goes round, each of them
    // out of the cache by the time it comes back: at 1080p the copy into eight buffers cost
    // half as much again as into three.
    uint8_t storage[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
    const spa_pod* params[2];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(kBuffers, 2, kBuffers), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
        SPA_POD_Int(int(frameBytes(chosen))), SPA_PARAM_BUFFERS_stride, SPA_POD_Int(chosen.width),
        SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd)));
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
        SPA_PARAM_META_size, SPA_POD_Int(int(sizeof(spa_meta_header)))));
    pw_stream_update_params(stream_, params, 2);
}

// Data thread: a picture is waiting.
//
// While the node drives its graph, the picture is copied into a buffer here and queueing
// that buffer starts the round, in this turn (libpipewire runs a driver's round when a
// buffer is queued, unless the stream was once driven with pw_stream_trigger_process).
// pw_stream_trigger_process would do the same, but libpipewire before 1.2 then hands every
// round's end ("trigger done") to the PipeWire thread: one wake-up more per picture, for an
// event nobody here listens to. While another node drives, a round is asked for and the
// graph asks for the picture (the process callback) in it; once a stream has been driven so,
// queueing no longer starts its rounds, and pw_stream_trigger_process starts them from then on.
void PipeWireVideoSource::trigger() {
    {
        std::lock_guard lock(slotLock);
        if (!wantFrames_ || !pending_) return;
    }
    if (pw_stream_is_driving(stream_) && !triggerProcessUsed_) {
        process();
        return;
    }
    triggerProcessUsed_ = true;
    pw_stream_trigger_process(stream_);
}

// Data thread: from trigger(), or inside a round the graph runs.
void PipeWireVideoSource::process() {
    std::shared_ptr<media::PixelBuffer> picture;
    uint64_t nanos = 0, sentAtStart = 0;
    std::optional<VideoSourceFormat> format;
    std::chrono::steady_clock::time_point since;
    {
        std::lock_guard lock(slotLock);
        picture = std::move(pending_);
        nanos = pendingNanos_;
        format = frameFormat_;
        sentAtStart = sentAtStart_;
        since = streamingSince_;
    }
    if (!picture || !format) return;
    pw_buffer* buffer = pw_stream_dequeue_buffer(stream_);
    if (!buffer) { // every buffer is with the reader: it falls behind, this picture is lost
        framesDropped_.fetch_add(1);
        return;
    }
    spa_buffer* spa = buffer->buffer;
    spa_data& d = spa->datas[0];
    const auto& f = *format;
    const uint32_t stride = uint32_t(f.width);
    if (!d.data || !fill(static_cast<uint8_t*>(d.data), d.maxsize, stride, *picture, f)) {
        d.chunk->size = 0;
        framesDropped_.fetch_add(1);
    } else {
        d.chunk->offset = 0;
        d.chunk->stride = int32_t(stride);
        d.chunk->size = frameBytes(f);
        d.chunk->flags = SPA_CHUNK_FLAG_NONE;
        if (auto* header = static_cast<spa_meta_header*>(
                spa_buffer_find_meta_data(spa, SPA_META_Header, sizeof(spa_meta_header)))) {
            header->flags = 0;
            header->offset = 0;
            header->pts = int64_t(nanos);
            header->dts_offset = 0;
            header->seq = sequence_++;
        }
        if (framesSent_.fetch_add(1) == sentAtStart)
            logger().info("PipeWire: the first picture went to the reader of " + description_.nodeName + " " +
                          std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - since)
                                             .count()) +
                          " ms after it started streaming");
    }
    pw_stream_queue_buffer(stream_, buffer);
}

// The picture as NV12 at the negotiated size: copied row by row (re-encoded to BT.601 on a
// BT.601 node), or first scaled when a reader of the camera's other outputs chose another size.
bool PipeWireVideoSource::fill(uint8_t* out, uint32_t capacity, uint32_t stride, const media::PixelBuffer& picture,
                               const VideoSourceFormat& f) {
    if (capacity < stride * uint32_t(f.height) * 3 / 2) return false;
    const media::PixelBuffer* source = &picture;
    if (picture.pixelFormat() != media::FourCC::make("420v") || picture.width() != f.width ||
        picture.height() != f.height) {
        if (!scaled_ || scaled_->width() != f.width || scaled_->height() != f.height) {
            scaled_.reset();
            auto made = media::PixelBuffer::create(f.width, f.height, media::FourCC::make("420v"), false);
            if (made) scaled_ = *made;
            if (!scaled_) return false;
        }
        if (scaler_.transfer(picture, *scaled_) != 0) return false;
        source = scaled_.get();
    }
    if (description_.matrix == VideoSourceMatrix::bt601 &&
        picture.attachmentString(media::attachment::yCbCrMatrix) != media::attachment::itu_R_601_4) {
        uint8_t* chroma = out + size_t(stride) * f.height;
        media::YCbCrMatrixConversion::convertNV12(source->baseAddressOfPlane(0), source->bytesPerRowOfPlane(0),
                                                  source->baseAddressOfPlane(1), source->bytesPerRowOfPlane(1),
                                                  f.width, f.height, {out, stride, chroma, chroma + 1, stride, 2});
        return true;
    }
    for (size_t plane = 0; plane < 2; ++plane) {
        const uint8_t* in = source->baseAddressOfPlane(plane);
        const size_t inStride = source->bytesPerRowOfPlane(plane);
        const int rows = plane == 0 ? f.height : f.height / 2;
        uint8_t* dst = out + (plane == 0 ? 0 : size_t(stride) * f.height);
        if (inStride == stride) {
            std::memcpy(dst, in, size_t(stride) * rows);
        } else {
            for (int r = 0; r < rows; ++r)
                std::memcpy(dst + size_t(r) * stride, in + size_t(r) * inStride, size_t(f.width));
        }
    }
    return true;
}

} // namespace qv::pipewire
