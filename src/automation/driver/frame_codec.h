#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The driver's framing: a 32-bit little-endian byte count, then that many
// bytes of UTF-8 JSON; the same both ways.
namespace pelivo::automation::driver {

// No message of ours or the driver's comes near this; a larger count means
// the stream is not what we think it is.
inline constexpr std::uint32_t MAX_FRAME_BYTES = 256u * 1024u * 1024u;

// Appends the header and `payload` to `out`.
void append_frame(std::string& out, std::string_view payload);

// Cuts a byte stream into frames. Pure: the reader feeds it whatever the pipe
// gave and takes out every complete frame.
class FrameDecoder {
  public:
    // Throws DriverConnectionError when a header announces more than MAX_FRAME_BYTES.
    void feed(const char* data, std::size_t size);

    // The next complete frame, or nullopt until more bytes arrive.
    std::optional<std::string> next();

    // Bytes held that do not yet make a frame (a header or a frame cut short).
    std::size_t pending_bytes() const { return buffer_.size() - start_; }

  private:
    std::string buffer_;
    std::size_t start_ = 0;  // first byte not yet handed out
};

// The driver's JSON text with every lone UTF-16 surrogate escape (\udXXX
// without its partner) written as \ufffd instead. Node writes a text cut
// inside a surrogate pair (a page's own slice of an emoji, say) that way,
// and it names no character, so a strict parser refuses the whole message.
// Everything else, paired escapes included, stays as it was.
std::string replace_lone_surrogates(std::string_view json_text);

}  // namespace pelivo::automation::driver
