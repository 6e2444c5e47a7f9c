#include "platform/media/DecompressionSession.h"

#include "platform/io/ByteOrder.h"
#include "platform/media/BitReader.h"
#include "platform/media/NalUnitKind.h"
#include "platform/media/PixelBufferPool.h"
#include "platform/media/SurfacePool.h"
#include "platform/sys/Processors.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <span>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qv::media {

static_assert(BlockBuffer::kPadding >= AV_INPUT_BUFFER_PADDING_SIZE,
              "block buffers must carry libavcodec's padding");

namespace {

void quietLibav() {
    // Failures come back as statuses; libav's own messages would only repeat them on stderr.
    static std::once_flag once;
    std::call_once(once, [] {
        if (av_log_get_level() > AV_LOG_FATAL) av_log_set_level(AV_LOG_FATAL);
    });
}

// Full-range ("JPEG") variants stand for the plain format with a full-range flag.
AVPixelFormat plainFormat(AVPixelFormat f, bool* fullRange) {
    switch (f) {
    case AV_PIX_FMT_YUVJ420P:
        *fullRange = true;
        return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P:
        *fullRange = true;
        return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P:
        *fullRange = true;
        return AV_PIX_FMT_YUV444P;
    default:
        return f;
    }
}

int swsColorspace(AVColorSpace space) {
    switch (space) {
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M:
        return SWS_CS_ITU601;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL:
        return SWS_CS_BT2020;
    default:
        return SWS_CS_ITU709;
    }
}

void attachColour(PixelBuffer& buffer, const AVFrame& frame) {
    switch (frame.color_primaries) {
    case AVCOL_PRI_BT709:
        buffer.setAttachment(attachment::colorPrimaries, std::string(attachment::itu_R_709_2));
        break;
    case AVCOL_PRI_SMPTE170M:
        buffer.setAttachment(attachment::colorPrimaries, std::string(attachment::smpte_C));
        break;
    case AVCOL_PRI_BT470BG:
        buffer.setAttachment(attachment::colorPrimaries, std::string(attachment::ebu_3213));
        break;
    case AVCOL_PRI_BT2020:
        buffer.setAttachment(attachment::colorPrimaries, std::string(attachment::itu_R_2020));
        break;
    default:
        break;
    }
    switch (frame.color_trc) {
    case AVCOL_TRC_BT709:
    case AVCOL_TRC_SMPTE170M:
        buffer.setAttachment(attachment::transferFunction, std::string(attachment::itu_R_709_2));
        break;
    case AVCOL_TRC_BT2020_10:
    case AVCOL_TRC_BT2020_12:
        buffer.setAttachment(attachment::transferFunction, std::string(attachment::itu_R_2020));
        break;
    case AVCOL_TRC_SMPTE2084:
        buffer.setAttachment(attachment::transferFunction, std::string(attachment::smpte_ST_2084_PQ));
        break;
    case AVCOL_TRC_ARIB_STD_B67:
        buffer.setAttachment(attachment::transferFunction, std::string(attachment::itu_R_2100_HLG));
        break;
    default:
        break;
    }
    switch (frame.colorspace) {
    case AVCOL_SPC_BT709:
        buffer.setAttachment(attachment::yCbCrMatrix, std::string(attachment::itu_R_709_2));
        break;
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M:
        buffer.setAttachment(attachment::yCbCrMatrix, std::string(attachment::itu_R_601_4));
        break;
    case AVCOL_SPC_BT2020_NCL:
        buffer.setAttachment(attachment::yCbCrMatrix, std::string(attachment::itu_R_2020));
        break;
    default:
        break;
    }
}

void releaseBlock(void* opaque, uint8_t*) {
    delete static_cast<std::shared_ptr<BlockBuffer>*>(opaque);
}

// What a decoded picture's buffer holds on to: its surface, and how many chroma rows from the
// top are already interleaved into the surface's CbCr plane (only ever touched on the
// decoding thread).
struct SurfaceUse {
    std::shared_ptr<SealedMemory> surface;
    int interleavedRows = 0;
};

void releaseSurface(void* opaque, uint8_t*) {
    delete static_cast<SurfaceUse*>(opaque);
}

constexpr size_t alignUp(size_t v, size_t a) {
    return (v + a - 1) / a * a;
}

// out[2i] = u[i], out[2i+1] = v[i]. Into a 16-byte aligned row through streaming stores: the
// CbCr plane of a recycled surface has left this core's cache (a consumer read it since), and
// ordinary stores would first fetch every line of it, from another core's cache or from
// memory, only to overwrite it whole. Call finishInterleave() before the picture is handed out.
void interleave(uint8_t* out, const uint8_t* u, const uint8_t* v, int count) {
    int i = 0;
#if defined(__SSE2__)
    if (reinterpret_cast<uintptr_t>(out) % 16 == 0) { // always so in the surfaces' layout
        for (; i + 16 <= count; i += 16) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + i));
            _mm_stream_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_unpacklo_epi8(a, b));
            _mm_stream_si128(reinterpret_cast<__m128i*>(out + 2 * i + 16), _mm_unpackhi_epi8(a, b));
        }
    }
