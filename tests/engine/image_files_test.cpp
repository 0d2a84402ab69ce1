/*
 * Checks how a download address becomes a file name and how a downloaded picture becomes a JPEG.
 * The naming tests compare strings and paths; the conversion tests write encoded bytes into a
 * directory of their own, run _ensure_jpg on the file and read the result back. Qt supplies its
 * size and colour, and inspect reads the component count and quantisation table from the JPEG's
 * markers. After a success the result lies at jpg_path_for's path and a differently named source
 * is gone; after a refusal the returned path is empty and no converted file is left.
 */
#include "engine/image_files.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <QtCore/QBuffer>
#include <QtCore/QByteArray>
#include <QtGui/QColor>
#include <QtGui/QImage>

#include <gtest/gtest.h>

#include "image_samples.h"

namespace fs = std::filesystem;
using pelivo::engine::_ensure_jpg;
using pelivo::engine::_safe_filename;
using pelivo::engine::jpg_path_for;
using pelivo::test::decompression_bomb_png;

namespace {

// --- names ---------------------------------------------------------------

struct NameCase {
    std::string url;
    std::size_t idx;
    std::string expected;
};

TEST(SafeFilename, FollowsTheNamingRules) {
    // Percent escapes are not decoded: in "my photo%20&x.png" the space, the % and the & each
    // become an underscore and the 20 stays, giving my_photo_20_x.png. The NUL case passes its
    // length, 17, because a plain literal would end at the NUL. Backslashes are replaced and do
    // not split the path, so the whole "..\..\etc\passwd" stays one name.
    const std::vector<NameCase> cases = {
        {"https://img.example.com/a/photo.PNG?x=1", 0, "photo.PNG"},
        {"https://img.example.com/a/", 2, "img_2.jpg"},
        {"https://img.example.com/a/abc", 1, "abc.jpg"},
        {"", 3, "img_3.jpg"},
        {"/files/my photo%20&x.png", 0, "my_photo_20_x.png"},
        {"//cdn.example.com/图片/小红书封面.webp", 0, "小红书封面.webp"},
        {"https://h/x?y/z.png", 0, "x.jpg"},  // the query goes first
        {"no-slash_at.all", 0, "no-slash_at.all"},
        {std::string("https://h/a\0b.png", 17), 0, "a_b.png"},  // NUL
        {"https://h/..\\..\\etc\\passwd", 0, ".._.._etc_passwd"},
        {"https://h/\xff\xfe.png", 0, "__.png"},        // broken UTF-8, byte by byte
        {"https://h/Ωμέγα١٢٣.gif", 0, "Ωμέγα١٢٣.gif"},  // letters and digits of any script
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_safe_filename(c.url, c.idx), c.expected) << c.url;
    }
}

TEST(SafeFilename, ShortensHugeNamesButKeepsTheExtension) {
    std::string name = _safe_filename("https://h/" + std::string(400, 'a') + ".png", 0);
    // The limit is in bytes, not characters, and includes the extension.
    EXPECT_LE(name.size(), 180u);
    EXPECT_TRUE(name.ends_with(".png"));
    std::string chinese;
    for (int i = 0; i < 100; ++i)
        chinese += "图";  // 300 bytes
    std::string cut = _safe_filename("https://h/" + chinese, 0);
    EXPECT_LE(cut.size(), 180u);
    ASSERT_TRUE(cut.ends_with(".jpg"));
    // 180 less 4 for ".jpg" leaves 176 bytes, which is 58 characters of three bytes and two bytes
    // over. A cut at the byte limit would leave part of a character, and the remainder here would
    // be 2.
    EXPECT_EQ((cut.size() - 4) % 3, 0u);  // whole characters only
}

