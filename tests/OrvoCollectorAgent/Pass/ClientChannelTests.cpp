// The program's transfer channel with the entry transfer against the
// reference server: uploads cut mid-way go on with the session that created
// them (also in a later run), a session the server refuses definitely is
// replaced, uploads under random faults cost little more than their bytes,
// content the server holds already is settled as held, walked items are read
// from their walk root whatever their names, and an item changed before or
// while it is sent, or without the declared bytes, is never completed. And materializeEntry: a
// photo entry's content streamed again from the library into the transfer
// folder of the staging area; anything else refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <random>

#include "OrvoCollectorAgent/Runtime/EntryTransfer.h"
#include "OrvoCollectorAgent/Sources/PhotosSource.h"
#include "OrvoCollectorKit/Client/ResumableTransfer.h"
#include "OrvoCollectorKit/Walk/FileDescriptor.h"
#include "OrvoCollectorKit/Wire/JCS.h"
#include "OrvoCollectorKit/Wire/RFC3339.h"
#include "Platform/Linux/CurlHTTPSession.h"
#include "OrvoCollectorAgent/Pass/ClientChannel.h"
#include "OrvoCollectorAgent/Pass/PassEnvironment.h"
#include "tests/OrvoCollectorAgent/Runtime/TransferFixture.h"
#include "tests/Platform/Linux/UploadFlow.h"
#include "tests/support/ReferenceServer.h"
#include "tests/support/PersonalDataFakes.h"
#include "tests/support/TestSupport.h"

namespace orvo::test {
namespace {

namespace fs = std::filesystem;

TEST(MaterializeEntry, PhotoEntriesOnlyAndOnlyWithALibrary) {
    TempDir dir;
    auto library = std::make_shared<FakePhotoLibrary>();
    PhotoAsset asset;
    asset.localIdentifier = "A/L0/001";
    asset.resources = {{"photo", "IMG_1.JPG", "public.jpeg"}};
    library->add(asset, {{"the photo's bytes"}});
    SourceContext context;
    context.stagingDirectory = (dir / "walk").string();
    context.limits.maxObjectBytes = 1 << 20;
    std::atomic<int> n = 0;
    context.mintID = [&n] { return "entry-" + std::to_string(++n); };
    const SourceOutput out = PhotosSource{context, library}.collect();
    ASSERT_EQ(out.entries.size(), 1u);
    const ManifestEntry& photo = out.entries[0];

    pass::PassEnvironment env;
    env.stagingFolder = (dir / "staging").string();
    env.sourceInputs.photos = library;
    const std::string path = pass::materializeEntry(env.sourceInputs, env.stagingFolder, photo);
    EXPECT_EQ(path, env.stagingFolder + "/transfer/entry-1");
    EXPECT_EQ(readFile(path), "the photo's bytes");

    ManifestEntry mail = photo;
    mail.source = EntrySource{"mail", "apple_mail"};
    // Not a photo; a photo, but no library to read it from.
    using Case = std::pair<const ManifestEntry*, std::shared_ptr<FakePhotoLibrary>>;
    for (const auto& [entry, photos] : {Case{&mail, library}, Case{&photo, nullptr}}) {
        env.sourceInputs.photos = photos;
        try {
            pass::materializeEntry(env.sourceInputs, env.stagingFolder, *entry);
            ADD_FAILURE() << entry->locator;
        } catch (const PhotosSource::MaterializeError& e) {
            EXPECT_EQ(e.errorCase(), PhotosSource::MaterializeError::Case::notAPhotoEntry);
        }
    }

    // The library's photo changed since the walk: the transfer is told so, and
    // withholds it instead of failing it.
    library->edit(asset.localIdentifier, 0, {"other bytes now"});
    env.sourceInputs.photos = library;
    EXPECT_THROW(pass::materializeEntry(env.sourceInputs, env.stagingFolder, photo), MaterializeChangedError);
}


// ---- The channel and the entry transfer against the reference server -------

using Outcome = FreezePlan::Outcome;
constexpr std::int64_t MiB = 1024 * 1024;

std::string randomContent(std::size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(gen());
    return out;
}

// The upload requests as they go out, with a hook run before each one (the
// tests queue server faults from it at a chosen point of an upload).
class HookedSession final : public HTTPSession {
public:
    explicit HookedSession(std::shared_ptr<HTTPSession> inner) : inner_(std::move(inner)) {}
    std::function<void(const HTTPRequest&)> before;
    HTTPResponse perform(const HTTPRequest& request) override {
        if (before) before(request);
        return inner_->perform(request);
    }

private:
    std::shared_ptr<HTTPSession> inner_;
};

JSONValue::Array requestsOf(const ReferenceServer& server, const std::string& route) {
    return JCS::parseText(server.recordedRequests(route)).member("requests")->asArray();
}

std::optional<std::string> recordedHeader(const JSONValue& request, const std::string& name) {
    for (const auto& pair : request.member("headers")->asArray()) {
        const auto& kv = pair.asArray();
        std::string key = kv[0].asString();
        for (auto& c : key) c = static_cast<char>(::tolower(static_cast<unsigned char>(c)));
        if (key == name) return kv[1].asString();
    }
    return std::nullopt;
}

std::int64_t bodyBytes(const JSONValue::Array& requests) {
    std::int64_t total = 0;
    for (const auto& r : requests) total += r.member("body_size")->asInt();
    return total;
}

class ChannelReferenceServerTest : public ::testing::Test {
protected:
    TempDir dir;
    fs::path base = fs::canonical(dir.path());
    fs::path home;
    std::string storePath;
    int starts = 0;
    std::unique_ptr<ReferenceServer> server;
    std::shared_ptr<CurlHTTPSession> http;
    std::shared_ptr<HookedSession> uploads;
    std::unique_ptr<UploadFlow> flow;

