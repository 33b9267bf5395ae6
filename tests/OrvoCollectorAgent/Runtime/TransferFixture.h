#pragma once
// A queue store in a temporary state folder, files of the custodian beside
// it, and a channel that plays a script of answers: the fixture of the entry
// transfer and queue drain tests.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OrvoCollectorAgent/Runtime/EntryTransfer.h"
#include "OrvoCollectorAgent/Runtime/TransferChannel.h"
#include "OrvoCollectorAgent/Store/CollectorStore.h"
#include "OrvoCollectorKit/Walk/StreamingHasher.h"
#include "OrvoCollectorKit/Wire/RFC3339.h"
#include "tests/support/StoreTestSupport.h"
#include "tests/support/TestSupport.h"

namespace orvo::test {

// One call of the scripted channel: whether the upload opens (started is
// called), a location the server names, something done while sending, then
// an answer or a failure.
struct ChannelStep {
    bool opens = true;
    std::optional<std::string> location;
    std::function<void()> during;
    std::function<CompleteResponse()> answer;  // may throw
};

struct ChannelCall {
    std::string manifestID;
    std::int64_t ordinal = 0;
    std::int64_t byteCount = 0;
    std::optional<std::string> resumeLocation;
    std::optional<StoredUpload> upload;  // as the channel was handed it
};

class ScriptedChannel final : public TransferChannel {
public:
    std::deque<ChannelStep> script;
    std::vector<ChannelCall> calls;
    // The chunk size the sessions name: small, so the test contents take
    // several requests and their sessions are kept to resume.
    std::int64_t chunkSize = 8;

    CompleteResponse transfer(const std::string& manifestID, std::int64_t ordinal, const ChunkSource& content,
                              const std::function<void()>& started, const TransferResume& resume) override {
        calls.push_back({manifestID, ordinal, content.byteCount(),
                         resume.upload ? resume.upload->tusLocation : std::nullopt, resume.upload});
        if (script.empty()) throw std::logic_error("unscripted transfer");
        ChannelStep step = std::move(script.front());
        script.pop_front();
        if (!step.opens) return step.answer();
        started();
        if (step.location) {
            StoredUpload upload = resume.upload.value_or(StoredUpload{manifestID, ordinal, {}, {}, {}});
            upload.session.uploadSessionId = "session-of-" + manifestID;
            upload.session.protocol = "tus";
            upload.session.chunkSizeBytes = chunkSize;
            upload.tusLocation = *step.location;
            resume.remember(upload);
        }
        if (step.during) step.during();
        content.verifyUnchanged();
        return step.answer();
    }
};

// The entry as the file walk gives it for an item with that stat: its file id
// and times, which make up the stamp it was walked with.
inline ManifestEntry walkedWith(ManifestEntry entry, const struct stat& st) {
    entry.providerIds = ManifestEntry::ProviderIds{
        {"file_id", "ext4:" + std::to_string(static_cast<std::int64_t>(st.st_dev)) + ":" + std::to_string(st.st_ino)}};
    entry.times = EntryTimes{"ext4",
                             {{"mtime", RFC3339::format(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)},
                              {"ctime", RFC3339::format(st.st_ctim.tv_sec, st.st_ctim.tv_nsec)}}};
    return entry;
}

inline ManifestEntry walked(ManifestEntry entry, const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path);
    return walkedWith(std::move(entry), st);
}

inline CompleteResponse verifiedAnswer(std::optional<std::string> sha) { return {"verified", std::move(sha), "now"}; }

// A channel step's answer: always `r`.
inline std::function<CompleteResponse()> answers(CompleteResponse r) {
    return [r] { return r; };
}

class TransferFixture : public ::testing::Test {
protected:
    TempDir dir;
    std::filesystem::path base = std::filesystem::canonical(dir.path());
    std::filesystem::path staging = base / "state" / "staging";
    std::filesystem::path home = base / "home";
    std::shared_ptr<CollectorStore> store =
        std::make_shared<CollectorStore>((base / "state" / "queue.sqlite").string());
    std::shared_ptr<ScriptedChannel> channel = std::make_shared<ScriptedChannel>();
    EntryTransfer transfer{store, channel, nullptr, [] { return std::string("2026-01-01T00:00:00Z"); }, nullptr};
    int walks = 0;

    TransferFixture() {
        std::filesystem::create_directories(staging);
        std::filesystem::create_directories(home);
    }

    // A file of the custodian and the entry that declares it, with the stamp
    // it was walked with.
    ManifestEntry fileEntry(const std::string& id, const std::string& content, Tier tier = Tier::T1) {
        const auto path = home / id;
        writeFile(path, content);
        return walked(storeEntry(id, EntrySpec()
                                         .locator(path.string())
                                         .size(static_cast<std::int64_t>(content.size()))
                                         .sha256(StreamingHasher::oneShot(content))
                                         .tier(tier)),
                      path.string());
    }

    // Records the entries in a new walk, each declared under manifest "m1" at
    // its position (unless declared is false), with the given content refs.
    void declare(const std::vector<ManifestEntry>& entries, const std::map<std::string, std::string>& refs = {},
                 bool declared = true) {
        const std::string walk = "w" + std::to_string(++walks);
        store->beginWalk(walk, "full", std::nullopt, "t0");
        store->recordSource(walk, "files", SourceOutput{entries, refs}, "t1");
        std::int64_t ordinal = 0;
        for (const auto& e : entries)
            if (declared) store->transition(e.entryId, EntryState::declared, std::nullopt, "m1", ordinal++, "t2");
    }

    CollectorStore::QueueItem row(const std::string& id) {
        auto item = store->queueItem(id);
        EXPECT_TRUE(item.has_value()) << id;
        return item.value_or(CollectorStore::QueueItem{});
    }
};

}  // namespace orvo::test