#endif
    for (; i < count; ++i) {
        out[2 * i] = u[i];
        out[2 * i + 1] = v[i];
    }
}

// Orders the streaming stores of interleave() before the stores that publish the picture.
void finishInterleave() {
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

} // namespace

struct DecompressionSession::Codec {
    const AVCodec* decoder = nullptr;
    AVCodecContext* context = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    std::shared_ptr<PixelBufferPool> pool;

    // Direct output ('420v' in shared memory): the decoder writes 8-bit 4:2:0 pictures
    // straight into a surface laid out as [Y][CbCr][U][V]; only U and V are interleaved into
    // the CbCr plane (band by band as the H.264 decoder finishes them, the rest on output),
    // and the picture is handed out over the same surface.
    // The decoder keeps reading Y, U and V of pictures it uses as references, so consumers
    // must not write into decoded buffers.
    bool direct = false;
    std::shared_ptr<SurfacePool> surfaces;
    struct Layout {
        int width = 0, height = 0; // aligned coded size the layout was made for
        size_t yStride = 0, chromaStride = 0, cbcrStride = 0;
        size_t cbcrOffset = 0, uOffset = 0, vOffset = 0, size = 0;
    } layout;

    static bool directFormat(int format) {
        return format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P;
    }

    // Frame threads ask for buffers from their own threads; this guards surfaces and layout.
    mutable std::mutex surfaceLock;

    static int getBuffer(AVCodecContext* ctx, AVFrame* frame, int flags) {
        auto* c = static_cast<Codec*>(ctx->opaque);
        if (!c->direct || !directFormat(frame->format)) return avcodec_default_get_buffer2(ctx, frame, flags);
        std::lock_guard lock(c->surfaceLock);
        int w = frame->width, h = frame->height;
        int linesizeAlign[AV_NUM_DATA_POINTERS] = {};
        avcodec_align_dimensions2(ctx, &w, &h, linesizeAlign);
        if (!c->surfaces || w != c->layout.width || h != c->layout.height) {
            Layout l;
            l.width = w;
            l.height = h;
            const size_t rowsC = size_t(h + 1) / 2;
            l.yStride = alignUp(size_t(w), 64);
            l.chromaStride = alignUp(size_t(w + 1) / 2, 64);
            l.cbcrStride = alignUp(size_t(w + 1) / 2 * 2, 64);
            // Each plane with room for decoders' and vector code's over-reads behind it.
            l.cbcrOffset = alignUp(l.yStride * size_t(h) + 128, 64);
            l.uOffset = alignUp(l.cbcrOffset + l.cbcrStride * rowsC + 128, 64);
            l.vOffset = alignUp(l.uOffset + l.chromaStride * rowsC + 128, 64);
            l.size = alignUp(l.vOffset + l.chromaStride * rowsC + 128, 4096);
            c->layout = l;
            c->surfaces = SurfacePool::create(l.size);
        }
        for (int i = 0; i < 3; ++i)
            if (linesizeAlign[i] > 64) return avcodec_default_get_buffer2(ctx, frame, flags);
        std::shared_ptr<SealedMemory> surface = c->surfaces->take();
        if (!surface) return AVERROR(ENOMEM);
        const Layout& l = c->layout;
        auto* keep = new SurfaceUse{surface};
        frame->buf[0] = av_buffer_create(surface->data(), int(surface->size()), releaseSurface, keep, 0);
        if (!frame->buf[0]) {
            delete keep;
            return AVERROR(ENOMEM);
        }
        frame->data[0] = surface->data();
        frame->data[1] = surface->data() + l.uOffset;
        frame->data[2] = surface->data() + l.vOffset;
        frame->linesize[0] = int(l.yStride);
        frame->linesize[1] = int(l.chromaStride);
        frame->linesize[2] = int(l.chromaStride);
        frame->extended_data = frame->data;
        return 0;
    }

