#pragma once

#include <cstdint>

#include <QtCore/QByteArray>

// Hand-made image files for the tests that need a file no encoder writes.
namespace pelivo::test {

inline std::uint32_t png_crc32(const QByteArray& data) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : data) {
        crc ^= byte;
        for (int k = 0; k < 8; ++k) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

inline QByteArray big_endian32(std::uint32_t v) {
    QByteArray out(4, '\0');
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
    }
    return out;
}

inline QByteArray png_chunk(const char* type, const QByteArray& data) {
    QByteArray typed = QByteArray(type) + data;
    return big_endian32(static_cast<std::uint32_t>(data.size())) + typed +
           big_endian32(png_crc32(typed));
}

// A valid PNG of a few hundred bytes that declares 100,000 × 100,000 RGBA
// pixels: 40 GB once decoded.
inline QByteArray decompression_bomb_png() {
    QByteArray header =
        big_endian32(100000) + big_endian32(100000) + QByteArray("\x08\x06\x00\x00\x00", 5);
    QByteArray rows(2 * (1 + 4 * 100000), '\0');
    QByteArray zlib = qCompress(rows, 9).mid(4);  // qCompress puts the length first
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", header) +
           png_chunk("IDAT", zlib) + png_chunk("IEND", {});
}

}  // namespace pelivo::test
