/*
 * Opens a libx264 or libx265 encoder through libavcodec, feeds it rendered pictures and rebuilds
 * its packets as Annex B messages. Creation checks the options, opens the codec and takes the
 * parameter sets from its extradata, so they are ready before any picture is coded. After that,
 * each request for an access unit feeds pictures until a finished one lies in a queue, then pops
 * the oldest. The frame index travels through the encoder as the presentation timestamp, which
 * ties each packet to its picture. Parameter sets and access units pass through the same rewriting
 * step, which sets the start codes.
 */
#include "tools/quorvi-sim/TestPatternEncoder.h"

#include "app/video/AnnexB.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cstring>
#include <mutex>

namespace qv::sim {

namespace {

// The NAL units of Annex B bytes, each copied out.
std::vector<std::vector<uint8_t>> splitAnnexB(const uint8_t* data, size_t size) {
    // Copies let the units outlive the buffer they were cut from, so a packet can be released
    // while its units are still in use.
    std::vector<std::vector<uint8_t>> units;
    for (const auto unit : video::AnnexB::split({data, size}))
        units.emplace_back(unit.begin(), unit.end());
    return units;
}

int nalType(const std::vector<uint8_t>& unit, bool hevc) {
    // -1 lies outside every type range tested by the callers, so an empty unit is neither kept as
    // a parameter set nor dropped as one.
    if (unit.empty()) return -1;
    // HEVC keeps the type in bits 1 to 6 of the first byte, H.264 in the low five bits: 0x46 gives
    // 35 (delimiter) in HEVC, 0x67 gives 7 (SPS) in H.264.
    return hevc ? (unit[0] >> 1) & 0x3F : unit[0] & 0x1F;
}

std::string averrorText(int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, buf, sizeof buf);
    return buf;
}

// The libav log level is shared by the whole process, so it is touched once and only ever lowered;
// a quieter level set elsewhere stays.
void quietLibav() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (av_log_get_level() > AV_LOG_ERROR) av_log_set_level(AV_LOG_ERROR);
    });
}

} // namespace

// libx265 keeps allocations of every encoder it opened until the process ends. In sanitizer
// builds, tell LeakSanitizer that those are not leaks of ours.
extern "C" __attribute__((used)) const char* __lsan_default_suppressions() {
    // The sanitizer runtime looks this function up by its exact name, hence the C linkage; the
    // used attribute keeps it although nothing here calls it.
    return "leak:libx265.so\n";
}

// Owns the libav objects. The free functions accept null, so the destructor also works when
// creation returns early with only some of them allocated.
struct TestPatternEncoder::State {
    AVCodecContext* context = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    ~State() {
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&context);
    }
};

TestPatternEncoder::TestPatternEncoder(const Options& options) : options_(options), state_(new State) {}

// Defined here because deleting State needs its full definition, which the header does not have.
TestPatternEncoder::~TestPatternEncoder() = default;