    // The surface a picture of ours was decoded into, if its planes still sit where
    // getBuffer() put them (no cropping moved them).
    SurfaceUse* surfaceOf(const AVFrame& f) const {
        if (!f.buf[0]) return nullptr;
        std::lock_guard lock(surfaceLock);
        auto* use = static_cast<SurfaceUse*>(av_buffer_get_opaque(f.buf[0]));
        if (!use || !use->surface || f.buf[0]->data != use->surface->data()) return nullptr;
        if (use->surface->size() != layout.size) return nullptr;
        return use;
    }

    static bool inPlace(const AVFrame& f, const SurfaceUse& use, const Layout& l) {
        const uint8_t* base = use.surface->data();
        return f.data[0] == base && f.data[1] == base + l.uOffset && f.data[2] == base + l.vOffset;
    }

    // Interleaves chroma rows [from, to) of a picture in its surface.
    void interleaveRows(const AVFrame& f, uint8_t* base, int from, int to, int cw) const {
        for (int y = from; y < to; ++y)
            interleave(base + layout.cbcrOffset + size_t(y) * layout.cbcrStride,
                       f.data[1] + size_t(y) * f.linesize[1], f.data[2] + size_t(y) * f.linesize[2], cw);
    }

    // Bands of a picture the H.264 decoder has finished (deblocked rows that no later part of
    // the picture changes), top to bottom: their chroma is interleaved while the decoder has
    // just written it and it is still in this core's cache, instead of read back from memory
    // once the whole picture is done. Rows interleaved in order from the top are counted on
    // the surface, so that output only does the rest. A picture of two fields, or one moved
    // by cropping, is interleaved whole on output instead.
    static void drawBand(AVCodecContext* ctx, const AVFrame* src, int* /*offsets*/, int y, int type, int height) {
        auto* c = static_cast<Codec*>(ctx->opaque);
        if (!src || y < 0 || height <= 0) return;
        SurfaceUse* use = c->surfaceOf(*src);
        if (!use || !directFormat(src->format)) return;
        if (type != 3 /* a frame, not a field */ || !inPlace(*src, *use, c->layout)) {
            use->interleavedRows = INT_MIN; // never trusted for this picture
            return;
        }
        const int from = y / 2;
        const int to = std::min((y + height + 1) / 2, (src->height + 1) / 2);
        if (from > use->interleavedRows || to <= use->interleavedRows) return; // a gap, or done
        c->interleaveRows(*src, use->surface->data(), use->interleavedRows, to, (src->width + 1) / 2);
        use->interleavedRows = to;
    }

