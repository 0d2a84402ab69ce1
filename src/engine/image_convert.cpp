#include "engine/image_convert.h"

#include <cstring>
#include <mutex>

#include <QtCore/QBuffer>
#include <QtCore/QByteArray>
#include <QtGui/QImage>
#include <QtGui/QImageReader>

#include <turbojpeg.h>

// JPEG input is re-encoded by libjpeg-turbo straight from its YCbCr planes:
// no colour conversion and no chroma resampling, which is where most of a
// decode/encode round trip through RGB goes. Everything else is decoded by
// Qt's readers and encoded by libjpeg-turbo from Qt's pixel buffer as is,
// ignoring the alpha byte (alpha is dropped, never blended).
namespace pelivo::engine {
namespace {

constexpr int PLANE_PAD = 4;

struct TjHandle {
    explicit TjHandle(tjhandle h) : handle(h) {}
    ~TjHandle() {
        if (handle) {
            tjDestroy(handle);
        }
    }
    TjHandle(const TjHandle&) = delete;
    TjHandle& operator=(const TjHandle&) = delete;
    explicit operator bool() const { return handle != nullptr; }
    tjhandle handle;
};

bool too_many_pixels(long long width, long long height) {
    return width <= 0 || height <= 0 || width * height > MAX_IMAGE_PIXELS;
}

bool is_jpeg(std::span<const unsigned char> data) {
    return data.size() >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
}

// libjpeg-turbo reports a cut-off file as a mere warning and fills the rest
// with grey; a truncated download is not a usable image.
bool decode_failed(tjhandle handle) {
    if (tjGetErrorCode(handle) != TJERR_WARNING) {
        return true;
    }
    const char* message = tjGetErrorStr2(handle);
    return message && std::strstr(message, "Premature end") != nullptr;
}

std::optional<JpegBytes> compress(tjhandle encoder, const unsigned char* pixels, int width,
                                  int pitch, int height, int pixel_format) {
    unsigned char* out = nullptr;
    unsigned long out_size = 0;
    if (tjCompress2(encoder, pixels, width, pitch, height, pixel_format, &out, &out_size,
                    TJSAMP_420, JPEG_QUALITY, 0) != 0) {
        tjFree(out);
        return std::nullopt;
    }
    return JpegBytes(out, out_size);
}

enum class JpegRoute { Done, Unusable, UseQt };

// JPEG to JPEG with libjpeg-turbo alone. Keeps the source's chroma
// subsampling (the encoder's settings besides quality are ours to choose).
JpegRoute transcode_jpeg(std::span<const unsigned char> data, std::optional<JpegBytes>& result) {
    TjHandle decoder(tjInitDecompress());
    TjHandle encoder(tjInitCompress());
    if (!decoder || !encoder) {
        return JpegRoute::Unusable;
    }
    int width = 0, height = 0, subsamp = 0, colorspace = 0;
    if (tjDecompressHeader3(decoder.handle, data.data(), data.size(), &width, &height, &subsamp,
                            &colorspace) != 0) {
        return JpegRoute::UseQt;
    }
    if (too_many_pixels(width, height)) {
        return JpegRoute::Unusable;
    }
    if (colorspace == TJCS_CMYK || colorspace == TJCS_YCCK) {
        return JpegRoute::UseQt;  // Qt's reader turns these into RGB
    }

    if (colorspace == TJCS_YCbCr && subsamp != TJSAMP_GRAY) {
        unsigned long plane_size = tjBufSizeYUV2(width, PLANE_PAD, height, subsamp);
        if (plane_size == static_cast<unsigned long>(-1)) {
            return JpegRoute::UseQt;
        }
        auto planes = std::make_unique_for_overwrite<unsigned char[]>(plane_size);
        if (tjDecompressToYUV2(decoder.handle, data.data(), data.size(), planes.get(), width,
                               PLANE_PAD, height, 0) != 0 &&
            decode_failed(decoder.handle)) {
            return JpegRoute::Unusable;
        }
        unsigned char* out = nullptr;
        unsigned long out_size = 0;
        if (tjCompressFromYUV(encoder.handle, planes.get(), width, PLANE_PAD, height, subsamp, &out,
                              &out_size, JPEG_QUALITY, 0) != 0) {
            tjFree(out);
            return JpegRoute::Unusable;
        }
        result = JpegBytes(out, out_size);
        return JpegRoute::Done;
    }

    // Greyscale and RGB-coded files: through RGB, out as a colour JPEG.
    std::size_t pitch = static_cast<std::size_t>(width) * 3;
    auto rgb =
        std::make_unique_for_overwrite<unsigned char[]>(pitch * static_cast<std::size_t>(height));
    if (tjDecompress2(decoder.handle, data.data(), data.size(), rgb.get(), width,
                      static_cast<int>(pitch), height, TJPF_RGB, 0) != 0 &&
        decode_failed(decoder.handle)) {
        return JpegRoute::Unusable;
    }
    result = compress(encoder.handle, rgb.get(), width, static_cast<int>(pitch), height, TJPF_RGB);
    return result ? JpegRoute::Done : JpegRoute::Unusable;
}

void limit_qt_allocations() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Megabytes for the largest accepted image at four bytes a pixel.
        QImageReader::setAllocationLimit(static_cast<int>(MAX_IMAGE_PIXELS * 4 / (1024 * 1024)) +
                                         1);
    });
}