sys::Result<std::unique_ptr<TestPatternEncoder>> TestPatternEncoder::create(const Options& o) {
    // In 4:2:0 one chroma sample covers two by two luma samples, so even sizes leave no partly
    // covered chroma at the edges.
    if (o.width < 16 || o.height < 16 || o.width > 8192 || o.height > 8192 || o.width % 2 || o.height % 2)
        return sys::Failure("picture size must be even and between 16 and 8192");
    if (o.framesPerSecond < 1 || o.framesPerSecond > 240) return sys::Failure("frame rate must be 1..240");
    if (o.slices < 1 || o.slices > 16) return sys::Failure("slices must be 1..16");
    if (o.qp < 0 || o.qp > 51) return sys::Failure("qp must be 0..51");
    if (o.bitrateKbps < 0 || o.bitrateKbps > 400000) return sys::Failure("bit rate must be 0..400000 kbit/s");
    if (o.keyframeInterval < 0) return sys::Failure("key-frame interval must not be negative");
    quietLibav();

    const bool hevc = o.codec == Codec::hevc;
    const AVCodec* codec = avcodec_find_encoder_by_name(hevc ? "libx265" : "libx264");
    if (!codec)
        return sys::Failure(
            std::string(hevc ? "libx265 encoder not available" : "libx264 encoder not available"));

    // The constructor is private, so make_unique cannot reach it. From here on, any early return
    // frees everything through State.
    std::unique_ptr<TestPatternEncoder> enc(new TestPatternEncoder(o));
    State& c = *enc->state_;
    c.context = avcodec_alloc_context3(codec);
    c.frame = av_frame_alloc();
    c.packet = av_packet_alloc();
    if (!c.context || !c.frame || !c.packet) return sys::Failure("out of memory");

    AVCodecContext* ctx = c.context;
    // An interval of 0 becomes 100000 frames, about 55 minutes at 30 per second, since the
    // encoders need some finite number.
    const int keyint = o.keyframeInterval > 0 ? o.keyframeInterval : 100000;
    ctx->width = o.width;
    ctx->height = o.height;
    // One tick is one frame, so a timestamp equals the frame index; feedNextPicture depends on
    // this when it reads the index back from a packet.
    ctx->time_base = AVRational{1, o.framesPerSecond};
    ctx->framerate = AVRational{o.framesPerSecond, 1};
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->gop_size = keyint;
    ctx->keyint_min = keyint;
    ctx->max_b_frames = 0;
    ctx->thread_count = std::max(1, o.threads);
    // Makes the encoder put its parameter sets into extradata when it opens, where they are read
    // below, instead of in front of key frames.
    ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    ctx->color_range = AVCOL_RANGE_MPEG;
    ctx->colorspace = AVCOL_SPC_BT709;
    ctx->color_primaries = AVCOL_PRI_BT709;
    ctx->color_trc = AVCOL_TRC_BT709;

    const std::string k = std::to_string(keyint);
    // A phone's encoder keeps to its bit rate over about a second of pictures.
    const std::string b = std::to_string(o.bitrateKbps);
    // The buffer holds one second at the target rate: 4000 kbit/s gives a maximum rate of 4000 and
    // a buffer of 4000 kbit. Without a bit rate the quantiser is constant.
    const std::string rate = o.bitrateKbps > 0 ? "bitrate=" + b + ":vbv-maxrate=" + b + ":vbv-bufsize=" + b
                                               : "qp=" + std::to_string(o.qp);
    std::string params;
    if (hevc) {
        av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
        av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
        // These entries are applied after preset and tune and so override them. Scene-cut
        // detection is off, which keeps key frames at the fixed interval or on request; no
        // B-frames and no look-ahead keep packets in input order.
        params = "log-level=error:keyint=" + k + ":min-keyint=" + k +
                 ":scenecut=0:bframes=0:rc-lookahead=0:frame-threads=1:open-gop=0:repeat-headers=0"
                 ":aud=0:info=0:hash=0:" + rate + ":wpp=" + (o.wavefront ? "1" : "0") +
                 ":slices=" + std::to_string(o.slices) +
                 ":pools=" + std::to_string(std::max(1, o.threads));
        av_opt_set(ctx->priv_data, "x265-params", params.c_str(), 0);
    } else {
        av_opt_set(ctx->priv_data, "preset", "superfast", 0);
        av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
        // The zerolatency tune turns on sliced threads, which would tie the slices to the thread
        // count; switching them off leaves the number to the slices option.
        params = "keyint=" + k + ":min-keyint=" + k +
                 ":scenecut=0:bframes=0:rc-lookahead=0:sliced-threads=0:repeat-headers=0:aud=0:trellis=0:" +
                 rate + ":slices=" + std::to_string(o.slices);
        av_opt_set(ctx->priv_data, "x264-params", params.c_str(), 0);
    }
    av_opt_set_int(ctx->priv_data, "forced-idr", 1, 0);

    int err = avcodec_open2(ctx, codec, nullptr);
    if (err < 0) return sys::Failure("cannot open " + std::string(codec->name) + ": " + averrorText(err));

    std::vector<std::vector<uint8_t>> sets;
    for (auto& unit : splitAnnexB(ctx->extradata, size_t(ctx->extradata_size))) {
        int t = nalType(unit, hevc);
        if (hevc ? (t >= 32 && t <= 34) : (t == 7 || t == 8)) sets.push_back(std::move(unit));
    }
    if (sets.size() < (hevc ? 3u : 2u)) return sys::Failure("encoder gave no parameter sets");
    // Passing false leaves out delimiter and SEI, so the message holds parameter sets alone; the
    // frame index is then unused.
    enc->parameterSets_ = enc->rewrite(sets, false, 0);

    c.frame->format = AV_PIX_FMT_YUV420P;
    c.frame->width = o.width;
    c.frame->height = o.height;
    // Format and size must be set before this call, which derives the planes from them. The 0 lets
    // libav choose the alignment, so rows may be longer than the picture is wide.
    err = av_frame_get_buffer(c.frame, 0);
    if (err < 0) return sys::Failure("cannot allocate a frame: " + averrorText(err));
    return enc;
}