// Only the last extension is replaced, so a.b.webp keeps its inner dot and becomes a.b.jpg.
TEST(JpgPathFor, ReplacesOrAddsTheExtension) {
    EXPECT_EQ(jpg_path_for("/t/t7_0_photo.PNG"), fs::path("/t/t7_0_photo.jpg"));
    EXPECT_EQ(jpg_path_for("/t/t7_1_abc.jpg"), fs::path("/t/t7_1_abc.jpg"));
    EXPECT_EQ(jpg_path_for("/t/t7_2_a.b.webp"), fs::path("/t/t7_2_a.b.jpg"));
    EXPECT_EQ(jpg_path_for("/t/t7_3_noext"), fs::path("/t/t7_3_noext.jpg"));
}

// --- conversion ----------------------------------------------------------

class EnsureJpg : public ::testing::Test {
  protected:
    void SetUp() override {
        // Process id and test name keep tests that run at the same time apart. A directory left by
        // an earlier process with the same id is cleared first.
        dir_ = fs::temp_directory_path() /
               ("pelivo_image_test_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path write(const std::string& name, const QByteArray& bytes) {
        fs::path path = dir_ / name;
        // The stream is a temporary that closes at the end of this statement, so the bytes are in
        // the file before the path is returned.
        std::ofstream(path, std::ios::binary).write(bytes.constData(), bytes.size());
        return path;
    }

    fs::path dir_;
};

// A quality of -1 leaves the choice to Qt. A format Qt cannot write is reported here, but the
// caller still gets whatever bytes there are.
QByteArray encode(const QImage& image, const char* format, int quality = -1) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(image.save(&buffer, format, quality)) << format;
    return bytes;
}

QImage solid(int w, int h, QColor colour, QImage::Format format = QImage::Format_RGB32) {
    QImage image(w, h, format);
    image.fill(colour);
    return image;
}

// Two frames, red then blue (made by another encoder, so Qt reads a file it did not write).
const unsigned char kAnimatedGif[] = {
    0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x04, 0x00, 0x04, 0x00, 0x81, 0x00, 0x00, 0xdc, 0x1e,
    0x28, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x21, 0xff, 0x0b, 0x4e, 0x45,
    0x54, 0x53, 0x43, 0x41, 0x50, 0x45, 0x32, 0x2e, 0x30, 0x03, 0x01, 0x00, 0x00, 0x00, 0x21,
    0xf9, 0x04, 0x00, 0x0a, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x04,
    0x00, 0x00, 0x08, 0x09, 0x00, 0x01, 0x08, 0x1c, 0x48, 0xb0, 0x20, 0x80, 0x80, 0x00, 0x21,
    0xf9, 0x04, 0x00, 0x0a, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x04,
    0x00, 0x81, 0x14, 0x28, 0xe6, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08,
    0x09, 0x00, 0x01, 0x08, 0x1c, 0x48, 0xb0, 0x20, 0x80, 0x80, 0x00, 0x3b};

// A small JPEG whose frame header claims 60,000 × 60,000 pixels.
QByteArray oversized_jpeg() {
    QByteArray bytes = encode(solid(16, 16, Qt::gray), "JPEG", 80);
    // FF C0 opens the baseline frame header. After it come two bytes of length and one of
    // precision, so the height starts at offset 5 and the width at 7. Each is written high byte
    // first: 0xEA60 is 60,000.
    int sof = bytes.indexOf(QByteArray("\xFF\xC0", 2));
    // indexOf returns -1 when the marker is absent, and the writes below would then land in the
    // wrong place.
    EXPECT_GT(sof, 0);
    for (int offset : {5, 7}) {  // height, width
        bytes[sof + offset] = static_cast<char>(0xEA);
        bytes[sof + offset + 1] = static_cast<char>(0x60);
    }
    return bytes;
}

// What a JPEG file says about itself: component count of its frame and the
// first luminance quantisation table.
struct JpegFacts {
    int components = 0;
    std::vector<int> luma_table;
};

