/*
 * Wraps messages in length-prefixed frames, cuts an incoming byte stream back into them, and
 * repairs JSON text that a strict parser would refuse. The reader calls feed() with what arrived
 * and then next() until it gives nullopt; both work on one buffer and an offset to the first byte
 * not handed out. The surrogate repair keeps no state between calls.
 */
#include "automation/driver/frame_codec.h"

#include "automation/driver/errors.h"

namespace pelivo::automation::driver {
namespace {

// The code unit of a \uXXXX escape at `at`, or -1 when there is none.
int escape_at(std::string_view text, std::size_t at) {
    // All six characters must be there, so an escape cut off by the end of the text counts as
    // none.
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') {
        return -1;
    }
    int unit = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
        const char c = text[i];
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0) {
            return -1;
        }
        unit = unit * 16 + digit;
    }
    return unit;
}

bool is_high_surrogate(int unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool is_low_surrogate(int unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

std::uint32_t read_length(const char* p) {
    // The step through unsigned char matters where char is signed: a byte 0xF0 would otherwise
    // widen to 0xFFFFFFF0 and spoil the higher bytes.
    auto byte = [p](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])); };
    return byte(0) | (byte(1) << 8) | (byte(2) << 16) | (byte(3) << 24);
}

}  // namespace

void append_frame(std::string& out, std::string_view payload) {
    auto n = static_cast<std::uint32_t>(payload.size());
    // Low byte first, as read_length expects: 300 bytes give the header 2C 01 00 00.
    const char header[4] = {static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                            static_cast<char>((n >> 16) & 0xff),
                            static_cast<char>((n >> 24) & 0xff)};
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
    // Checks the length as soon as the header is in, before the announced bytes pile up. Only the
    // frame at start_ is looked at here; next() checks the ones behind it.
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
    // At least 4 bytes are pending here, so the subtraction cannot wrap. With a length of 10 and 9
    // bytes pending, 5 < 10 and the frame has to wait.
    if (pending_bytes() - 4 < length) {
        return std::nullopt;
    }
    std::string frame = buffer_.substr(start_ + 4, length);
    // Moving the offset instead of erasing lets several frames from one read come out without
    // shifting the rest each time.
    start_ += 4 + length;
    if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    }
    return frame;
}

std::string replace_lone_surrogates(std::string_view json_text) {
    std::string out;
    // A replacement is as long as the escape it stands in for, six characters, so this size is
    // enough.
    out.reserve(json_text.size());
    bool in_string = false;
    std::size_t at = 0;
    while (at < json_text.size()) {
        const char c = json_text[at];
        if (!in_string) {
            in_string = c == '"';
            out += c;
            ++at;
            continue;
        }
        if (c == '"') {
            in_string = false;
            out += c;
            ++at;
            continue;
        }
        if (c != '\\') {
            out += c;
            ++at;
            continue;
        }
        const int unit = escape_at(json_text, at);
        if (unit < 0) {
            // Another escape (\\, \n, \", ...): both characters as they are.
            out.append(json_text.substr(at, 2));
            // Stepping over both characters keeps an escaped quote from ending the string and an
            // escaped backslash from joining a following "u".
            at += 2;
            continue;
        }
        // The partner must start right after the first escape, six characters on. If no escape is
        // there, escape_at gives -1, which is no low surrogate.
        if (is_high_surrogate(unit) && is_low_surrogate(escape_at(json_text, at + 6))) {
            out.append(json_text.substr(at, 12));
            at += 12;
        } else if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
            // Only this one escape is consumed, so whatever follows a lone high half is judged
            // afresh.
            out += "\\ufffd";
            at += 6;
        } else {
            out.append(json_text.substr(at, 6));
            at += 6;
        }
    }
    return out;
}

}  // namespace pelivo::automation::driver