// Applies from the next picture fed. Pictures already queued or held in the encoder keep the old
// crop, and sourcePicture renders even earlier frames with the new one.
void TestPatternEncoder::setFraming(double zoom, double cx, double cy) {
    framingZoom_ = zoom;
    framingX_ = cx;
    framingY_ = cy;
}

TestPatternPicture TestPatternEncoder::sourcePicture(int64_t frameIndex) const {
    auto picture = TestPatternPicture::render(options_.width, options_.height, frameIndex, options_.content);
    // (the whole pattern is left untouched, bit for bit)
    if (framingZoom_ > 1.0005 || framingX_ != 0.5 || framingY_ != 0.5)
        return picture.cropped(framingZoom_, framingX_, framingY_);
    return picture;
}

sys::Result<TestPatternEncoder::AccessUnit> TestPatternEncoder::encodeNext() {
    // The encoder may hold a picture back (libx265 with slices does for one frame): feed more
    // until the next access unit comes out.
    for (int fed = 0; ready_.empty(); ++fed) {
        // Bounds the loop: after 16 pictures without a packet the call fails instead of spinning
        // forever.
        if (fed == 16) return sys::Failure("encoder gives no output");
        if (auto fedOne = feedNextPicture(); !fedOne) return sys::Failure(fedOne.error());
    }
    AccessUnit au = std::move(ready_.front());
    ready_.pop_front();
    nextFrame_ = au.frameIndex + 1;
    return au;
}