// Walks the marker segments from the start of the file up to the scan data. A file that is not
// laid out as expected ends the walk early and leaves zero components or an empty table, which the
// callers' checks then report.
JpegFacts inspect(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string b((std::istreambuf_iterator<char>(in)), {});
    JpegFacts facts;
    // char may be signed; without the cast 0xFF would read as -1 and the marker and length
    // arithmetic would go wrong.
    auto u8 = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
    // Starts at 2 to pass over the start-of-image marker, which has no length field.
    for (std::size_t i = 2; i + 4 < b.size();) {
        if (u8(i) != 0xFF)
            break;
        int marker = u8(i + 1);
        std::size_t length = (u8(i + 2) << 8) | u8(i + 3);
        // The low four bits of the byte after the length are the table's number, and 0 is the one
        // used for luminance. Its 64 entries start one byte further on, are read as single bytes
        // and stay in the file's zigzag order.
        if (marker == 0xDB && facts.luma_table.empty() && (u8(i + 4) & 0x0F) == 0) {
            for (int k = 0; k < 64; ++k)
                facts.luma_table.push_back(u8(i + 5 + k));
        }
        // Markers C0 to C2 are frame headers. Marker, length, precision, height and width take 2 +
        // 2 + 1 + 2 + 2 = 9 bytes, so the component count is at offset 9.
        if (marker >= 0xC0 && marker <= 0xC2)
            facts.components = u8(i + 9);
        // Compressed data follows the scan header, and it cannot be stepped over by segment
        // lengths.
        if (marker == 0xDA)
            break;
        // The stored length counts its own two bytes but not the marker's two.
        i += 2 + length;
    }
    return facts;
}

// JPEG is lossy, so each channel may differ by a few steps; the tolerance is per channel, not for
// the sum.
bool close_to(QColor actual, QColor expected, int tolerance = 6) {
    return std::abs(actual.red() - expected.red()) <= tolerance &&
           std::abs(actual.green() - expected.green()) <= tolerance &&
           std::abs(actual.blue() - expected.blue()) <= tolerance;
}

struct ConversionCase {
    const char* name;  // the downloaded file
    QByteArray bytes;
    QSize size;
    QColor centre;  // expected colour in the middle of the result
};

TEST_F(EnsureJpg, ConvertsEveryFormatToAColourJpegAndDeletesTheDownload) {
    // Alpha 128 makes dropping and blending give clearly different colours, far beyond the
    // tolerance of close_to.
    QImage half_transparent(32, 24, QImage::Format_ARGB32);
    half_transparent.fill(QColor(200, 100, 50, 128));
    QImage webp_alpha(40, 30, QImage::Format_ARGB32);
    webp_alpha.fill(QColor(30, 160, 90, 255));

    // None of these names ends in .jpg, so input and output are different files in each case. The
    // check below that the input is gone relies on this; a .jpg name belongs in the in-place test.
    const std::vector<ConversionCase> cases = {
        {"t7_0_photo.PNG",
         encode(solid(48, 32, QColor(10, 120, 240)), "PNG"),
         {48, 32},
         QColor(10, 120, 240)},
        // Alpha dropped, not blended: on black it would be (100, 50, 25), on white (227, 177, 152).
        {"t7_1_alpha.png", encode(half_transparent, "PNG"), {32, 24}, QColor(200, 100, 50)},
        {"t7_2_pic.webp", encode(webp_alpha, "WEBP", 100), {40, 30}, QColor(30, 160, 90)},
        // First frame of an animation.
        {"t7_3_anim.gif",
         QByteArray(reinterpret_cast<const char*>(kAnimatedGif), sizeof kAnimatedGif),
         {4, 4},
         QColor(220, 30, 40)},
        {"t7_4_photo.jpeg",
         encode(solid(64, 64, QColor(240, 200, 20)), "JPEG", 95),
         {64, 64},
         QColor(240, 200, 20)},
        {"t7_5_grey.jpeg",
         encode(solid(16, 16, QColor(90, 90, 90)).convertToFormat(QImage::Format_Grayscale8),
                "JPEG"),
         {16, 16},
         QColor(90, 90, 90)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path input = write(c.name, c.bytes);
        fs::path output = _ensure_jpg(input);
        ASSERT_EQ(output, jpg_path_for(input));
        EXPECT_FALSE(fs::exists(input));
        QImage result(QString::fromStdString(output.string()));
        ASSERT_FALSE(result.isNull());
        EXPECT_EQ(result.size(), c.size);
        // The middle of the picture is enough, as each sample has one colour throughout.
        QColor centre = result.pixelColor(c.size.width() / 2, c.size.height() / 2);
        EXPECT_TRUE(close_to(centre, c.centre)) << centre.name().toStdString();
        EXPECT_EQ(inspect(output).components, 3);  // colour, also for a grey source
    }
}

TEST_F(EnsureJpg, EncodesAtQuality92) {
    fs::path output = _ensure_jpg(write("t1_0_q.png", encode(solid(8, 8, Qt::white), "PNG")));
    // libjpeg's quality scaling: the standard luminance table at 92 % keeps
    // (16 * q + 50) / 100 of each entry with q = 200 - 2 * 92 = 16.
    const int standard[8] = {16, 11, 10, 16, 24, 40, 51, 61};  // first row, natural order
    // Where the first row's entries sit in the file's zigzag order. The fourth entry, 16, is at
    // position 6 and must read (16 * 16 + 50) / 100 = 3; the last, 61, is at 28 and must read 10.
    const int zigzag_of_first_row[8] = {0, 1, 5, 6, 14, 15, 27, 28};
    auto table = inspect(output).luma_table;
    // Stops the test before the loop would index a table that inspect did not find.
    ASSERT_EQ(table.size(), 64u);
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(table[zigzag_of_first_row[k]], (standard[k] * 16 + 50) / 100) << k;
    }
}

