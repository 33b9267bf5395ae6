// The chunk plan: tus ranges from a resume offset, multipart parts with held
// ETags, refusals of unusable sessions, and the two answer judges.
#include <gtest/gtest.h>

#include <functional>

#include "OrvoCollectorKit/Client/ChunkPlan.h"
#include "OrvoCollectorKit/Client/TransferError.h"
#include "OrvoCollectorKit/Wire/DecodingError.h"
#include "OrvoCollectorKit/Wire/JCS.h"

namespace orvo {
namespace {

using Chunk = ChunkPlan::Chunk;

// Builds a tus session in which every field the plan checks is usable: an https endpoint, a
// non-empty signature and a given chunk size. Each refusal row below then changes exactly one
// field.
UploadSession tus(std::int64_t chunk) {
    UploadSession s;
    s.uploadSessionId = "u";
    s.protocol = "tus";
    s.endpoint = "https://up.example/files";
    s.chunkSizeBytes = chunk;
    s.signature = "sig";
    return s;
}

// A part given a held ETag is marked uploaded, and the ETag is stored exactly as given, untrimmed;
// only the plan trims it. The URL follows the part number, so part 2 gets ".../2".
UploadPart part(std::int64_t n, std::optional<std::string> heldETag = std::nullopt) {
    UploadPart p;
    p.partNumber = n;
    p.url = "https://parts.example/" + std::to_string(n);
    if (heldETag) {
        p.uploaded = true;
        p.etag = heldETag;
    }
    return p;
}

// Multipart sessions carry no endpoint or signature. The default chunk of 4 splits an 8-byte item
// into two parts of 4.
UploadSession multipart(std::vector<UploadPart> parts, std::int64_t chunk = 4) {
    UploadSession s;
    s.uploadSessionId = "u";
    s.protocol = "s3_multipart";
    s.chunkSizeBytes = chunk;
    s.parts = std::move(parts);
    return s;
}

// A tus chunk: the three empty braces leave the part number, URL and held ETag absent.
Chunk range(std::int64_t index, std::int64_t offset, std::int64_t length) { return Chunk{index, offset, length, {}, {}, {}}; }

// Yields the name of the TransferError's case, or "none" when nothing is thrown. Any other
// exception escapes and fails the test.
std::string failure(const std::function<void()>& f) {
    try {
        f();
    } catch (const TransferError& e) {
        return toString(e.errorCase());
    }
    return "none";
}

// Lengths are min(chunk, total - offset). For example, total 10, resume 4, chunk 4 gives offsets 4
// and 8 with lengths 4 and 2. A chunk size of 5 GiB is still cut at 2147483647 bytes, so
// 3000000000 splits into 2147483647 and 3000000000 - 2147483647 = 852516353.
TEST(ChunkPlan, TusRangesFromTheResumeOffset) {
    const struct {
        std::int64_t total, resume, chunk;
        std::vector<Chunk> chunks;
    } cases[] = {
        {10, 0, 4, {range(0, 0, 4), range(1, 4, 4), range(2, 8, 2)}},
        {10, 4, 4, {range(0, 4, 4), range(1, 8, 2)}},  // indexes count within the plan
        {10, 10, 4, {}},
        {3, 0, 1, {range(0, 0, 1), range(1, 1, 1), range(2, 2, 1)}},
        {3, 1, 1, {range(0, 1, 1), range(1, 2, 1)}},
        {5, 0, 5LL << 30, {range(0, 0, 5)}},
        {3000000000LL, 0, 5LL << 30, {range(0, 0, 2147483647), range(1, 2147483647, 852516353)}},
    };
    // The whole plan is compared, protocol name and total included, not only the chunks.
    for (const auto& c : cases) {
        const ChunkPlan plan = ChunkPlan::make(tus(c.chunk), c.total, c.resume);
        EXPECT_EQ(plan, (ChunkPlan{"tus", c.total, c.chunks})) << c.total << " from " << c.resume << " by " << c.chunk;
    }
}

TEST(ChunkPlan, MultipartPartsWithHeldETags) {
    // The parts arrive as 2, then 1, yet come out ordered by part number with offsets 0 and 4. The
    // held ETag loses its surrounding spaces and newline but keeps its quotes.
    const ChunkPlan plan = ChunkPlan::make(multipart({part(2), part(1, "  \"e1\" \n")}), 8, 0);
    EXPECT_EQ(plan.protocolName, "s3_multipart");
    EXPECT_EQ(plan.total, 8);
    EXPECT_EQ(plan.chunks, (std::vector<Chunk>{{0, 0, 4, 1, "https://parts.example/1", "\"e1\""},
                                               {1, 4, 4, 2, "https://parts.example/2", std::nullopt}}));
    // A held part's URL is not examined; the resume offset is not used.
    UploadPart heldOdd = part(1, "e");
    heldOdd.url = "not a url";
    // A resume of 99 past a total of 3 would be malformedResponse for tus, but multipart ignores
    // it. The single chunk's length is 3, not the chunk size of 4.
    EXPECT_EQ(ChunkPlan::make(multipart({heldOdd}), 3, 99).chunks,
              (std::vector<Chunk>{{0, 0, 3, 1, "not a url", "e"}}));
}

TEST(ChunkPlan, RefusesWhatCannotBeUploaded) {
    // Takes the session by value and edits that copy, so each row starts from an untouched base.
    auto with = [](UploadSession s, const std::function<void(UploadSession&)>& edit) {
        edit(s);
        return s;
    };
    UploadPart sized = part(1);
    // A declared part size at the 64-bit limit must be refused as malformedResponse rather than
    // wrap around when offsets are summed.
    sized.sizeBytes = INT64_MAX;
    const struct {
        const char* name;
        UploadSession session;
        std::int64_t total, resume;
        const char* failure;
    } cases[] = {
        {"empty item by tus", tus(4), 0, 0, "malformedSession"},
        {"empty item by multipart", multipart({part(1)}), 0, 0, "malformedSession"},
        {"empty item, unknown protocol", with(tus(4), [](auto& s) { s.protocol = "ftp"; }), 0, 0, "malformedSession"},
        {"unknown protocol", with(tus(4), [](auto& s) { s.protocol = "ftp"; }), 5, 0, "unsupportedProtocol"},
        {"protocol in capitals", with(tus(4), [](auto& s) { s.protocol = "Tus"; }), 5, 0, "unsupportedProtocol"},
        {"tus without endpoint", with(tus(4), [](auto& s) { s.endpoint.reset(); }), 5, 0, "malformedSession"},
        {"tus endpoint plain http", with(tus(4), [](auto& s) { s.endpoint = "http://up.example/f"; }), 5, 0,
         "malformedSession"},
        {"tus without signature", with(tus(4), [](auto& s) { s.signature = ""; }), 5, 0, "malformedSession"},
        {"tus signature with LF", with(tus(4), [](auto& s) { s.signature = "a\nb"; }), 5, 0, "malformedSession"},
        {"resume beyond the item", tus(4), 5, 6, "malformedResponse"},
        {"resume negative", tus(4), 5, -1, "malformedResponse"},
        {"tus chunk 0", tus(0), 64LL << 20, 0, "malformedResponse"},
        {"tus chunk negative", tus(-5), 5, 0, "malformedResponse"},
        {"tus chunk beyond 5 GiB", tus((5LL << 30) + 1), 5, 0, "malformedResponse"},
        {"multipart chunk 0", multipart({part(1)}, 0), 5, 0, "malformedResponse"},
        {"multipart chunk beyond 5 GiB", multipart({part(1)}, INT64_MAX), 5, 0, "malformedResponse"},
        {"part size 0", multipart({[] { auto p = part(1); p.sizeBytes = 0; return p; }()}), 5, 0, "malformedResponse"},
        {"multipart no parts", multipart({}), 5, 0, "malformedSession"},
        {"part to send not https", multipart({[] { auto p = part(1); p.url = "http://parts.example/1"; return p; }()}), 3,
         0, "malformedSession"},
        {"held part without ETag", multipart({part(1, " ")}), 3, 0, "malformedResponse"},
        {"gap", multipart({part(1), part(3)}), 8, 0, "malformedSession"},
        {"parts end early", multipart({part(1), part(2)}), 10, 0, "malformedSession"},
        {"size overflows", multipart({sized}), 10, 0, "malformedResponse"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failure([&] { ChunkPlan::make(c.session, c.total, c.resume); }), c.failure) << c.name;
}

TEST(ChunkPlan, JudgesTusAnswers) {
    // The chunk covers bytes 4 to 8, so only status 204 with an offset reading 8 is accepted. A
    // leading plus or zero is taken; surrounding spaces, a minus sign, an empty or absent value,
    // another status, and a number past 64 bits are refused.
    const Chunk c = range(1, 4, 4);
    const struct {
        std::int64_t status;
        std::optional<std::string> offset;
        bool accepted;
    } cases[] = {
        {204, "8", true},   {204, "+8", true}, {204, " 8", false}, {204, "8 ", false}, {200, "8", false},
        {204, "7", false},  {204, std::nullopt, false}, {204, "", false}, {204, "08", true}, {204, "-8", false},
        {204, "99999999999999999999", false},
    };
    for (const auto& k : cases)
        EXPECT_EQ(ChunkPlan::verifyTusResponse(k.status, k.offset, c), k.accepted) << k.status << " " << k.offset.value_or("<absent>");
    // A chunk whose end leaves the 64-bit range matches no number.
    EXPECT_FALSE(ChunkPlan::verifyTusResponse(204, "9223372036854775807", range(0, INT64_MAX, 1)));
}

TEST(ChunkPlan, TakesPartETags) {
    // Statuses 200 and 204 yield the ETag trimmed of outer whitespace, CR and LF included, while
    // inner spaces and a W/ prefix are kept. A 304, an absent header or a blank value yields
    // nothing.
    EXPECT_EQ(ChunkPlan::partETag(204, "  \"abc\"\r\n"), "\"abc\"");
    EXPECT_EQ(ChunkPlan::partETag(200, "W/\"x y\""), "W/\"x y\"");
    EXPECT_EQ(ChunkPlan::partETag(304, "\"abc\""), std::nullopt);
    EXPECT_EQ(ChunkPlan::partETag(200, std::nullopt), std::nullopt);
    EXPECT_EQ(ChunkPlan::partETag(200, "   "), std::nullopt);
}

TEST(ChunkPlan, ChunkJSONUsesCamelCaseAndLeavesAbsentMembersOut) {
    const Chunk held{2, 8, 2, 3, "https://parts.example/3", "\"e\""};
    // Keys come out sorted by JCS canonicalisation. The held ETag's quotes are escaped inside the
    // JSON string.
    EXPECT_EQ(JCS::canonicalString(held.toJSON()),
              R"({"alreadyUploadedETag":"\"e\"","index":2,"length":2,"offset":8,"partNumber":3,"url":"https://parts.example/3"})");
    // A plain range leaves out partNumber, url and alreadyUploadedETag rather than writing them as
    // null.
    EXPECT_EQ(JCS::canonicalString(range(0, 0, 4).toJSON()), R"({"index":0,"length":4,"offset":0})");
    EXPECT_EQ(Chunk::fromJSON(held.toJSON()), held);
    // A null url reads as absent and unknown members are ignored. A missing index, a string where
    // a number belongs, or an array instead of an object throws DecodingError.
    EXPECT_EQ(Chunk::fromJSON(JCS::parse(R"({"index":0,"offset":1,"length":2,"url":null,"extra":true})")), range(0, 1, 2));
    for (const char* bad : {R"({"offset":1,"length":2})", R"({"index":0,"offset":1,"length":"2"})",
                            R"({"index":0,"offset":1,"length":2,"partNumber":"1"})", R"([])"})
        EXPECT_THROW(Chunk::fromJSON(JCS::parse(bad)), DecodingError) << bad;
}

}  // namespace
}  // namespace orvo
