#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvoCollectorAgent/Sources/SourceContext.h"
#include "OrvoCollectorKit/Walk/FileSystemSource.h"

namespace orvo {

// Undoes the ">From " quoting of mboxrd message lines, a chunk at a time:
// a line of one or more ">" followed by "From " loses one ">".
//
// Used only for a file known to be mboxrd. The two variants quote a body
// line "From " alike (">From ") and differ for a line that already began
// with ">"s and "From ": mboxo leaves it as it was, mboxrd adds one ">". No
// reader can tell from the bytes which one wrote a file, and unquoting an
// mboxo file turns a body line ">From " into "From "; a file of unknown
// variant is therefore staged as stored, and its quoted lines counted.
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
// where the key is MboxMessageKey's (the message's own Message-ID, twins
// told apart by their order) in an mbox file, the unique name in a Maildir folder (files that share it but are not one file
// are told apart by ":" and their inode, all but the lowest) and the path
// below "cur" in a cache.
// Folder and file names are written by locatorName; a record keeps the raw
// bytes of a name that is not UTF-8 ("folder_hex", "file_hex").
// An mbox message is left out as changed while read only when its own bytes
// changed during its copy: mail appended to the file leaves it as it was. An
// mbox file that moved while it was read (rewritten, emptied, replaced) is
// read again, and named as changing after a few reads that each saw it move;
// a Maildir message renamed while its folder is read is followed by its key.
// A message kept in two stores (a local folder and a cache) is an entry
// for each stored file.
struct LocalMailStores {
    SourceContext context;

    // How a place keeps its store: Thunderbird's folder of profiles, a
    // client's folder of Maildir folders and mbox files, a client's cache
    // (files below "cur"), the ~/mbox file, Apple Mail's folder (read by
    // MailSource).
    enum class PlaceKind { thunderbird, folders, cache, mboxFile, appleMail };
    // Where a mail client keeps its store: its locators' store name and its
    // path below the home.
    struct Place {
        std::string_view store;
        std::string_view path;
        PlaceKind kind;
    };
    // Every place mail is looked for, in the walk's order: the one table for
    // the walk and for telling whether this computer has mail at all.
    static constexpr std::array<Place, 9> places{{
        {"thunderbird", ".thunderbird", PlaceKind::thunderbird},
        {"thunderbird-snap", "snap/thunderbird/common/.thunderbird", PlaceKind::thunderbird},
        {"thunderbird-flatpak", ".var/app/org.mozilla.Thunderbird/.thunderbird", PlaceKind::thunderbird},
        {"evolution", ".local/share/evolution/mail", PlaceKind::folders},
        {"evolution-cache", ".cache/evolution/mail", PlaceKind::cache},
        {"kmail", ".local/share/local-mail", PlaceKind::folders},
        {"maildir", "Maildir", PlaceKind::folders},
        {"mbox", "mbox", PlaceKind::mboxFile},
        {"apple_mail", "Library/Mail", PlaceKind::appleMail},
    }};

    // Whether a place under `home` holds a store: a Thunderbird profile (one
    // profiles.ini names, or a folder with prefs.js, Mail or ImapMail), a
    // Maildir folder (with "cur" or "new") or an mbox file among a client's
    // folders, a cached folder ("cur") in a cache, a ~/mbox file, a version
    // folder of Apple Mail. Empty folders a client made are none. A place
    // that is there but cannot be looked into, or a link, counts: the walk
    // reports what it finds. Looked at through `fs` when given, else on this
    // computer's disk.
    static bool anyStore(const std::string& home, const FileSystemSource* fs);

    // One client's store: its root (a folder, or the ~/mbox file) and the
    // folder that its folder paths are written relative to. A cached store
    // keeps each folder's messages as files below its "cur" folder, and
    // nothing else in it is a message. `root` and `base` are the paths the
    // owner knows them by; `path` is where the root is read (its links
    // resolved), the same as `root` when none lies on the way.
    struct Store {
        std::string name;
        std::string root;
        std::string base;
        bool cached = false;
        std::string path;
        // Named by the owner's own settings (a profile in profiles.ini): its
        // absence is reported, not taken as a client never installed.
        bool named = false;
        // The store's mbox files are known to be quoted as mboxrd.
        bool mboxrd = false;
    };

    // A folder to walk: where it is read, the path its owner knows it by,
    // that path as its locators show it (each name below the store's base
    // as locatorName writes it), and the folders above it in the walk
    // (device, inode), which a link must not lead back to.
    struct Folder {
        std::string path;
        std::string shown;
        std::string display;
        std::vector<std::pair<std::int64_t, std::uint64_t>> above;
    };

    // A folder's name, or a message file's, as locators write it, one to
    // one: a "%" is "%25" and every byte that is not part of valid UTF-8 is
    // "%XX"; all other text is as it is. Percent-decoding gives the bytes
    // back, so two names never share a locator, however they are spelled.
    static std::string locatorName(std::string_view name);
    // A path's names below `base`, each as locatorName writes it, after
    // `base` as it is.
    static std::string locatorPath(const std::string& base, const std::string& path);

    // Appends the entries of every store, in the order of `stores`.
    void collect(SourceOutput& output) const;

    // The stores of this home: the profiles of each Thunderbird that its
    // profiles.ini names (relative to its folder or anywhere), then the other
    // folders in it in name order. A Thunderbird folder that cannot be
    // listed, or a profile it names that cannot be reached, adds an error
    // entry.
    std::vector<Store> stores(SourceOutput& output) const;

    // A Thunderbird profile: the client's store name ("thunderbird",
    // "thunderbird-snap", "thunderbird-flatpak"), the path its owner knows
    // it by, where it is read (links resolved) and the folder its locators
    // are written from.
    struct Profile {
        std::string client;
        std::string shown;
        std::string path;
        std::string base;
    };
    // Every profile of every Thunderbird, each once: those profiles.ini
    // names, then the other folders beside it in name order. A Thunderbird
    // folder that cannot be listed, or a profile it names that cannot be
    // reached, adds an error entry.
    std::vector<Profile> profiles(SourceOutput& output) const;

    // The folders outside the profile that its prefs.js gives its mail
    // accounts (an account's messages moved elsewhere), each a store of its
    // own; one that is gone or not the custodian's adds an error entry.
    void accountFolders(const Profile& profile, std::vector<Store>& result, SourceOutput& output) const;

    // Where a symbolic link met on the way leads. It is followed only when
    // the custodian owns it and its target lies in the home or on a mount
    // whose root the custodian owns; the hard exclusions apply to the target.
    struct Followed {
        std::optional<std::string> path;     // the target, links resolved
        std::optional<FileInfo> info;        // the target itself
        std::optional<std::string> refused;  // errno name: the link leads nowhere it may
    };
    Followed follow(const std::string& link) const;

    void walkStore(const Store& store, SourceOutput& output) const;
    void collectMbox(const Store& store, const std::string& path, const std::string& shown,
                     const std::string& display, const FileInfo& info, SourceOutput& output) const;
    void collectMaildir(const Store& store, const Folder& folder, SourceOutput& output) const;
    void collectCached(const Store& store, const Folder& folder, SourceOutput& output) const;
};

}  // namespace orvo
