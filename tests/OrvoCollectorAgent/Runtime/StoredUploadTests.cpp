#include "OrvoCollectorAgent/Runtime/StoredUpload.h"

#include <gtest/gtest.h>

#include "OrvoCollectorKit/Wire/JCS.h"

namespace orvo {
namespace {

UploadPart part(std::int64_t number) {
    UploadPart p;
    p.partNumber = number;
    p.url = "http://127.0.0.1:1/part/" + std::to_string(number);
    return p;
}

// Whether an interruption can leave part of the upload on the server: only
// then is the session worth keeping to go on from.
TEST(StoredUploadTest, ResumableOnlyWhenTheContentTakesSeveralRequests) {
    struct Case {
        const char* name;
        const char* protocol;
        std::int64_t chunkSize;
        std::optional<std::vector<UploadPart>> parts;
        std::int64_t contentSize;
        bool resumable;
    };
    const Case cases[] = {
        {"tus, one chunk", "tus", 1024, std::nullopt, 1000, false},
        {"tus, exactly one chunk", "tus", 1024, std::nullopt, 1024, false},
        {"tus, one byte past a chunk", "tus", 1024, std::nullopt, 1025, true},
        {"tus, empty", "tus", 1024, std::nullopt, 0, false},
        {"tus, no chunk size named", "tus", 0, std::nullopt, 10, true},
        {"multipart, one part", "s3_multipart", 1024, std::vector<UploadPart>{part(1)}, 1000, false},
        {"multipart, two parts", "s3_multipart", 1024, std::vector<UploadPart>{part(1), part(2)}, 2000, true},
        {"multipart, parts not named", "s3_multipart", 1024, std::nullopt, 1000, true},
        {"another protocol", "ftp", 1024, std::nullopt, 10, true},
    };
    for (const auto& c : cases) {
        StoredUpload upload;
        upload.session.protocol = c.protocol;
        upload.session.chunkSizeBytes = c.chunkSize;
        upload.session.parts = c.parts;
        EXPECT_EQ(upload.resumable(c.contentSize), c.resumable) << c.name;
    }
}

}  // namespace
}  // namespace orvo

namespace orvo {
namespace {

// What a later run reads back is what was kept, the completion's key
// included; a session kept before any key was chosen reads back without one.
TEST(StoredUploadTest, AKeptUploadReadsBackWithItsCompletionKey) {
    StoredUpload upload;
    upload.manifestID = "m-1";
    upload.ordinal = 3;
    upload.session.uploadSessionId = "u-1";
    upload.session.protocol = "tus";
    upload.session.chunkSizeBytes = 4;
    upload.tusLocation = "https://up.example/files/a";
    for (const std::optional<std::string>& key : {std::optional<std::string>(), std::optional<std::string>("k-1")}) {
        upload.completionKey = key;
        const std::string text = JCS::canonicalString(upload.toJSON());
        EXPECT_EQ(text.find("completion_key") != std::string::npos, key.has_value()) << text;
        EXPECT_EQ(StoredUpload::fromJSON(JCS::parseText(text)), upload) << text;
    }
}

}  // namespace
}  // namespace orvo