    // A decoded picture of our own surface as a '420v' buffer, or null if it cannot be
    // handed out directly (another format, size or range; then it is converted instead).
    std::shared_ptr<PixelBuffer> wrapDirect(const AVFrame& f, int width, int height) {
        if (!direct || !directFormat(f.format) || f.format == AV_PIX_FMT_YUVJ420P) return nullptr;
        if (f.color_range == AVCOL_RANGE_JPEG || f.width != width || f.height != height) return nullptr;
        SurfaceUse* use = surfaceOf(f);
        if (!use) return nullptr;
        const std::shared_ptr<SealedMemory>& surface = use->surface;
        uint8_t* base = surface->data();
        const size_t cbcrOffset = layout.cbcrOffset;
        const size_t cbcrStride = layout.cbcrStride;
        const int cw = (width + 1) / 2;
        const int ch = (height + 1) / 2;
        const int done = inPlace(f, *use, layout) ? std::clamp(use->interleavedRows, 0, ch) : 0;
        interleaveRows(f, base, done, ch, cw);
        use->interleavedRows = INT_MIN; // the surface goes out; bands of it are over
        finishInterleave();
        std::vector<PixelBuffer::Plane> planes(2);
        planes[0].offset = size_t(f.data[0] - base);
        planes[0].bytesPerRow = size_t(f.linesize[0]);
        planes[0].width = width;
        planes[0].height = height;
        planes[1].offset = cbcrOffset;
        planes[1].bytesPerRow = cbcrStride;
        planes[1].width = cw;
        planes[1].height = ch;
        auto made =
            PixelBuffer::createWithSharedSurface(surface, width, height, kPixelFormat420v, std::move(planes));
        return made ? std::move(made).value() : nullptr;
    }

    // Conversion of decoded pictures into the output format, rebuilt when the input changes.
    SwsContext* sws = nullptr;
    struct Key {
        int format = -1, width = 0, height = 0, colorspace = 0;
        bool fullRange = false;
        friend bool operator==(const Key&, const Key&) = default;
    } swsKey;

    // Threads: one decoder thread costs the least CPU per picture (no hand-offs between
    // threads, no pictures in flight); more come in only once one cannot keep up with the
    // stream's pace, and go again once the stream's pace leaves plenty of room. Any change
    // waits for the next random-access picture, where a new decoder can start.
    DecoderThreading threading{DecoderThreading::Options{}};
    // The handler of the last sample, for pictures frame threads hand out afterwards.
    OutputHandler lastHandler;

    // (Re)opens the decoder over the stored parameter sets; an AVERROR on failure.
    int open(const std::vector<uint8_t>& record) {
        avcodec_free_context(&context);
        context = avcodec_alloc_context3(decoder);
        if (!context) return AVERROR(ENOMEM);
        context->extradata = static_cast<uint8_t*>(av_mallocz(record.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!context->extradata) return AVERROR(ENOMEM);
        std::copy(record.begin(), record.end(), context->extradata);
        context->extradata_size = int(record.size());
        // One thread or slice threads: whole pictures per call, no output delay beyond what
        // the stream's reordering needs. Frame threads: a picture in flight per thread.
        const DecoderThreading::Mode mode = threading.mode();
        context->opaque = this;
        context->get_buffer2 = getBuffer;
        // Bands come from the decoding thread only while the decoder has it to itself.
        context->draw_horiz_band = direct && mode == DecoderThreading::Mode::single ? drawBand : nullptr;
        context->thread_type = mode == DecoderThreading::Mode::frames ? FF_THREAD_FRAME : FF_THREAD_SLICE;
        context->thread_count = threading.threads();
        if (mode != DecoderThreading::Mode::frames) context->flags |= AV_CODEC_FLAG_LOW_DELAY;
        return avcodec_open2(context, decoder, nullptr);
    }

    ~Codec() {
        sws_freeContext(sws);
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&context);
    }
};

