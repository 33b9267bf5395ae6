/*
 * Checks PlatformJSON::write and UploadSession::fromJSON. The writer must keep object members in
 * insertion order and escape "/". It must also give JSON that JCS::parse reads back as the same
 * value. The UploadSession tests feed response text through readResponseJSON, check which optional
 * members read as absent, and check the round trip through toJSON. A set of malformed or
 * out-of-range sessions must each throw DecodingError.
 */
#include "OrvoCollectorKit/Client/PlatformJSON.h"

#include <gtest/gtest.h>

#include "OrvoCollectorKit/Client/UploadSession.h"
#include "OrvoCollectorKit/Wire/DecodingError.h"
#include "OrvoCollectorKit/Wire/JCS.h"

namespace orvo {
namespace {

TEST(PlatformJSON, WritesMembersInTheirOrderAndEscapesTheSlash) {
    JSONObject o;
    o.set("z", JSONValue("a/b"));
    o.set("a", JSONValue(JSONValue::Array{JSONValue(-5), JSONValue(true), JSONValue(), JSONValue(JSONObject())}));
    // The explicit length of 9 takes exactly the listed bytes: a quote, a backslash, newline, tab,
    // the controls 0x01 and 0x1f, and a two-byte UTF-8 sequence.
    o.set("ctl", JSONValue(std::string("q\"\\\n\t\x01\x1f\xc3\xa9", 9)));
    EXPECT_EQ(PlatformJSON::write(JSONValue(o)),
              "{\"z\":\"a\\/b\",\"a\":[-5,true,null,{}],\"ctl\":\"q\\\"\\\\\\n\\t\\u0001\\u001f\xc3\xa9\"}");
    // Any JSON reader gets the same value back.
    EXPECT_EQ(JCS::parse(PlatformJSON::write(JSONValue(o))), JSONValue(o));
}

TEST(UploadSession, ReadsRequiredAndOptionalMembers) {
    // The document mixes required members, members set to null and an unknown member that the
    // reader must ignore.
    const auto session = UploadSession::fromJSON(readResponseJSON(R"({
        "upload_session_id": "u", "protocol": "s3_multipart", "chunk_size_bytes": 5, "endpoint": null,
        "parts": [{"part_number": 1, "url": "https://s3.example/p1", "uploaded": true, "etag": " \"e\" "},
                  {"part_number": 2, "url": "https://s3.example/p2", "size_bytes": 3, "offset_bytes": null}],
        "expires_at": "2026-01-01T00:00:00Z", "unknown": [1]})"));
    EXPECT_EQ(session.protocol, "s3_multipart");
    // A null member reads as absent, the same as a missing one.
    EXPECT_FALSE(session.endpoint);
    ASSERT_TRUE(session.parts);
    ASSERT_EQ(session.parts->size(), 2u);
    EXPECT_EQ((*session.parts)[0].uploaded, true);
    // The etag is kept byte for byte, with its spaces and quotes.
    EXPECT_EQ((*session.parts)[0].etag, " \"e\" ");
    EXPECT_EQ((*session.parts)[1].sizeBytes, 3);
    EXPECT_FALSE((*session.parts)[1].offsetBytes);
    // Writing the session out and reading it back must give an equal session, so toJSON loses
    // nothing that fromJSON reads.
    EXPECT_EQ(UploadSession::fromJSON(session.toJSON()), session);
    // Both ends of the size range are accepted.
    for (const char* size : {"1", "5368709120"})
        EXPECT_EQ(UploadSession::fromJSON(readResponseJSON(std::string(R"({"upload_session_id": "u", "protocol": "tus",
            "parts": [{"part_number": 1, "url": "https://s3.example/p1", "size_bytes": )") + size +
                                                           "}], \"chunk_size_bytes\": " + size + "}"))
                      .chunkSizeBytes,
                  std::stoll(size));

    // Unreadable inputs: a missing id, a null or string size, a part with no url, a member of the
    // wrong type, and a top-level array. Sizes outside 1 byte to 5 GiB also fail, both for
    // chunk_size_bytes and for a part's size_bytes.
    const char* unreadable[] = {
        R"({"protocol": "tus", "chunk_size_bytes": 5})",
        R"({"upload_session_id": "u", "protocol": "tus", "chunk_size_bytes": null})",
        R"({"upload_session_id": "u", "protocol": "tus", "chunk_size_bytes": "5"})",
        R"({"upload_session_id": "u", "protocol": "tus", "chunk_size_bytes": 5, "parts": [{"part_number": 1}]})",
        R"({"upload_session_id": "u", "protocol": "tus", "chunk_size_bytes": 5, "signature": 7})",
        R"([])",
        // Sizes from 1 byte to 5 GiB only: a size of 0 would mean one request per byte.
        R"({"upload_session_id": "u", "protocol": "tus", "chunk_size_bytes": 0})",
        R"({"upload_session_id": "u", "protocol": "tus", "chunk_size_bytes": -1})",
        R"({"upload_session_id": "u", "protocol": "tus", "chunk_size_bytes": 5368709121})",
        R"({"upload_session_id": "u", "protocol": "s3_multipart", "chunk_size_bytes": 5,
            "parts": [{"part_number": 1, "url": "https://s3.example/p1", "size_bytes": 0}]})",
        R"({"upload_session_id": "u", "protocol": "s3_multipart", "chunk_size_bytes": 5,
            "parts": [{"part_number": 1, "url": "https://s3.example/p1", "size_bytes": 5368709121}]})",
    };
    for (const char* text : unreadable) EXPECT_THROW(UploadSession::fromJSON(readResponseJSON(text)), DecodingError) << text;
}

}  // namespace
}  // namespace orvo
