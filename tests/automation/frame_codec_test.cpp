/*
 * Checks the byte framing and the text repair of the driver connection without starting a driver.
 * Messages go through append_frame into one stream, FrameDecoder takes it in through feed, and
 * next hands frames back until none is complete. The tests vary where the stream is cut, hold its
 * end back and give it a bad header. replace_lone_surrogates works apart from that, on the JSON
 * text itself.
 */
#include "automation/driver/frame_codec.h"

#include <gtest/gtest.h>

#include "automation/driver/errors.h"
#include "common/json.h"

namespace pelivo::automation::driver {
namespace {

// Drains the decoder after each feed, since one piece may complete several frames or none. The
// last piece may be shorter than the rest. No bytes may be left over at the end.
std::vector<std::string> decode_in_pieces(const std::string& stream, std::size_t piece) {
    FrameDecoder decoder;
    std::vector<std::string> frames;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        auto n = std::min(piece, stream.size() - at);
        decoder.feed(stream.data() + at, n);
        while (auto frame = decoder.next()) {
            frames.push_back(*frame);
        }
    }
    EXPECT_EQ(decoder.pending_bytes(), 0u);
    return frames;
}

TEST(FrameDecoder, FramesSurviveAnyCutOfTheStream) {
    // The empty message makes next tell an empty frame from no frame. The 70000-byte one needs at
    // least 18 pieces of 4096 bytes.
    const std::vector<std::string> messages = {R"({"id":1})", "", R"({"text":"发布 𝄞"})",
                                               std::string(70000, 'x')};
    std::string stream;
    for (const auto& m : messages) {
        append_frame(stream, m);
    }
    // Pieces of 1 and 3 bytes split the four-byte header; the largest size takes the whole stream
    // in one feed.
    for (std::size_t piece : {1u, 3u, 4u, 5u, 4096u, 1u << 20}) {
        EXPECT_EQ(decode_in_pieces(stream, piece), messages) << "pieces of " << piece << " bytes";
    }
}

TEST(FrameDecoder, AFrameCutShortStaysPending) {
    std::string stream;
    append_frame(stream, R"({"id":2,"result":{}})");
    FrameDecoder decoder;
    decoder.feed(stream.data(), stream.size() - 3);
    EXPECT_FALSE(decoder.next());
    EXPECT_EQ(decoder.pending_bytes(), stream.size() - 3);
}

TEST(FrameDecoder, AnImpossibleLengthIsRefusedAtOnce) {
    // In either byte order these bytes make an unsigned number above four billion, and feed must
    // throw before a body arrives.
    const char header[4] = {char(0xf0), char(0xff), char(0xff), char(0xff)};
    FrameDecoder decoder;
    EXPECT_THROW(decoder.feed(header, 4), DriverConnectionError);
}

TEST(LoneSurrogates, OnlyEscapesThatNameNoCharacterBecomeTheReplacementCharacter) {
    struct Case {
        const char* text;
        const char* mended;
    };
    const Case cases[] = {
        // a pair cut after its first half, and a second half alone
        {R"({"s":"ab\ud83d"})", R"({"s":"ab\ufffd"})"},
        {R"({"s":"\ude00x"})", R"({"s":"\ufffdx"})"},
        // a whole pair stays, also right after a lone half
        {R"({"s":"\uD83D\uDE00"})", R"({"s":"\uD83D\uDE00"})"},
        {R"({"s":"\ud83d\ud83d\ude00"})", R"({"s":"\ufffd\ud83d\ude00"})"},
        // an escaped backslash followed by text; escaped quotes; keys too
        {R"({"s":"\\ud83d"})", R"({"s":"\\ud83d"})"},
        {R"({"s":"\"\ud800","k\u00e9":1})", R"({"s":"\"\ufffd","k\u00e9":1})"},
        // cut short: no partner to find
        {R"({"s":"\ud83d)", R"({"s":"\ufffd)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(replace_lone_surrogates(c.text), c.mended) << c.text;
    }
    // The mended text is what a strict parser takes.
    EXPECT_EQ(Json::parse(replace_lone_surrogates(R"({"s":"ab\ud83d"})"))["s"], "ab\xEF\xBF\xBD");
}

}  // namespace
}  // namespace pelivo::automation::driver