namespace {

// CPU time the calling thread has spent, in seconds.
double threadCpuSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Whether a sample (4-byte length-prefixed NAL units) holds a random-access picture: an IDR
// slice (H.264) or an IRAP slice (HEVC), where a new decoder can begin.
bool isRandomAccess(std::span<const uint8_t> sample, bool hevc) {
    size_t at = 0;
    while (at + 5 <= sample.size()) {
        const size_t length = io::ByteOrder::loadBigEndian<uint32_t>(sample.data() + at);
        const NalUnitKind kind = nalUnitKind(sample[at + 4], hevc);
        if (kind != NalUnitKind::other) return kind == NalUnitKind::randomAccess;
        if (length > sample.size() - at - 4) return false;
        at += 4 + length;
    }
    return false;
}

// Whether an HEVC picture parameter set turns on wavefront rows
// (entropy_coding_sync_enabled_flag), which slice threads decode in parallel.
bool hevcWavefrontRows(std::span<const uint8_t> pps) {
    if (pps.size() < 3 || ((pps[0] >> 1) & 0x3F) != 34) return false;
    const std::vector<uint8_t> rbsp = BitReader::unescape(pps, 2);
    BitReader r(rbsp);
    r.ue();      // pps_pic_parameter_set_id
    r.ue();      // pps_seq_parameter_set_id
    r.skip(2);   // dependent_slice_segments_enabled_flag, output_flag_present_flag
    r.bits(3);   // num_extra_slice_header_bits
    r.skip(2);   // sign_data_hiding_enabled_flag, cabac_init_present_flag
    r.ue();      // num_ref_idx_l0_default_active_minus1
    r.ue();      // num_ref_idx_l1_default_active_minus1
    r.se();      // init_qp_minus26
    r.skip(2);   // constrained_intra_pred_flag, transform_skip_enabled_flag
    if (r.flag()) r.ue(); // cu_qp_delta_enabled_flag, diff_cu_qp_delta_depth
    r.se();      // pps_cb_qp_offset
    r.se();      // pps_cr_qp_offset
    r.skip(4);   // slice chroma QP offsets, weighted prediction, bi-prediction, transquant bypass
    r.skip(1);   // tiles_enabled_flag
    const bool wavefront = r.flag();
    return !r.failed() && wavefront;
}

// Slices of one picture in a sample (4-byte length-prefixed NAL units).
int sliceCount(std::span<const uint8_t> sample, bool hevc) {
    int slices = 0;
    size_t at = 0;
    while (at + 5 <= sample.size()) {
        const size_t length = io::ByteOrder::loadBigEndian<uint32_t>(sample.data() + at);
        if (length > sample.size() - at - 4) break;
        if (nalUnitKind(sample[at + 4], hevc) != NalUnitKind::other) ++slices;
        at += 4 + length;
    }
    return slices;
}

} // namespace

DecompressionSession::DecompressionSession() = default;

DecompressionSession::~DecompressionSession() = default;

Result<std::unique_ptr<DecompressionSession>>
DecompressionSession::create(FormatDescription::Ptr format, const Attributes& attributes) {
    quietLibav();
    if (!format) return sys::Failure(status::parameterError);
    AVCodecID id = AV_CODEC_ID_NONE;
    if (format->codecType() == kCodecTypeH264) id = AV_CODEC_ID_H264;
    if (format->codecType() == kCodecTypeHEVC) id = AV_CODEC_ID_HEVC;
    const AVCodec* decoder = id == AV_CODEC_ID_NONE ? nullptr : avcodec_find_decoder(id);
    if (!decoder) return sys::Failure(status::couldNotFindVideoDecoder);

    std::unique_ptr<DecompressionSession> s(new DecompressionSession());
    s->format_ = format;
    s->pixelFormat_ = attributes.pixelFormat;
    s->width_ = attributes.width > 0 ? attributes.width : format->width();
    s->height_ = attributes.height > 0 ? attributes.height : format->height();
    auto pool = PixelBufferPool::create({s->width_, s->height_, s->pixelFormat_, attributes.ioSurfaceBacked});
    if (!pool.ok()) return sys::Failure(status::parameterError);

    s->codec_ = std::make_unique<Codec>();
    Codec& c = *s->codec_;
    c.decoder = decoder;
    c.pool = std::move(pool).value();
    c.packet = av_packet_alloc();
    c.frame = av_frame_alloc();
    if (!c.packet || !c.frame) return sys::Failure(status::sessionAllocationFailed);
    c.direct = s->pixelFormat_ == kPixelFormat420v && attributes.ioSurfaceBacked;
    DecoderThreading::Options threads;
    threads.cpus = attributes.cpus > 0 ? attributes.cpus : sys::Processors::available();
    threads.share = attributes.moreThreadsAboveDecodeShare;
    if (id == AV_CODEC_ID_HEVC) // slice threads in HEVC run wavefront rows only, not slices
        for (const auto& set : format->parameterSets())
            threads.parallelParts = threads.parallelParts || hevcWavefrontRows(set);
    c.threading = DecoderThreading(threads);
    const int err = c.open(format->decoderConfigurationRecord());
    if (err == AVERROR(ENOMEM)) return sys::Failure(status::sessionAllocationFailed);
    if (err < 0) return sys::Failure(Status(err));
    return s;
}

