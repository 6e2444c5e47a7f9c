#include "platform/media/DecompressionSession.h"
#include "tests/platform/media/MediaTestStreams.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

// The CbCr plane of a picture handed out in shared memory is built from the decoder's own
// chroma, partly while the picture is being decoded: it must come out the same, byte for byte,
// as the decoder's planar picture, whatever the stream's slices, frame order or field coding.

namespace qv::media {
namespace {

struct Planes {
    int width = 0, height = 0;
    std::vector<uint8_t> y, u, v; // tightly packed
};

Planes copyPlanes(const AVFrame& f) {
    Planes p;
    p.width = f.width;
    p.height = f.height;
    const int cw = (f.width + 1) / 2, ch = (f.height + 1) / 2;
    for (int r = 0; r < f.height; ++r)
        p.y.insert(p.y.end(), f.data[0] + size_t(r) * size_t(f.linesize[0]),
                   f.data[0] + size_t(r) * size_t(f.linesize[0]) + f.width);
    for (int r = 0; r < ch; ++r) {
        p.u.insert(p.u.end(), f.data[1] + size_t(r) * size_t(f.linesize[1]),
                   f.data[1] + size_t(r) * size_t(f.linesize[1]) + cw);
        p.v.insert(p.v.end(), f.data[2] + size_t(r) * size_t(f.linesize[2]),
                   f.data[2] + size_t(r) * size_t(f.linesize[2]) + cw);
    }
    return p;
}

// A libx264 stream of moving pictures whose chroma changes every frame (so a CbCr row left
// over from an earlier picture in a recycled surface shows), as Annex B packets in decoding
// order, each with its picture's frame number as pts.
struct Stream {
    std::vector<std::vector<uint8_t>> packets;
    std::vector<int64_t> pts;
};

Stream encode(int width, int height, int frames, const std::string& x264Params) {
    Stream s;
    av_log_set_level(AV_LOG_ERROR); // no encoder statistics on the test's output
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) {
        ADD_FAILURE() << "libx264 missing";
        return s;
    }
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->width = width;
    ctx->height = height;
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->time_base = {1, 30};
    ctx->framerate = {30, 1};
    ctx->thread_count = 1;
    av_opt_set(ctx->priv_data, "preset", "veryfast", 0);
    av_opt_set(ctx->priv_data, "x264-params", x264Params.c_str(), 0);
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
        ADD_FAILURE() << "libx264 refuses " << x264Params;
        avcodec_free_context(&ctx);
        return s;
    }
    AVFrame* frame = av_frame_alloc();
    frame->width = width;
    frame->height = height;
    frame->format = AV_PIX_FMT_YUV420P;
    av_frame_get_buffer(frame, 0);
    AVPacket* packet = av_packet_alloc();
    auto drain = [&] {
        while (avcodec_receive_packet(ctx, packet) == 0) {
            s.packets.emplace_back(packet->data, packet->data + packet->size);
            s.pts.push_back(packet->pts);
            av_packet_unref(packet);
        }
    };
    for (int n = 0; n < frames; ++n) {
        av_frame_make_writable(frame);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const bool box = x >= 4 * n % width && x < 4 * n % width + 24 && y >= 8 && y < 40;
                frame->data[0][y * frame->linesize[0] + x] = uint8_t(box ? 235 : (x + 2 * y + 3 * n) & 0xff);
            }
        for (int y = 0; y < (height + 1) / 2; ++y)
            for (int x = 0; x < (width + 1) / 2; ++x) {
                frame->data[1][y * frame->linesize[1] + x] = uint8_t(64 + ((3 * x + 11 * n) & 0x7f));
                frame->data[2][y * frame->linesize[2] + x] = uint8_t(64 + ((5 * y + 7 * n) & 0x7f));
            }
        frame->pts = n;
        avcodec_send_frame(ctx, frame);
        drain();
    }
    avcodec_send_frame(ctx, nullptr);
    drain();
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    return s;
}

// The decoder's own pictures of the stream (its default buffers, one thread), by pts.
std::map<int64_t, Planes> referencePictures(const Stream& s) {
    std::map<int64_t, Planes> out;
    AVCodecContext* ctx = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264));
    ctx->thread_count = 1;
    avcodec_open2(ctx, ctx->codec, nullptr);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    auto drain = [&] {
        while (avcodec_receive_frame(ctx, frame) == 0) {
            out[frame->pts] = copyPlanes(*frame);
            av_frame_unref(frame);
        }
    };
    for (size_t i = 0; i < s.packets.size(); ++i) {
        av_new_packet(packet, int(s.packets[i].size()));
        std::copy(s.packets[i].begin(), s.packets[i].end(), packet->data);
        packet->pts = s.pts[i];
        avcodec_send_packet(ctx, packet);
        av_packet_unref(packet);
        drain();
    }
    avcodec_send_packet(ctx, nullptr);
    drain();
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
    return out;
}

// The stream's SPS and PPS (in band, in its first packet) as a format description.
FormatDescription::Ptr describe(const Stream& s) {
    std::vector<std::vector<uint8_t>> sets;
    for (auto& unit : teststreams::nalUnits(s.packets.at(0)))
        if ((unit[0] & 0x1f) == 7 || (unit[0] & 0x1f) == 8) sets.push_back(unit);
    std::vector<std::span<const uint8_t>> spans(sets.begin(), sets.end());
    return FormatDescription::createFromH264ParameterSets(spans, 4).value();
}

