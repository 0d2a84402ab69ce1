#include "automation/driver/frame_codec.h"

#include "automation/driver/errors.h"

namespace pelivo::automation::driver {
namespace {

std::uint32_t read_length(const char* p) {
    auto byte = [p](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])); };
    return byte(0) | (byte(1) << 8) | (byte(2) << 16) | (byte(3) << 24);
}

}  // namespace

void append_frame(std::string& out, std::string_view payload) {
    auto n = static_cast<std::uint32_t>(payload.size());
    const char header[4] = {static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                            static_cast<char>((n >> 16) & 0xff), static_cast<char>((n >> 24) & 0xff)};
    out.append(header, 4);
    out.append(payload);
}

void FrameDecoder::feed(const char* data, std::size_t size) {
    // Drop what was handed out before growing, so the buffer stays about one frame long.
    if (start_ > 0 && start_ >= buffer_.size() / 2) {
        buffer_.erase(0, start_);
        start_ = 0;
    }
    buffer_.append(data, size);
    if (pending_bytes() >= 4) {
        auto length = read_length(buffer_.data() + start_);
        if (length > MAX_FRAME_BYTES) {
            throw DriverConnectionError("浏览器驱动发来的消息长度异常（" + std::to_string(length) +
                                        " 字节），连接已断开");
        }
    }
}

std::optional<std::string> FrameDecoder::next() {
    if (pending_bytes() < 4) {
        return std::nullopt;
    }
    auto length = read_length(buffer_.data() + start_);
    if (length > MAX_FRAME_BYTES) {
        throw DriverConnectionError("浏览器驱动发来的消息长度异常（" + std::to_string(length) +
                                    " 字节），连接已断开");
    }
    if (pending_bytes() - 4 < length) {
        return std::nullopt;
    }
    std::string frame = buffer_.substr(start_ + 4, length);
    start_ += 4 + length;
    if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    }
    return frame;
}

}  // namespace pelivo::automation::driver