DecoderThreading::Mode DecompressionSession::threadingMode() const {
    return codec_ ? codec_->threading.mode() : DecoderThreading::Mode::single;
}

int DecompressionSession::threadCount() const {
    return codec_ ? codec_->threading.threads() : 0;
}

bool DecompressionSession::catchingUp() const {
    return codec_ && codec_->threading.catchingUp();
}

bool DecompressionSession::wantsRandomAccessPicture() const {
    return codec_ && codec_->threading.wanted().has_value();
}

void DecompressionSession::drain(const OutputHandler& handler) {
    Codec& c = *codec_;
    if (avcodec_send_packet(c.context, nullptr) == 0) deliver(handler);
    avcodec_flush_buffers(c.context);
}

void DecompressionSession::waitForAsynchronousFrames() {
    if (!codec_ || codec_->threading.mode() != DecoderThreading::Mode::frames) return;
    drain(codec_->lastHandler);
}

void DecompressionSession::invalidate() {
    codec_.reset();
}

Status DecompressionSession::decodeFrame(const SampleBuffer& sample, uint32_t /*flags*/,
                                         const OutputHandler& handler) {
    if (!codec_) return status::invalidSession;
    const auto& block = sample.dataBuffer();
    if (!block || sample.sampleSize() == 0) return status::parameterError;
    Codec& c = *codec_;

    const bool hevc = format_->codecType() == kCodecTypeHEVC;
    const std::span<const uint8_t> bytes{block->data(), sample.sampleSize()};
    if (!hevc && !c.threading.options().parallelParts && format_->nalUnitHeaderLength() == 4 &&
        sliceCount(bytes, false) > 1)
        c.threading.setParallelParts(true);
    if (c.threading.wanted() && format_->nalUnitHeaderLength() == 4 && isRandomAccess(bytes, hevc)) {
        // Every picture the old decoder still holds goes out first (a random-access
        // picture's predecessors all can), so none is lost across the change.
        drain(handler);
        c.threading.switched();
        if (const int err = c.open(format_->decoderConfigurationRecord()); err < 0) {
            codec_.reset();
            return Status(err);
        }
    }
    const DecoderThreading::Mode mode = c.threading.mode();
    if (mode == DecoderThreading::Mode::frames) c.lastHandler = handler;
    const auto started = std::chrono::steady_clock::now();
    const double startedCpu = threadCpuSeconds();

    // Hand the block to the decoder without copying; the packet keeps it alive.
    auto* keep = new std::shared_ptr<BlockBuffer>(block);
    c.packet->buf =
        av_buffer_create(block->data(), int(block->length() + BlockBuffer::kPadding), releaseBlock, keep, 0);
    if (!c.packet->buf) {
        delete keep;
        return status::sessionAllocationFailed;
    }
    c.packet->data = block->data();
    c.packet->size = int(sample.sampleSize());
    const CMTime pts = sample.presentationTimeStamp();
    if (pts.isValid()) {
        ptsTimescale_ = pts.timescale();
        c.packet->pts = pts.value();
    } else {
        c.packet->pts = AV_NOPTS_VALUE;
    }
    const int err = avcodec_send_packet(c.context, c.packet);
    av_packet_unref(c.packet);
    // One thread: the CPU time it spent (on a busy machine the wall clock also counts the
    // waits for a core, which more threads cannot shorten); slice threads: the wall clock
    // (the caller's thread does only part of the work).
    c.threading.note(mode == DecoderThreading::Mode::single
                         ? threadCpuSeconds() - startedCpu
                         : std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
                     pts.isValid() && pts.timescale() > 0
                         ? std::optional<double>(double(pts.value()) / double(pts.timescale()))
                         : std::nullopt);
    deliver(handler);
    return err < 0 && err != AVERROR(EAGAIN) ? Status(err) : status::ok;
}