struct Layout {
    const char* name;
    int width, height;
    const char* x264Params;
};

void PrintTo(const Layout& layout, std::ostream* os) {
    *os << layout.name << " (" << layout.x264Params << ")";
}

class DecompressionSessionChromaTest : public ::testing::TestWithParam<Layout> {};

TEST_P(DecompressionSessionChromaTest, CbCrEqualsTheDecodersChroma) {
    const Layout& layout = GetParam();
    const Stream stream = encode(layout.width, layout.height, 24, layout.x264Params);
    ASSERT_FALSE(stream.packets.empty());
    const auto reference = referencePictures(stream);
    ASSERT_EQ(reference.size(), 24u);

    auto format = describe(stream);
    auto decodeAll = [&](const DecompressionSession::OutputHandler& handler) {
        auto session = DecompressionSession::create(format, {}).value();
        for (size_t i = 0; i < stream.packets.size(); ++i)
            ASSERT_EQ(session->decodeFrame(*teststreams::sample(stream.packets[i], format, uint32_t(stream.pts[i])),
                                           0, handler),
                      status::ok)
                << "packet " << i;
    };
    // Every picture held to the end, so that no later one reuses its surface.
    std::vector<std::pair<int64_t, std::shared_ptr<PixelBuffer>>> pictures;
    decodeAll([&](Status st, std::shared_ptr<PixelBuffer> b, CMTime pts) {
        ASSERT_EQ(st, status::ok);
        ASSERT_TRUE(b);
        pictures.emplace_back(pts.value(), std::move(b));
    });
    // Every picture's CbCr copied out and the picture dropped at once: surfaces come back with
    // an earlier picture's CbCr still in them.
    std::vector<std::pair<int64_t, std::vector<uint8_t>>> recycled;
    decodeAll([&](Status st, std::shared_ptr<PixelBuffer> b, CMTime pts) {
        ASSERT_EQ(st, status::ok);
        ASSERT_TRUE(b);
        std::vector<uint8_t> cbcr;
        const size_t rowBytes = size_t(2 * ((b->width() + 1) / 2));
        for (int r = 0; r < (b->height() + 1) / 2; ++r) {
            const uint8_t* row = b->baseAddressOfPlane(1) + size_t(r) * b->bytesPerRowOfPlane(1);
            cbcr.insert(cbcr.end(), row, row + rowBytes);
        }
        recycled.emplace_back(pts.value(), std::move(cbcr));
    });
    // The session outputs a picture as soon as the stream's order allows, so at the end some
    // may still be inside the decoder; those before them must all be out.
    ASSERT_GE(pictures.size(), 20u);

    auto expectCbCr = [&](int64_t pts, const uint8_t* cbcr, size_t stride, const char* what) {
        const Planes& want = reference.at(pts);
        const int cw = (want.width + 1) / 2, ch = (want.height + 1) / 2;
        int wrongRows = 0, firstWrong = -1;
        for (int r = 0; r < ch; ++r) {
            bool same = true;
            for (int x = 0; x < cw && same; ++x)
                same = cbcr[size_t(r) * stride + 2 * size_t(x)] == want.u[size_t(r * cw + x)] &&
                       cbcr[size_t(r) * stride + 2 * size_t(x) + 1] == want.v[size_t(r * cw + x)];
            if (!same && wrongRows++ == 0) firstWrong = r;
        }
        EXPECT_EQ(wrongRows, 0) << what << " picture " << pts << ": first wrong chroma row " << firstWrong
                                << " of " << ch;
    };
    for (const auto& [pts, b] : pictures) {
        const Planes& want = reference.at(pts);
        ASSERT_EQ(b->width(), want.width);
        ASSERT_EQ(b->height(), want.height);
        for (int r = 0; r < want.height; ++r)
            ASSERT_EQ(0, std::memcmp(b->baseAddressOfPlane(0) + size_t(r) * b->bytesPerRowOfPlane(0),
                                     want.y.data() + size_t(r * want.width), size_t(want.width)))
                << "picture " << pts << " luma row " << r;
        expectCbCr(pts, b->baseAddressOfPlane(1), b->bytesPerRowOfPlane(1), "held");
    }
    ASSERT_GE(recycled.size(), 20u);
    for (const auto& [pts, cbcr] : recycled)
        expectCbCr(pts, cbcr.data(), size_t(2 * ((reference.at(pts).width + 1) / 2)), "recycled");
}

INSTANTIATE_TEST_SUITE_P(
    Streams, DecompressionSessionChromaTest,
    ::testing::Values(
        // Height and width off the macroblock grid: the last band and the right edge are cropped.
        Layout{"OneSlice_Cropped", 200, 120, "qp=22:bframes=0:keyint=12"},
        Layout{"ThreeSlices", 192, 144, "qp=22:bframes=0:slices=3:keyint=12"},
        // A slice ending in the middle of a macroblock row.
        Layout{"SlicesOfFixedSize", 176, 144, "qp=22:bframes=0:slice-max-mbs=17:keyint=12"},
        // Pictures come out in another order than they are decoded.
        Layout{"BFrames", 176, 144, "qp=22:bframes=2:b-pyramid=none:keyint=12"},
        // Macroblock pairs coded as fields or frames (bands two macroblock rows high).
        Layout{"Interlaced", 176, 144, "qp=22:bframes=0:interlaced=1:keyint=12"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace qv::media