    // A server whose every begin-upload grants a new session, as an upload
    // server that keeps no session per entry does.
    // Each start has a home and a state folder of its own.
    void start(const std::string& mode, long long chunk) {
        const std::string n = std::to_string(++starts);
        home = base / ("home" + n);
        storePath = (base / ("state" + n) / "queue.sqlite").string();
        ReferenceServerOptions options;
        options.http = true;
        options.uploadMode = mode;
        options.chunkSize = chunk;
        server = std::make_unique<ReferenceServer>(options);
        server->configure(R"({"fresh_upload_sessions": true})");
        http = std::make_shared<CurlHTTPSession>();
        uploads = std::make_shared<HookedSession>(http);
        flow = std::make_unique<UploadFlow>(*server, http, "xzr_Channel-1");
        fs::create_directories(home);
    }

    // One run's entry transfer: its own store connection and the program's channel.
    struct Run {
        std::shared_ptr<CollectorStore> store;
        EntryTransfer transfer;
    };
    Run newRun() {
        auto store = std::make_shared<CollectorStore>(storePath);
        auto channel = std::make_shared<pass::ClientChannel>(
            std::shared_ptr<CollectorClient>(&flow->client(), [](CollectorClient*) {}), ResumableTransfer(uploads));
        const std::string root = home.string();
        return Run{store, EntryTransfer{store, channel, nullptr, [] { return RFC3339::now(); },
                                        [root] { return std::vector<std::string>{root}; }}};
    }