void DecompressionSession::deliver(const OutputHandler& handler) {
    Codec& c = *codec_;
    while (avcodec_receive_frame(c.context, c.frame) == 0) {
        AVFrame& f = *c.frame;
        const CMTime pts = f.pts != AV_NOPTS_VALUE ? CMTime::make(f.pts, ptsTimescale_) : CMTime::invalid();
        if (f.decode_error_flags != 0 || (f.flags & AV_FRAME_FLAG_CORRUPT)) {
            av_frame_unref(c.frame);
            if (handler) handler(Status(AVERROR_INVALIDDATA), nullptr, pts);
            continue;
        }
        if (auto direct = c.wrapDirect(f, width_, height_)) {
            attachColour(*direct, f);
            av_frame_unref(c.frame);
            if (handler) handler(status::ok, std::move(direct), pts);
            continue;
        }
        auto made = c.pool->createPixelBuffer();
        if (!made) {
            av_frame_unref(c.frame);
            if (handler) handler(made.error(), nullptr, pts);
            continue;
        }
        std::shared_ptr<PixelBuffer> out = std::move(made).value();

        bool fullRange = f.color_range == AVCOL_RANGE_JPEG;
        const AVPixelFormat input = plainFormat(AVPixelFormat(f.format), &fullRange);
        const Codec::Key key{int(input), f.width, f.height, swsColorspace(f.colorspace), fullRange};
        if (!c.sws || !(key == c.swsKey)) {
            sws_freeContext(c.sws);
            const AVPixelFormat output = pixelFormat_ == kPixelFormatBGRA ? AV_PIX_FMT_BGRA : AV_PIX_FMT_NV12;
            c.sws = sws_getContext(f.width, f.height, input, width_, height_, output, SWS_BILINEAR, nullptr,
                                   nullptr, nullptr);
            c.swsKey = key;
            if (c.sws && (fullRange || pixelFormat_ == kPixelFormatBGRA)) {
                const int* coefficients = sws_getCoefficients(key.colorspace);
                sws_setColorspaceDetails(c.sws, coefficients, fullRange ? 1 : 0, coefficients,
                                         pixelFormat_ == kPixelFormatBGRA ? 1 : 0, 0, 1 << 16, 1 << 16);
            }
        }
        int rows = 0;
        if (c.sws) {
            uint8_t* dst[4] = {out->baseAddressOfPlane(0),
                               out->planeCount() > 1 ? out->baseAddressOfPlane(1) : nullptr, nullptr,
                               nullptr};
            int dstStrides[4] = {int(out->bytesPerRowOfPlane(0)),
                                 out->planeCount() > 1 ? int(out->bytesPerRowOfPlane(1)) : 0, 0, 0};
            rows = sws_scale(c.sws, f.data, f.linesize, 0, f.height, dst, dstStrides);
        }
        attachColour(*out, f);
        av_frame_unref(c.frame);
        if (rows <= 0) {
            if (handler) handler(status::pixelTransferNotSupported, nullptr, pts);
            continue;
        }
        if (handler) handler(status::ok, std::move(out), pts);
    }
}

} // namespace qv::media
