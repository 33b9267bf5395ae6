#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvoCollectorAgent/Sources/SourceContext.h"

namespace orvo {

// Undoes the ">From " quoting of mbox message lines, a chunk at a time.
//
// Every mbox is read as mboxrd: a line of one or more ">" followed by
// "From " loses one ">". The two variants quote a body line "From " alike
// (">From ") and differ only for a line that already began with ">"s and
// "From ": mboxo leaves it as it was, mboxrd adds one ">". So a file without
// a ">>From " line reads the same under both rules, and a file with one is
// taken as mboxrd: mboxrd writes such a line for every body line ">From "
// (common in mail forwarded out of any mbox), while in mboxo it needs a body
// line that was ">>From " to begin with. Thunderbird writes and reads its
// folders the same way. What mboxo lost when it wrote (whether a ">From "
// was a quoted "From ") cannot be recovered by any reader; the number of
// lines changed is recorded with each message.
class MboxUnquoter {
public:
    // Appends the unquoted form of the next bytes of the message to `out`.
    void feed(std::string_view bytes, std::string& out);
    // Ends the message: a line start held back is given out unchanged.
    void finish(std::string& out);
    std::int64_t linesUnquoted() const noexcept { return unquoted_; }

private:
    void release(std::string& out);

    // At the start of a line: the ">"s and the letters of "From " seen so
    // far and held back (counted, so a line of a million ">"s costs nothing).
    bool atLineStart_ = true;
    std::int64_t quotes_ = 0;
    std::size_t matched_ = 0;
    std::int64_t unquoted_ = 0;
};

// Messages of the local stores of Linux mail clients under the home:
// Thunderbird profiles (mbox files, or Maildir folders where Thunderbird was
// set to keep them so; installed as a package, a snap or a flatpak),
// Evolution (its local Maildir folders and the messages it caches from
// IMAP accounts), KMail (Maildir), ~/Maildir and ~/mbox.
// Each message becomes a "mail" entry whose bytes are staged as an ".eml"
// file, with the decoded headers, date window and staging rules of the
// Apple Mail layout; its locator is "mail:<store>/<folder path>/<key>",
// where the key is the separator's byte offset in an mbox file, the
// unique name in a Maildir folder and the path below "cur" in a cache.
// A message kept in two stores (a local folder and a cache) is an entry
// for each stored file.
struct LocalMailStores {
    SourceContext context;

    // One client's store: its root (a folder, or the ~/mbox file) and the
    // folder that its folder paths are written relative to. A cached store
    // keeps each folder's messages as files below its "cur" folder, and
    // nothing else in it is a message.
    struct Store {
        std::string name;
        std::string root;
        std::string base;
        bool cached = false;
    };

    // Appends the entries of every store, in the order of `stores`.
    void collect(SourceOutput& output) const;

    // The stores of this home; the profiles of Thunderbird in name order. A
    // Thunderbird folder that cannot be listed adds an error entry.
    std::vector<Store> stores(SourceOutput& output) const;

    void walkStore(const Store& store, SourceOutput& output) const;
    void collectMbox(const Store& store, const std::string& path, const FileInfo& info, SourceOutput& output) const;
    void collectMaildir(const Store& store, const std::string& folder, SourceOutput& output) const;
    void collectCached(const Store& store, const std::string& folder, SourceOutput& output) const;
};

}  // namespace orvo