    // The entry of a walked file declared to the server and queued as declared.
    ManifestEntry queue(Run& run, const std::string& id, const std::string& content, const std::string& path,
                        const struct stat& st, const std::map<std::string, std::string>& refs = {}) {
        const auto size = static_cast<std::int64_t>(content.size());
        const std::string sha = StreamingHasher::oneShot(content);
        const std::string manifestID = flow->declare(size, sha);
        const ManifestEntry entry = walkedWith(storeEntry(id, EntrySpec().locator(path).size(size).sha256(sha)), st);
        run.store->beginWalk("w-" + id, "full", std::nullopt, "t0");
        run.store->recordSource("w-" + id, "files", SourceOutput{{entry}, refs}, "t1");
        run.store->transition(id, EntryState::declared, std::nullopt, manifestID, 0, "t2");
        return entry;
    }
    ManifestEntry queueFile(Run& run, const std::string& id, const std::string& content) {
        const fs::path path = home / id;
        writeFile(path, content);
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0);
        return queue(run, id, content, path.string(), st);
    }
    std::string manifestOf(Run& run, const std::string& id) { return *run.store->queueItem(id)->manifestID; }
    bool serverHolds(const std::string& content) const {
        return server->request("GET", server->controlURL() + "/objects/" + StreamingHasher::oneShot(content)).status ==
               200;
    }
};

// The first request that carries content (a tus PATCH or a multipart PUT)
// after `skip` of them is cut by the server after `after` bytes.
void cutContentRequest(HookedSession& session, const ReferenceServer& server, int skip, long long after) {
    auto seen = std::make_shared<int>(0);
    session.before = [&server, seen, skip, after](const HTTPRequest& request) {
        if (request.method != "PATCH" && request.method != "PUT") return;
        if ((*seen)++ != skip) return;
        const std::string route = request.method == "PATCH" ? "tus_patch" : "mp_put";
        server.injectFault(R"({"route":")" + route + R"(","drop_after_bytes":)" + std::to_string(after) + "}");
    };
}

TEST_F(ChannelReferenceServerTest, AnUploadCutMidwayGoesOnWithItsOwnSessionInALaterRun) {
    for (const std::string mode : {"tus", "multipart"}) {
        SCOPED_TRACE(mode);
        start(mode, 4 * MiB);
        const std::string content = randomContent(static_cast<std::size_t>(12 * MiB), 7);
        Run first = newRun();
        const ManifestEntry entry = queueFile(first, "big", content);
        // The second of three chunks or parts is cut after 1 MiB, and the run
        // may wait no longer (it is being stopped).
        cutContentRequest(*uploads, *server, 1, MiB);
        first.transfer.mayWait = [](Tier) { return false; };
        EXPECT_EQ(first.transfer.send(entry, manifestOf(first, "big"), 0), Outcome::notCounted());
        EXPECT_EQ(first.store->queueItem("big")->state, EntryState::uploaded);
        ASSERT_TRUE(first.store->uploadSession("big"));
        uploads->before = nullptr;

        // A later run, with nothing but the store to go on.
        Run second = newRun();
        EXPECT_EQ(second.transfer.send(entry, manifestOf(second, "big"), 0), Outcome::verified());
        EXPECT_EQ(second.store->queueItem("big")->state, EntryState::verified);
        EXPECT_TRUE(serverHolds(content));
        EXPECT_EQ(second.store->uploadSession("big"), std::nullopt);

        // One session only, and nothing sent twice but the cut chunk's start.
        const auto begins = requestsOf(*server, "upload_begin");
        EXPECT_EQ(begins.size(), 1u);
        if (mode == "tus") {
            const auto posts = requestsOf(*server, "tus_post");
            const auto heads = requestsOf(*server, "tus_head");
            EXPECT_EQ(posts.size(), 1u);
            ASSERT_EQ(heads.size(), 1u);
            EXPECT_EQ(heads[0].member("status")->asInt(), 200);
            EXPECT_EQ(recordedHeader(heads[0], "x-signature"), recordedHeader(posts.at(0), "x-signature"));
            // The server received every byte once.
            EXPECT_EQ(bodyBytes(requestsOf(*server, "tus_patch")), 12 * MiB);
        } else {
            std::vector<std::string> paths;
            for (const auto& put : requestsOf(*server, "mp_put")) paths.push_back(put.member("path")->asString());
            ASSERT_EQ(paths.size(), 4u);
            EXPECT_EQ(paths[0].substr(paths[0].rfind('/')), "/1");
            EXPECT_EQ(paths[1].substr(paths[1].rfind('/')), "/2");  // cut
            EXPECT_EQ(paths[2].substr(paths[2].rfind('/')), "/2");
            EXPECT_EQ(paths[3].substr(paths[3].rfind('/')), "/3");
        }
        EXPECT_EQ(JCS::parseText(server->failedRequests()).member("requests")->asArray().size(), 0u)
            << server->failedRequests();
    }
}

// A content request that fails in passing (cut, 5xx with or without
// Retry-After) is tried again within the same attempt, from where the server
// stopped: the entry is verified by one send, under one session, with only
// the failed requests' bytes sent again.
TEST_F(ChannelReferenceServerTest, AFailedContentRequestIsTriedAgainWithinTheAttemptFromWhereTheServerStopped) {
    struct Case {
        const char* mode;
        const char* fault;  // "{route}" is the content route
    };
    const Case cases[] = {
        {"tus", R"({"route":"{route}","drop_after_bytes":1000})"},
        {"tus", R"({"route":"{route}","status":503,"code":"unavailable","retry_after":0})"},
        {"tus", R"({"route":"{route}","drop_response":true})"},
        {"multipart", R"({"route":"{route}","drop_after_bytes":1000})"},
        {"multipart", R"({"route":"{route}","status":500,"code":"internal_error"})"},
        {"multipart", R"({"route":"{route}","status":429,"code":"slow_down","retry_after_s":0})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.fault);
        start(c.mode, MiB);
        const std::string content = randomContent(static_cast<std::size_t>(3 * MiB), 21);
        Run run = newRun();
        const ManifestEntry entry = queueFile(run, "e", content);
        std::string fault = c.fault;
        fault.replace(fault.find("{route}"), 7, std::string(c.mode) == "tus" ? "tus_patch" : "mp_put");
        // The second content request fails.
        auto seen = std::make_shared<int>(0);
        uploads->before = [this, seen, fault](const HTTPRequest& request) {
            if ((request.method == "PATCH" || request.method == "PUT") && (*seen)++ == 1) server->injectFault(fault);
        };
        EXPECT_EQ(run.transfer.send(entry, manifestOf(run, "e"), 0), Outcome::verified());
        uploads->before = nullptr;
        EXPECT_TRUE(serverHolds(content));
        EXPECT_EQ(requestsOf(*server, "upload_begin").size(), 1u);
        EXPECT_EQ(requestsOf(*server, "upload_complete").size(), 1u);
        const std::int64_t sent = bodyBytes(requestsOf(*server, std::string(c.mode) == "tus" ? "tus_patch" : "mp_put"));
        EXPECT_LE(sent, 4 * MiB) << sent;
        if (std::string(c.mode) == "tus") {
            EXPECT_EQ(requestsOf(*server, "tus_post").size(), 1u);
        }
    }
}

TEST_F(ChannelReferenceServerTest, ASessionTheServerRefusesDefinitelyIsReplacedByANewOne) {
    struct Case {
        const char* mode;
        std::vector<std::string> faults;  // queued before the second attempt
    };
    const std::vector<Case> cases = {
        {"tus", {R"({"route":"tus_head","status":410,"code":"upload_gone"})",
                 R"({"route":"tus_post","status":404,"code":"unknown_upload_session"})"}},
        {"multipart", {R"({"route":"mp_put","status":404,"code":"unknown_upload_session"})"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        start(c.mode, MiB);
        const std::string content = randomContent(static_cast<std::size_t>(3 * MiB), 8);
        Run run = newRun();
        const ManifestEntry entry = queueFile(run, "e", content);
        cutContentRequest(*uploads, *server, 1, 1000);
        run.transfer.mayWait = [](Tier) { return false; };  // stopped meanwhile
        EXPECT_EQ(run.transfer.send(entry, manifestOf(run, "e"), 0), Outcome::notCounted());
        run.transfer.mayWait = nullptr;
        uploads->before = nullptr;
        const std::string kept = run.store->uploadSession("e").value().session;
        for (const auto& fault : c.faults) server->injectFault(fault);

        EXPECT_EQ(run.transfer.send(entry, manifestOf(run, "e"), 0), Outcome::verified());
        EXPECT_TRUE(serverHolds(content));
        const auto begins = requestsOf(*server, "upload_begin");
        EXPECT_EQ(begins.size(), 2u);
        const auto completes = requestsOf(*server, "upload_complete");
        ASSERT_EQ(completes.size(), 1u);
        // Completed under the new session, not the refused one.
        const std::string oldSession =
            *JCS::parseText(kept).member("upload_session_id")->ifString();
        EXPECT_EQ(completes[0].member("body_text")->asString().find(oldSession), std::string::npos);
    }
}

TEST_F(ChannelReferenceServerTest, ContentTheServerHoldsAlreadyIsSettledAsHeld) {
    start("tus", MiB);
    struct Case {
        const char* route;
    };
    int n = 0;
    for (const Case c : {Case{"upload_begin"}, Case{"upload_complete"}}) {
        SCOPED_TRACE(c.route);
        Run run = newRun();
        const std::string id = "e" + std::to_string(n++);
        const ManifestEntry entry = queueFile(run, id, randomContent(1000, static_cast<unsigned>(n)));
        server->injectFault(std::string(R"({"route":")") + c.route +
                            R"(","status":409,"code":"upload_not_needed","message":"the server holds this content"})");
        EXPECT_EQ(run.transfer.send(entry, manifestOf(run, id), 0), Outcome::held());
        EXPECT_EQ(run.store->queueItem(id)->state, EntryState::verified);
        EXPECT_EQ(run.store->queueItem(id)->reason, std::nullopt);
        EXPECT_EQ(run.store->uploadSession(id), std::nullopt);
    }
}

TEST_F(ChannelReferenceServerTest, A12MiBFileUnderRandomUploadFaultsCostsAtMostHalfAgainItsBytes) {
    for (const std::string mode : {"tus", "multipart"}) {
        SCOPED_TRACE(mode);
        start(mode, MiB);
        const std::string content = randomContent(static_cast<std::size_t>(12 * MiB), 9);
        Run run = newRun();
        const ManifestEntry entry = queueFile(run, "big", content);
        server->configure(R"({"chaos": 0.1, "chaos_seed": 3})");
        Outcome outcome = Outcome::notCounted();
        for (int attempt = 0; attempt < 60 && outcome == Outcome::notCounted(); ++attempt) {
            if (attempt % 3 == 2) run = newRun();  // now and then a new run
            outcome = run.transfer.send(entry, manifestOf(run, "big"), 0);
        }
        server->configure(R"({"chaos": 0})");
        EXPECT_EQ(outcome, Outcome::verified());
        EXPECT_TRUE(serverHolds(content));
        const std::int64_t sent = bodyBytes(requestsOf(*server, mode == "tus" ? "tus_patch" : "mp_put"));
        EXPECT_LE(sent, 12 * MiB * 3 / 2) << sent;
        // Never a request with another session's signature.
        const JSONValue recorded = JCS::parseText(server->recordedRequests());
        for (const auto& r : recorded.member("requests")->asArray()) {
            const auto* code = r.member("error_code");
            EXPECT_FALSE(code && code->ifString() && *code->ifString() == "invalid_upload_signature")
                << r.member("path")->asString();
        }
    }
}

// ---- Walked items read from their walk root ---------------------------------

// Makes the folders of `relative` below `anchor` one at a time (a path longer
// than PATH_MAX cannot be named whole) and writes the file at its end; gives
// the file's stat.
struct stat makeDeepFile(const fs::path& anchor, const std::string& relative, const std::string& content) {
    FileDescriptor at(::open(anchor.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
    std::size_t start = 0;
    for (std::size_t slash; (slash = relative.find('/', start)) != std::string::npos; start = slash + 1) {
        const std::string name = relative.substr(start, slash - start);
        ::mkdirat(at.get(), name.c_str(), 0700);
        at.reset(::openat(at.get(), name.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
        if (at.get() < 0) throw std::runtime_error("cannot open " + name);
    }
    const std::string name = relative.substr(start);
    FileDescriptor file(::openat(at.get(), name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600));
    if (file.get() < 0 || ::write(file.get(), content.data(), content.size()) != static_cast<ssize_t>(content.size()))
        throw std::runtime_error("cannot write " + name);
    struct stat st {};
    ::fstat(file.get(), &st);
    return st;
}

TEST_F(ChannelReferenceServerTest, WalkedItemsAreSentWhateverTheirNamesAndPathLengths) {
    start("tus", MiB);
    Run run = newRun();
    // A name that is not UTF-8: the locator shows U+FFFD, the content ref holds the raw path.
    const std::string latin1 = std::string("caf") + char(0xE9) + ".txt";
    const std::string raw = (home / latin1).string();
    const std::string accented = randomContent(5000, 11);
    const struct stat st1 = makeDeepFile(home, latin1, accented);
    const ManifestEntry named =
        queue(run, "latin1", accented, (home / "caf\xEF\xBF\xBD.txt").string(), st1, {{"latin1", raw}});
    // A path longer than PATH_MAX, made one folder at a time.
    std::string deep;
    for (int i = 0; i < 30; ++i) deep += std::string(200, static_cast<char>('a' + i % 26)) + "/";
    deep += "deep.bin";
    const std::string deepContent = randomContent(70000, 12);
    const struct stat st2 = makeDeepFile(home, deep, deepContent);
    ASSERT_GT((home / deep).string().size(), static_cast<std::size_t>(PATH_MAX));
    const ManifestEntry longOne = queue(run, "deep", deepContent, (home / deep).string(), st2);

    EXPECT_EQ(run.transfer.send(named, manifestOf(run, "latin1"), 0), Outcome::verified());
    EXPECT_EQ(run.transfer.send(longOne, manifestOf(run, "deep"), 0), Outcome::verified());
    EXPECT_TRUE(serverHolds(accented));
    EXPECT_TRUE(serverHolds(deepContent));
    // The deep tree cannot be named whole: rm removes it folder by folder.
    EXPECT_EQ(std::system(("rm -rf '" + (home / deep.substr(0, 200)).string() + "'").c_str()), 0);
}

TEST_F(ChannelReferenceServerTest, AParentFolderSwappedForALinkAfterTheWalkIsNotRead) {
    start("tus", MiB);
    Run run = newRun();
    const std::string content = randomContent(4000, 13);
    fs::create_directories(home / "docs");
    const fs::path path = home / "docs" / "report.pdf";
    writeFile(path, content);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    const ManifestEntry entry = queue(run, "report", content, path.string(), st);
    // After the walk: the same bytes outside the root, and the folder a link to them.
    const fs::path outside = base / "outside";
    fs::create_directories(outside);
    writeFile(outside / "report.pdf", content);
    fs::rename(home / "docs", base / "moved-docs");
    fs::create_directory_symlink(outside, home / "docs");

    EXPECT_EQ(run.transfer.send(entry, manifestOf(run, "report"), 0),
              Outcome::withheld(WithheldEntry::Reason::source_changed_before_transfer));
    EXPECT_EQ(run.store->queueItem("report")->reason, NotFrozenReason::sourceChangedBeforeTransfer);
    EXPECT_TRUE(requestsOf(*server, "upload_begin").empty());
    EXPECT_TRUE(requestsOf(*server, "tus_patch").empty());
    EXPECT_FALSE(serverHolds(content));
}

// ---- An item opened once for its upload -------------------------------------

// Changes of an item after the walk, made before the upload or while it is
// sent (before its last content request): the item is never completed, and
// a change before the upload begins none. The cases where its folder moves
// leave the file sent untouched: only its name no longer reaches it.
TEST_F(ChannelReferenceServerTest, AnItemChangedBeforeOrWhileItIsSentIsNeverCompleted) {
    start("tus", MiB);
    struct Case {
        const char* name;
        std::size_t size;
        bool whileSent;
        std::function<void(const fs::path& folder)> change;
    };
    const auto renamedOver = [](const fs::path& folder) {
        writeFile(folder / "item.new", readFile(folder / "item"));
        fs::rename(folder / "item.new", folder / "item");
    };
    const auto grown = [](const fs::path& folder) { std::ofstream(folder / "item", std::ios::app) << "more"; };
    const auto rewritten = [](const fs::path& folder) {
        std::string bytes = readFile(folder / "item");
        bytes[0] = static_cast<char>(bytes[0] + 1);
        writeFile(folder / "item", bytes);
    };
    const auto lookAlikeInPlace = [](const fs::path& folder) {
        const std::string bytes = readFile(folder / "item");
        fs::rename(folder, folder.string() + ".away");
        writeFile(folder / "item", bytes);
    };
    const auto linkToLookAlike = [this](const fs::path& folder) {
        const std::string bytes = readFile(folder / "item");
        const fs::path elsewhere = base / ("elsewhere-" + folder.filename().string());
        writeFile(elsewhere / "item", bytes);
        fs::rename(folder, folder.string() + ".away");
        fs::create_directory_symlink(elsewhere, folder);
    };
    const std::size_t one = 1000, several = static_cast<std::size_t>(3 * MiB);
    const Case cases[] = {
        {"renamed over by a copy before the upload", one, false, renamedOver},
        {"grown while sent in one request", one, true, grown},
        {"grown while sent in several", several, true, grown},
        {"rewritten in place while sent in one request", one, true, rewritten},
        {"rewritten in place while sent in several", several, true, rewritten},
        {"renamed over by a copy while sent", one, true, renamedOver},
        {"its folder moved away and a look-alike put in its place while sent", one, true, lookAlikeInPlace},
        {"its folder swapped for a link to a look-alike while sent", several, true, linkToLookAlike},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "e" + std::to_string(n++);
        const fs::path folder = home / ("d-" + id);
        const std::string content = randomContent(c.size, static_cast<unsigned>(30 + n));
        writeFile(folder / "item", content);
        struct stat st {};
        ASSERT_EQ(::lstat((folder / "item").c_str(), &st), 0);
        Run run = newRun();
        const ManifestEntry entry = queue(run, id, content, (folder / "item").string(), st);
        const std::size_t begins = requestsOf(*server, "upload_begin").size();
        const std::size_t completes = requestsOf(*server, "upload_complete").size();
        if (c.whileSent) {
            // Before the last content request goes out.
            const auto last = static_cast<int>((c.size + MiB - 1) / MiB) - 1;
            auto seen = std::make_shared<int>(0);
            uploads->before = [seen, last, folder, change = c.change](const HTTPRequest& request) {
                if (request.method == "PATCH" && (*seen)++ == last) change(folder);
            };
        } else {
            c.change(folder);
        }
        const Outcome outcome = run.transfer.send(entry, manifestOf(run, id), 0);
        uploads->before = nullptr;
        EXPECT_EQ(outcome, Outcome::withheld(c.whileSent ? WithheldEntry::Reason::unstable
                                                         : WithheldEntry::Reason::source_changed_before_transfer));
        EXPECT_EQ(requestsOf(*server, "upload_begin").size(), begins + (c.whileSent ? 1 : 0));
        EXPECT_EQ(requestsOf(*server, "upload_complete").size(), completes);
        EXPECT_EQ(run.store->queueItem(id)->state, EntryState::notFrozen);
    }
}

// A file that carries its walked stamp but not the declared bytes: the bytes
// sent are compared with the declared digest before the upload is completed
// (from the bytes as they were sent, or from the file again after a request
// was cut), so the server is never asked to complete it.
TEST_F(ChannelReferenceServerTest, AFileWithOtherBytesThanDeclaredIsNeverCompleted) {
    start("tus", MiB);
    struct Case {
        const char* name;
        std::size_t size;
        int cut;  // the content request cut after 1000 bytes, or -1
    };
    const Case cases[] = {
        {"one request", 1000, -1},
        {"several requests", static_cast<std::size_t>(3 * MiB), -1},
        {"several requests, one of them cut and sent again", static_cast<std::size_t>(3 * MiB), 1},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "x" + std::to_string(n++);
        const std::string declared = randomContent(c.size, static_cast<unsigned>(50 + n));
        std::string actual = declared;
        actual[c.size / 2] = static_cast<char>(actual[c.size / 2] + 1);
        writeFile(home / id, actual);
        struct stat st {};
        ASSERT_EQ(::lstat((home / id).c_str(), &st), 0);
        Run run = newRun();
        const ManifestEntry entry = queue(run, id, declared, (home / id).string(), st);
        const std::size_t completes = requestsOf(*server, "upload_complete").size();
        if (c.cut >= 0) cutContentRequest(*uploads, *server, c.cut, 1000);
        EXPECT_EQ(run.transfer.send(entry, manifestOf(run, id), 0),
                  Outcome::withheld(WithheldEntry::Reason::source_changed_before_transfer));
        uploads->before = nullptr;
        EXPECT_EQ(requestsOf(*server, "upload_complete").size(), completes);
        EXPECT_EQ(run.store->queueItem(id)->reason, NotFrozenReason::sourceChangedBeforeTransfer);
        EXPECT_EQ(run.store->queueItem(id)->transportMismatches, 0);
    }
}

}  // namespace
}  // namespace orvo::test