TEST_F(EnsureJpg, ConvertsInPlaceWhenTheNameAlreadyEndsInJpg) {
    // The bytes are PNG under a .jpg name. Source and result share one path here, so deleting the
    // download as in the other cases would delete the result.
    fs::path input = write("t7_1_abc.jpg", encode(solid(20, 10, Qt::darkGreen), "PNG"));
    EXPECT_EQ(_ensure_jpg(input), input);
    QImage result(QString::fromStdString(input.string()));
    EXPECT_EQ(result.size(), QSize(20, 10));
    // A single entry in the directory also shows that no temporary file was left beside the
    // result.
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(dir_), {}).size(), 1u);
}

TEST_F(EnsureJpg, RefusesWhatIsNotAUsableImage) {
    QByteArray jpeg = encode(solid(64, 64, Qt::red), "JPEG", 90);
    QByteArray png = encode(solid(64, 64, Qt::red), "PNG");
    // The halved files begin with a valid header, so reading the header alone is not enough to
    // accept a picture. The last two declare 100,000 and 60,000 pixels a side, and must be refused
    // although their files are small.
    const std::vector<std::pair<const char*, QByteArray>> cases = {
        {"t9_0_page.png", QByteArray("<html><body>404 Not Found</body></html>")},
        {"t9_1_empty.png", QByteArray()},
        {"t9_2_cut.jpg", jpeg.left(jpeg.size() / 2)},
        {"t9_3_cut.png", png.left(png.size() / 2)},
        {"t9_4_bomb.png", decompression_bomb_png()},
        {"t9_5_huge.jpeg", oversized_jpeg()},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        fs::path input = write(name, bytes);
        EXPECT_TRUE(_ensure_jpg(input).empty());
        // For t9_2_cut.jpg the target path is the input itself, so its existence would say nothing
        // about a leftover result.
        if (jpg_path_for(input) != input) {
            EXPECT_FALSE(fs::exists(jpg_path_for(input)));
        }
    }
    // A file that does not exist is refused in the same way, with an empty path and no exception.
    EXPECT_TRUE(_ensure_jpg(dir_ / "missing.png").empty());
}

}  // namespace