// The libjpeg-turbo layout of a Qt buffer that can be encoded without a
// copy, or -1 when the image has to be converted first.
int pixel_format_of(const QImage& image) {
    switch (image.format()) {
        case QImage::Format_RGB32:
        case QImage::Format_ARGB32:  // straight alpha: ignoring it drops it
#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
            return TJPF_BGRX;
#else
            return TJPF_XRGB;
#endif
        case QImage::Format_RGBX8888:
        case QImage::Format_RGBA8888:
            return TJPF_RGBX;
        case QImage::Format_RGB888:
            return TJPF_RGB;
        default:
            return -1;
    }
}

std::optional<JpegBytes> encode_qimage(QImage image) {
    int format = pixel_format_of(image);
    if (format < 0) {
        // Premultiplied or palette images become straight ARGB first, so the
        // colour under a transparent pixel is kept rather than darkened.
        image.convertTo(image.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB888);
        format = pixel_format_of(image);
        if (image.isNull() || format < 0) {
            return std::nullopt;
        }
    }
    TjHandle encoder(tjInitCompress());
    if (!encoder) {
        return std::nullopt;
    }
    return compress(encoder.handle, image.constBits(), image.width(),
                    static_cast<int>(image.bytesPerLine()), image.height(), format);
}

std::optional<JpegBytes> convert_with_qt(std::span<const unsigned char> data) {
    limit_qt_allocations();
    if (data.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        return std::nullopt;
    }
    QByteArray raw = QByteArray::fromRawData(reinterpret_cast<const char*>(data.data()),
                                             static_cast<qsizetype>(data.size()));
    QBuffer device(&raw);
    if (!device.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    QImageReader reader(&device);
    reader.setAutoTransform(false);
    QSize declared = reader.size();
    if (declared.isValid() && too_many_pixels(declared.width(), declared.height())) {
        return std::nullopt;
    }
    QImage image;
    if (!reader.read(&image) || image.isNull() || too_many_pixels(image.width(), image.height())) {
        return std::nullopt;
    }
    return encode_qimage(std::move(image));
}

}  // namespace

JpegBytes::JpegBytes(unsigned char* data, std::size_t size) : data_(data), size_(size) {}

void JpegBytes::Free::operator()(unsigned char* p) const {
    tjFree(p);
}

std::optional<JpegBytes> convert_to_jpeg(std::span<const unsigned char> encoded) {
    if (is_jpeg(encoded)) {
        std::optional<JpegBytes> result;
        switch (transcode_jpeg(encoded, result)) {
            case JpegRoute::Done:
                return result;
            case JpegRoute::Unusable:
                return std::nullopt;
            case JpegRoute::UseQt:
                break;
        }
    }
    return convert_with_qt(encoded);
}

}  // namespace pelivo::engine
