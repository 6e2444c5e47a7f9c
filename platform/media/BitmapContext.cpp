/*
 * Wraps the memory of a pixel buffer in a cairo image surface, so that rectangles and text are
 * drawn straight into its pixels without a copy. Colour and font are state kept in the cairo
 * context: set the colour before filling or showing text, and select the font before measuring or
 * showing it. The font family is looked up once per process and shared by all contexts.
 */
#include "platform/media/BitmapContext.h"

#include "platform/media/FourCC.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <string>

namespace qv::media {

namespace {

// The bold sans that stands for Helvetica-Bold: Liberation Sans (metric-compatible), else
// DejaVu Sans, else whatever sans fontconfig offers.
const char* boldSansFamily() {
    // The static initialiser runs once, even with several threads calling, and the result points
    // to a string literal, so it stays valid after FcFini().
    static const char* family = [] {
        const char* found = "sans-serif";
        if (!FcInit()) return found;
        for (const char* candidate : {"Liberation Sans", "DejaVu Sans"}) {
            FcPattern* pattern = FcPatternCreate();
            FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(candidate));
            FcPatternAddInteger(pattern, FC_WEIGHT, FC_WEIGHT_BOLD);
            FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, nullptr);
            // FcFontList returns only installed fonts that match the pattern, while a best-match
            // lookup would put another family in place of a missing one and hide its absence.
            FcFontSet* fonts = FcFontList(nullptr, pattern, objects);
            const bool present = fonts && fonts->nfont > 0;
            if (fonts) FcFontSetDestroy(fonts);
            FcObjectSetDestroy(objects);
            FcPatternDestroy(pattern);
            if (present) {
                found = candidate;
                break;
            }
        }
        return found;
    }();
    return family;
}

} // namespace

struct BitmapContext::Cairo {
    cairo_surface_t* surface = nullptr;
    cairo_t* context = nullptr;
    // The context goes first because it draws on the surface; the flush then completes pending
    // drawing before the surface is let go. Either pointer may be null when create() gives up
    // halfway.
    ~Cairo() {
        if (context) cairo_destroy(context);
        if (surface) {
            cairo_surface_flush(surface);
            cairo_surface_destroy(surface);
        }
    }
};

std::unique_ptr<BitmapContext> BitmapContext::create(const std::shared_ptr<PixelBuffer>& buffer) {
    if (!buffer || buffer->pixelFormat() != kPixelFormatBGRA || !buffer->baseAddress()) return nullptr;
    auto cairo = std::make_unique<Cairo>();
    // Cairo's ARGB32 is premultiplied and native-endian: B, G, R, A in memory on this machine.
    cairo->surface = cairo_image_surface_create_for_data(buffer->baseAddress(), CAIRO_FORMAT_ARGB32,
                                                         buffer->width(), buffer->height(),
                                                         static_cast<int>(buffer->bytesPerRow()));
    // Cairo reports failure through an object in an error state, not a null pointer, so the status
    // has to be asked for. Returning here frees what was made so far through ~Cairo.
    if (cairo_surface_status(cairo->surface) != CAIRO_STATUS_SUCCESS) return nullptr;
    cairo->context = cairo_create(cairo->surface);
    if (cairo_status(cairo->context) != CAIRO_STATUS_SUCCESS) return nullptr;
    return std::unique_ptr<BitmapContext>(new BitmapContext(std::move(cairo), buffer));
}

BitmapContext::BitmapContext(std::unique_ptr<Cairo> cairo, std::shared_ptr<PixelBuffer> buffer)
    : cairo_(std::move(cairo)), buffer_(std::move(buffer)), width_(buffer_->width()), height_(buffer_->height()) {}

BitmapContext::~BitmapContext() = default;

void BitmapContext::setFillColor(double red, double green, double blue, double alpha) {
    cairo_set_source_rgba(cairo_->context, red, green, blue, alpha);
}

void BitmapContext::fillRect(double x, double y, double width, double height) {
    cairo_rectangle(cairo_->context, x, y, width, height);
    // Filling also clears the path, so the next rectangle starts from an empty one.
    cairo_fill(cairo_->context);
}

void BitmapContext::selectBoldSansFont(double size) {
    cairo_select_font_face(cairo_->context, boldSansFamily(), CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cairo_->context, size);
}

BitmapContext::FontMetrics BitmapContext::fontMetrics() const {
    cairo_font_extents_t font;
    cairo_font_extents(cairo_->context, &font);
    return {font.ascent, font.descent};
}

double BitmapContext::textAdvance(std::string_view text) const {
    // The copy supplies the terminating zero that cairo needs and a string_view need not have.
    const std::string line(text);
    cairo_text_extents_t extents;
    cairo_text_extents(cairo_->context, line.c_str(), &extents);
    return extents.x_advance;
}

void BitmapContext::showText(double x, double baseline, std::string_view text) {
    const std::string line(text);
    cairo_move_to(cairo_->context, x, baseline);
    cairo_show_text(cairo_->context, line.c_str());
}

void BitmapContext::releaseFontCaches() {
    // Cairo's caches go first, since they may still hold fontconfig objects that FcFini() would
    // take away beneath them.
    cairo_debug_reset_static_data();
    FcFini();
}

} // namespace qv::media