sys::Result<void> TestPatternEncoder::feedNextPicture() {
    AVCodecContext* ctx = state_->context;
    AVFrame* frame = state_->frame;
    const int64_t index = nextInput_;

    // The encoder may still hold a reference to the previous picture's buffer; this gives the
    // frame a buffer of its own before it is overwritten.
    int err = av_frame_make_writable(frame);
    if (err < 0) return sys::Failure("frame not writable: " + averrorText(err));
    const TestPatternPicture picture = sourcePicture(index);
    // Copied row by row because the source planes are tightly packed while the frame's rows may
    // carry padding.
    for (int y = 0; y < picture.height(); ++y)
        std::memcpy(frame->data[0] + size_t(y) * frame->linesize[0],
                    picture.y().data() + size_t(y) * picture.width(), size_t(picture.width()));
    for (int y = 0; y < picture.chromaHeight(); ++y) {
        const size_t row = size_t(y) * picture.chromaWidth();
        std::memcpy(frame->data[1] + size_t(y) * frame->linesize[1], picture.u().data() + row,
                    size_t(picture.chromaWidth()));
        std::memcpy(frame->data[2] + size_t(y) * frame->linesize[2], picture.v().data() + row,
                    size_t(picture.chromaWidth()));
    }
    frame->pts = index;
    // The frame object is reused, so the type is set every time; otherwise a forced key frame
    // would carry over to the following pictures.
    frame->pict_type = (index == 0 || keyframeRequested_) ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    keyframeRequested_ = false;
    err = avcodec_send_frame(ctx, frame);
    if (err < 0) return sys::Failure("encoder refused frame: " + averrorText(err));
    ++nextInput_;

    const bool hevc = isHEVC();
    AVPacket* packet = state_->packet;
    // Takes out every finished packet, which may be none or several, until the encoder asks for
    // more input with EAGAIN. Any other code is a failure.
    while ((err = avcodec_receive_packet(ctx, packet)) == 0) {
        AccessUnit au;
        au.frameIndex = packet->pts;
        // Computed from the index rather than summed up, so rounding never accumulates: frame 7 at
        // 30 per second gives 233 ms, frame 30 exactly 1000.
        au.timestampMs = uint32_t(packet->pts * 1000 / options_.framesPerSecond);
        au.keyframe = (packet->flags & AV_PKT_FLAG_KEY) != 0;
        std::vector<std::vector<uint8_t>> units;
        for (auto& unit : splitAnnexB(packet->data, size_t(packet->size))) {
            int t = nalType(unit, hevc);
            // Parameter sets travel in their own message; delimiters are added by rewrite().
            if (hevc ? (t >= 32 && t <= 35) : (t == 7 || t == 8 || t == 9)) continue;
            units.push_back(std::move(unit));
        }
        av_packet_unref(packet);
        au.bytes = rewrite(units, true, au.frameIndex);
        ready_.push_back(std::move(au));
    }
    if (err != AVERROR(EAGAIN)) return sys::Failure("encoder failed: " + averrorText(err));
    return {};
}

std::vector<uint8_t> TestPatternEncoder::rewrite(const std::vector<std::vector<uint8_t>>& units,
                                                 bool accessUnit, int64_t frameIndex) const {
    const bool hevc = isHEVC();
    std::vector<std::vector<uint8_t>> out;
    if (accessUnit && options_.accessUnitDelimiters) {
        // H.264: primary_pic_type 7 (any); HEVC: pic_type 2 (any); then the stop bit.
        out.push_back(hevc ? std::vector<uint8_t>{0x46, 0x01, 0x50} : std::vector<uint8_t>{0x09, 0xF0});
    }
    if (accessUnit && options_.sei) {
        // user_data_unregistered: a fixed UUID (no zero bytes) and an ASCII text.
        const std::string text = "quorvi test pattern frame " + std::to_string(frameIndex);
        // The header bytes mean SEI type 6 in H.264 and prefix SEI type 39 in HEVC (0x4E shifted
        // right by one).
        std::vector<uint8_t> sei = hevc ? std::vector<uint8_t>{0x4E, 0x01} : std::vector<uint8_t>{0x06};
        sei.push_back(5);
        // One size byte is enough below 255: the text is 26 characters plus at most 19 digits, so
        // the payload stays within 61 bytes. Frame 12 gives 16 + 28 = 44.
        sei.push_back(uint8_t(16 + text.size()));
        // The values run from 0x51 to 0xBA without wrapping. With no zero byte in the unit, no
        // start code can appear inside it and no emulation prevention is needed.
        for (int i = 0; i < 16; ++i)
            sei.push_back(uint8_t(0x51 + i * 7));
        sei.insert(sei.end(), text.begin(), text.end());
        // The stop bit followed by seven zero bits, which closes the unit on a byte boundary.
        sei.push_back(0x80);
        out.push_back(std::move(sei));
    }
    out.insert(out.end(), units.begin(), units.end());

    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < out.size(); ++i) {
        // The position counts delimiter and SEI too: in mixed mode a delimiter, an SEI and one
        // slice get four, three and four bytes.
        bool four = options_.startCodes == StartCodes::fourByte ||
                    (options_.startCodes == StartCodes::mixed && i % 2 == 0);
        if (four) bytes.push_back(0);
        bytes.insert(bytes.end(), {0, 0, 1});
        bytes.insert(bytes.end(), out[i].begin(), out[i].end());
    }
    return bytes;
}

} // namespace qv::sim
