// The raw capture: frames come back as written; damaged files give errors
// that name the file and the offset, and lose nothing that can be read.
#include <gtest/gtest.h>

#include <sstream>

#include "client/RawCapture.h"

namespace quorvel::client {
namespace {

std::string Capture(const std::vector<std::pair<FrameKind, std::vector<uint8_t>>>& frames) {
    std::ostringstream out;
    RawCaptureWriter writer(out);
    int64_t time = 1000;
    for (const auto& [kind, bytes] : frames) writer.Write(kind, time++, 0, 4096, bytes);
    return out.str();
}

struct ReadOutcome {
    std::vector<CaptureFrame> Frames;
    std::vector<std::string> Errors;
};

ReadOutcome ReadAll(const std::string& file) {
    std::istringstream in(file);
    RawCaptureReader reader(in, "cap.raw");
    ReadOutcome out;
    for (;;) {
        CaptureFrame frame;
        std::string error;
        auto r = reader.Next(&frame, &error);
        if (r == RawCaptureReader::Result::End) break;
        if (r == RawCaptureReader::Result::Error) {
            out.Errors.push_back(error);
            continue;
        }
        out.Frames.push_back(frame);
    }
    return out;
}

TEST(RawCapture, FramesComeBackAsWritten) {
    const std::vector<uint8_t> reg{1, 2, 3, 4, 5};
    const std::vector<uint8_t> proc(2080, 7);
    const auto out = ReadAll(Capture({{FrameKind::Registry, reg}, {FrameKind::Process, proc}}));
    ASSERT_TRUE(out.Errors.empty());
    ASSERT_EQ(out.Frames.size(), 2u);
    EXPECT_EQ(out.Frames[0].Kind, 1u);
    EXPECT_EQ(out.Frames[0].Bytes, reg);
    EXPECT_EQ(out.Frames[0].Time, 1000);
    EXPECT_EQ(out.Frames[0].BufferSize, 4096u);
    EXPECT_EQ(out.Frames[0].Offset, 16u);
    EXPECT_EQ(out.Frames[1].Kind, 2u);
    EXPECT_EQ(out.Frames[1].Bytes, proc);
    EXPECT_EQ(out.Frames[1].Offset, 16u + 24 + 5);
}

TEST(RawCapture, DamagedFilesNameTheOffset) {
    const std::string good = Capture({{FrameKind::Registry, {1, 2, 3}}});
    std::string unknownKind = Capture({{FrameKind::Registry, {1}}, {FrameKind::Process, {2}}});
    unknownKind[16] = 9;  // first frame's kind

    struct Case {
        const char* Label;
        std::string File;
        size_t Frames;
        std::string Error;  // the one error expected
    };
    const Case cases[] = {
        {"not a capture", "hello world, this is text", 0, "cap.raw: offset 0: not a raw capture"},
        {"empty file", "", 0, "cap.raw: offset 0: not a raw capture"},
        {"header only", good.substr(0, 16), 0, ""},
        {"frame header cut", good.substr(0, 16 + 10), 0,
         "cap.raw: offset 16: frame header cut short (10 of 24 bytes)"},
        {"frame bytes cut", good.substr(0, good.size() - 1), 0,
         "cap.raw: offset 16: frame of 3 bytes runs past the end of the file (2 bytes present)"},
        {"unknown kind, the next frame still read", unknownKind, 1,
         "cap.raw: offset 16: unknown frame kind 9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Label);
        const auto out = ReadAll(c.File);
        EXPECT_EQ(out.Frames.size(), c.Frames);
        if (c.Error.empty()) {
            EXPECT_TRUE(out.Errors.empty());
        } else {
            ASSERT_EQ(out.Errors.size(), 1u);
            EXPECT_EQ(out.Errors[0].substr(0, c.Error.size()), c.Error);
        }
    }
}

}  // namespace
}  // namespace quorvel::client
