#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

// Turning any image the back-end hands us into the JPEG the platforms take.
namespace pelivo::engine {

// Images larger than this are refused before their pixels are allocated:
// a small file may declare 100,000 × 100,000 pixels.
inline constexpr std::int64_t MAX_IMAGE_PIXELS = 100'000'000;
inline constexpr int JPEG_QUALITY = 92;

// Encoded JPEG bytes, owned.
class JpegBytes {
  public:
    JpegBytes() = default;
    JpegBytes(unsigned char* data, std::size_t size);  // takes a TurboJPEG buffer
    std::span<const unsigned char> bytes() const { return {data_.get(), size_}; }
    std::size_t size() const { return size_; }

  private:
    struct Free {
        void operator()(unsigned char* p) const;
    };
    std::unique_ptr<unsigned char, Free> data_;
    std::size_t size_ = 0;
};

// Decodes `encoded` (JPEG, PNG, WebP, GIF and whatever else the image
// plug-ins read; the first frame of an animation), drops any alpha channel
// and encodes the pixels as an RGB JPEG of quality JPEG_QUALITY. Orientation
// tags are not applied. Nothing when the bytes are not a usable image.
//
// Thread safety: may run on several threads at once.
std::optional<JpegBytes> convert_to_jpeg(std::span<const unsigned char> encoded);

}  // namespace pelivo::engine
