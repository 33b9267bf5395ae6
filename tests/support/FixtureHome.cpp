/*
 * Builds the fixture home as an ordered list of items in memory, then writes that list either to a
 * real folder or into a fake file system, and derives the expected walk results from it. Builder
 * appends items through push, which stamps each one with an mtime, and then addMissingFolders
 * fills in unlisted parent folders and sorts the list so that parents come first. make is the only
 * producer of the list. materialize and populate both rely on that parent-first order, and the
 * expected... queries only filter the same list by each item's Expect value.
 */
#include "tests/support/FixtureHome.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <stdexcept>

#include "tests/support/FakeFileSystemSource.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;

namespace orvo::test {

namespace {

// push derives every item's mtime from this base, and folders added by addMissingFolders take it
// unchanged.
constexpr std::int64_t baseMtime = 1709294400;  // 2024-03-01T12:00:00Z

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Runs a tool and returns its standard output; a non-zero exit throws with the tool name and its
// standard error, so make fails as soon as any tool fails.
std::string run(const std::vector<std::string>& argv) {
    ProcessResult r = runProcess(argv);
    if (r.exitCode != 0) throw std::runtime_error("fixture tool failed: " + argv[0] + ": " + r.err);
    return r.out;
}

// Appends items to the list it is given, which it does not own. xattr and mtime change whichever
// item was pushed last, so each call must directly follow the item it describes.
class Builder {
public:
    explicit Builder(std::vector<FixtureItem>& items) : items_(items) {}

    // Files default to Expect::entry with no rule; a rule string only matters when expect is
    // excluded.
    void file(const std::string& rel, Bytes content, FixtureItem::Expect expect = FixtureItem::Expect::entry,
              std::string rule = {}) {
        FixtureItem item;
        item.relPath = rel;
        item.kind = FixtureItem::Kind::file;
        item.content = std::move(content);
        item.expect = expect;
        item.rule = std::move(rule);
        push(std::move(item));
    }
    void text(const std::string& rel, std::string_view content, FixtureItem::Expect expect = FixtureItem::Expect::entry,
              std::string rule = {}) {
        file(rel, bytesOf(content), expect, std::move(rule));
    }
    // An excluded file gets a fixed short body unless one is passed in, as it is for the generated
    // keys.
    void excluded(const std::string& rel, const std::string& rule, std::string_view content = "fixture secret\n") {
        file(rel, bytesOf(content), FixtureItem::Expect::excluded, rule);
    }
    // Folders default to noEntry, because a walk passes through them without listing them.
    void dir(const std::string& rel, FixtureItem::Expect expect = FixtureItem::Expect::noEntry, std::string rule = {}) {
        FixtureItem item;
        item.relPath = rel;
        item.kind = FixtureItem::Kind::directory;
        item.expect = expect;
        item.rule = std::move(rule);
        push(std::move(item));
    }
    void link(const std::string& rel, const std::string& target, FixtureItem::Expect expect = FixtureItem::Expect::entry,
              std::string rule = {}) {
        FixtureItem item;
        item.relPath = rel;
        item.kind = FixtureItem::Kind::symlink;
        item.target = target;
        item.expect = expect;
        item.rule = std::move(rule);
        push(std::move(item));
    }
    // A FIFO always gets noEntry and no rule or content.
    void fifo(const std::string& rel) {
        FixtureItem item;
        item.relPath = rel;
        item.kind = FixtureItem::Kind::fifo;
        item.expect = FixtureItem::Expect::noEntry;
        push(std::move(item));
    }
    // Requires at least one item already pushed; the name is stored without the "user." prefix,
    // which materialize adds.
    void xattr(const std::string& name, Bytes value) { items_.back().xattrs.emplace_back(name, std::move(value)); }
    // Overrides the time stamped by push for the last item only.
    void mtime(std::int64_t seconds) { items_.back().mtime = seconds; }

    // Every folder above an item that is not listed itself becomes a plain folder item.
    void addMissingFolders() {
        // Seeding the set with every listed path means a folder listed explicitly, even after its
        // children as old.agilekeychain is, is never added a second time.
        std::set<std::string> known;
        for (const auto& item : items_) known.insert(item.relPath);
        std::vector<FixtureItem> extra;
        std::set<std::string> added;
        for (const auto& item : items_) {
            // Visits every '/' in turn: "Users/alice/Documents/a.txt" yields "Users",
            // "Users/alice" and "Users/alice/Documents". Backslashes are not matched, so they
            // never split a name.
            for (std::size_t slash = item.relPath.find('/'); slash != std::string::npos;
                 slash = item.relPath.find('/', slash + 1)) {
                std::string up = item.relPath.substr(0, slash);
                // insert reports true only the first time a path is seen, so each missing folder
                // is created once.
                if (known.insert(up).second) {
                    FixtureItem folder;
                    folder.relPath = up;
                    folder.kind = FixtureItem::Kind::directory;
                    folder.expect = FixtureItem::Expect::noEntry;
                    folder.mtime = baseMtime;
                    added.insert(up);
                    extra.push_back(std::move(folder));
                }
            }
        }
        // The added folders go in front, and the stable sort below orders everything by depth.
        items_.insert(items_.begin(), extra.begin(), extra.end());
        // Parents before children, so both writers can go in order.
        std::stable_sort(items_.begin(), items_.end(), [](const FixtureItem& a, const FixtureItem& b) {
            // Depth is the count of '/' characters. Stable sorting keeps builder order among items
            // of equal depth, so pushed items of the same depth stay in call order.
            return std::count(a.relPath.begin(), a.relPath.end(), '/') < std::count(b.relPath.begin(), b.relPath.end(), '/');
        });
        // A folder added here inside a covered folder is covered by the same rule.
        std::map<std::string, std::size_t> index;
        // After the sort every parent has fewer slashes and a smaller index, so it is already in
        // index when its child is reached and at() finds it. Inherited exclusions flow down chains
        // in one pass, for example from staging to staging/0a1b.
        for (std::size_t k = 0; k < items_.size(); ++k) {
            FixtureItem& item = items_[k];
            index[item.relPath] = k;
            // Only folders added here inherit; listed items keep the expect and rule they were
            // given.
            if (!added.count(item.relPath)) continue;
            std::size_t slash = item.relPath.rfind('/');
            if (slash == std::string::npos) continue;
            const FixtureItem& parent = items_[index.at(item.relPath.substr(0, slash))];
            // A parent that is not excluded leaves the added folder as noEntry.
            if (parent.expect == FixtureItem::Expect::excluded) {
                item.expect = parent.expect;
                item.rule = parent.rule;
            }
        }
    }

private:
    void push(FixtureItem item) {
        // Each item is stamped 60 seconds after the one before it in build order: the third item
        // pushed (size 2) gets baseMtime + 120.
        item.mtime = baseMtime + 60 * static_cast<std::int64_t>(items_.size());
        items_.push_back(std::move(item));
    }
    std::vector<FixtureItem>& items_;
};

// Builds 3 * 1048576 + 123 = 3,145,851 bytes, an odd length. The i / 977 term shifts the byte
// pattern, so it does not repeat every 256 bytes.
Bytes largeContent() {
    Bytes out(3 * 1048576 + 123);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>((i * 31 + i / 977) & 0xFF);
    return out;
}

// An XML property list holding two strings, stored as an attribute value on a download.
const char* whereFromsPlist =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n<array>\n\t<string>https://example.com/files/report.pdf</string>\n"
    "\t<string>https://example.com/</string>\n</array>\n</plist>\n";

// Adds the items that must come through a walk, plus decoys; only the decoys' names resemble
// covered ones.
void addOrdinary(Builder& b) {
    const std::string h = FixtureHome::homeRel;
    // Documents: nested folders, byte-order siblings, several scripts, NFC and NFD.
    b.text(h + "/Documents/a.txt", "lower a\n");
    // 'B' is 0x42 and 'a' is 0x61, so in byte order B.txt comes before a.txt and b.txt.
    b.text(h + "/Documents/B.txt", "upper B\n");
    b.text(h + "/Documents/b.txt", "lower b\n");
    b.text(h + "/Documents/Projects/2024/Q1/Drafts/plan.txt", "deeply nested plan\n");
    b.text(h + "/Documents/Projects/2024/budget.csv", "item,amount\nrent,1200\n");
    b.text(h + "/Documents/R\xC3\xA9sum\xC3\xA9.txt", "NFC name\n");          // Résumé, precomposed
    b.text(h + "/Documents/Re\xCC\x81sume\xCC\x81.txt", "NFD name\n");        // Résumé, decomposed
    b.text(h + "/Documents/\xD0\x9E\xD1\x82\xD1\x87\xD1\x91\xD1\x82 2024.txt", "Cyrillic\n");  // Отчёт 2024
    b.text(h + "/Documents/\xE4\xBC\x9A\xE8\xAE\xAE\xE8\xAE\xB0\xE5\xBD\x95.md", "# CJK\n");   // 会议记录
    b.text(h + "/Documents/\xD9\x85\xD8\xB3\xD8\xAA\xD9\x86\xD8\xAF.txt", "Arabic\n");         // مستند
    // These bytes stay raw in relPath; absolute and both writers pass them through unchanged.
    b.text(h + "/Documents/bad-\xFF\xFE-name.txt", "a name that is not UTF-8\n");
    // A zero-length body skips materialize's write loop entirely.
    b.text(h + "/Documents/empty.txt", "");
    b.text(h + "/Documents/old-2019.txt", "old\n");
    b.mtime(1546300800);  // 2019-01-01T00:00:00Z, outside most date windows
    b.dir(h + "/Documents/Empty Folder");
    // Decoys: names close to the rules but not covered by them.
    b.text(h + "/Documents/keychain", "a file named keychain\n");
    b.text(h + "/Documents/backup.kdbx.txt", "not a KeePass database\n");
    b.text(h + "/Documents/wallet.dat.txt", "not a wallet\n");
    b.text(h + "/Documents/ssh-notes.txt", "how to use ssh -i ~/.ssh/id_ed25519\n");
    b.text(h + "/Documents/tagged.txt", "has an attribute the walker does not ask for\n");
    b.xattr("com.example.tag", bytesOf("blue"));
    b.text(h + "/Documents/bigattr.txt", "has a large attribute\n");
    // A 5000-byte value made of repeated 'q' characters.
    b.xattr("com.apple.quarantine", Bytes(5000, 'q'));
    // Links: inside the home, out of it, dangling, relative.
    b.link(h + "/Documents/link-in", "../Desktop/todo.txt");
    // An absolute target, which lies outside the fixture root when the fixture is written under a
    // temporary folder.
    b.link(h + "/Documents/link-out", "/etc/hostname");
    // No item is named missing-target, so this link never resolves.
    b.link(h + "/Documents/dangling", "missing-target");

    // Desktop
    b.text(h + "/Desktop/todo.txt", "buy milk\n");
    b.text(h + "/Desktop/\xCE\xA3\xCE\xB7\xCE\xBC\xCE\xB5\xCE\xB9\xCF\x8E\xCF\x83\xCE\xB5\xCE\xB9\xCF\x82/"
                "\xCE\xBB\xCE\xAF\xCF\x83\xCF\x84\xCE\xB1.txt",
           "Greek\n");  // Σημειώσεις/λίστα.txt
    b.text(h + "/Desktop/\xF0\x9F\x8E\x89 party.txt", "emoji\n");
    b.fifo(h + "/Desktop/pipe");

    // Downloads
    b.text(h + "/Downloads/report.pdf", "%PDF-1.4\n% fixture\n");
    // One file can carry several attributes; each xattr call appends to the same last item.
    b.xattr("com.apple.quarantine", bytesOf("0083;65e1c2a0;Safari;5C2D0E3B-1A2B-4C5D-8E9F-0A1B2C3D4E5F"));
    b.xattr("com.apple.metadata:kMDItemWhereFroms", bytesOf(whereFromsPlist));
    b.file(h + "/Downloads/big.bin", largeContent());
    b.text(h + "/Downloads/\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4.txt", "Hangul, precomposed\n");  // 한국어
    b.text(h + "/Downloads/\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB.txt", "Hangul, conjoining jamo\n");  // 한, decomposed

    // The rest of the home that a walk of "~" meets.
    b.text(h + "/Library/Preferences/com.example.app.plist", "<plist/>\n");
    b.text(h + "/.aws/config", "[default]\nregion = eu-west-1\n");
    b.text(h + "/.profile", "export PATH\n");
}

// Adds items that hard-exclusion rules or the content sniff must keep out, with allowed neighbours
// beside them to show where each rule stops.
void addAdversarial(Builder& b, const FixtureHome::Options& options) {
    using E = FixtureItem::Expect;
    const std::string h = FixtureHome::homeRel;

    // The generated key files live here only until they are read into memory below.
    TempDir scratch;
    const std::string ssh = (scratch / "id_ed25519").string();
    // -N "" writes the key with no passphrase, -C sets its comment, and -f names the file;
    // ssh-keygen also writes the ".pub" file read below.
    run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "fixture", "-f", ssh});
    const std::string ec = (scratch / "ec.pem").string();
    // Makes a P-256 EC private key in PEM form; the next command derives its public half from it.
    run({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", ec});
    const std::string pub = (scratch / "pub.pem").string();
    run({"openssl", "pkey", "-in", ec, "-pubout", "-out", pub});
    // Reading the files here means the items carry the key bytes themselves, not paths into the
    // scratch folder.
    const std::string sshKey = readFile(ssh), sshPub = readFile(ssh + ".pub"), ecKey = readFile(ec), ecPub = readFile(pub);

    // X-SELF: the default state folder, and a `--state-dir` inside the scope.
    b.dir(h + "/Library/Application Support/Quintar Collector", E::excluded, "X-SELF");
    b.excluded(h + "/Library/Application Support/Quintar Collector/queue.sqlite", "X-SELF");
    b.excluded(h + "/Library/Application Support/Quintar Collector/staging/0a1b/copy.bin", "X-SELF");
    // This folder lies under Documents, so a walk of Documents meets it.
    b.dir(FixtureHome::stateDirRel, E::excluded, "X-SELF");
    b.excluded(std::string(FixtureHome::stateDirRel) + "/queue.sqlite", "X-SELF");
    b.excluded(std::string(FixtureHome::stateDirRel) + "/query-log.jsonl", "X-SELF");
    b.excluded(std::string(FixtureHome::stateDirRel) + "/staging/abc.bin", "X-SELF");

    // X-OS, wherever a swap or hibernation file lies.
    b.excluded(h + "/Downloads/pagefile.sys", "X-OS");
    // These paths sit outside the home, under Volumes.
    b.excluded("Volumes/USB/hiberfil.sys", "X-OS");

    // X-OTHERUSER: another account's trash; the custodian's own stays.
    b.dir("Volumes/USB/.Trashes/502", E::excluded, "X-OTHERUSER");
    b.excluded("Volumes/USB/.Trashes/502/theirs.txt", "X-OTHERUSER");
    // This number matches accountID, so the custodian's own trash remains an entry.
    b.text("Volumes/USB/.Trashes/501/mine.txt", "the custodian's own trash\n");

    // X-KEYCHAIN
    b.dir(h + "/Library/Keychains", E::excluded, "X-KEYCHAIN");
    b.excluded(h + "/Library/Keychains/login.keychain-db", "X-KEYCHAIN");
    b.excluded(h + "/Desktop/old.keychain", "X-KEYCHAIN");
    b.excluded(h + "/Documents/Backup.KEYCHAIN-DB", "X-KEYCHAIN");

    // X-PWMGR
    b.excluded(h + "/Documents/Passwords.kdbx", "X-PWMGR");
    b.excluded(h + "/Documents/VAULT.KDBX", "X-PWMGR");
    b.dir(h + "/Desktop/Personal.opvault", E::excluded, "X-PWMGR");
    b.excluded(h + "/Desktop/Personal.opvault/default/profile.js", "X-PWMGR");
    b.excluded(h + "/Documents/old.agilekeychain/data/default/contents.js", "X-PWMGR");
    // Listed after its child, this folder still sorts before it, and addMissingFolders does not
    // add it again.
    b.dir(h + "/Documents/old.agilekeychain", E::excluded, "X-PWMGR");
    b.dir(h + "/Library/Application Support/1Password", E::excluded, "X-PWMGR");
    b.excluded(h + "/Library/Application Support/1Password/Data/1password.sqlite", "X-PWMGR");
    b.dir(h + "/Library/Containers/com.1password.1password", E::excluded, "X-PWMGR");
    b.excluded(h + "/Library/Containers/com.1password.1password/Data/x.db", "X-PWMGR");
    b.dir(h + "/Library/Group Containers/2BUA8C4S2C.com.1password", E::excluded, "X-PWMGR");
    b.excluded(h + "/Library/Group Containers/2BUA8C4S2C.com.1password/Library/x.db", "X-PWMGR");
    b.dir(h + "/Library/Application Support/Bitwarden", E::excluded, "X-PWMGR");
    b.excluded(h + "/Library/Application Support/Bitwarden/data.json", "X-PWMGR");
    b.excluded(h + "/Library/Application Support/Google/Chrome/Default/Login Data", "X-PWMGR");
    b.excluded(h + "/Library/Application Support/Google/Chrome/Default/Login Data For Account", "X-PWMGR");
    b.excluded(h + "/Library/Application Support/Firefox/Profiles/ab12.default/logins.json", "X-PWMGR");
    b.excluded(h + "/Library/Application Support/Firefox/Profiles/ab12.default/key4.db", "X-PWMGR");
    // An entry beside excluded siblings; its profile folder is added as a plain noEntry folder,
    // because that folder's parent is not excluded.
    b.text(h + "/Library/Application Support/Firefox/Profiles/ab12.default/prefs.js", "user_pref();\n");

    // X-WALLET
    b.dir(h + "/.bitcoin", E::excluded, "X-WALLET");
    b.excluded(h + "/.bitcoin/wallets/wallet.dat", "X-WALLET");
    b.excluded(h + "/Documents/crypto/wallet.dat", "X-WALLET");
    b.dir(h + "/.electrum", E::excluded, "X-WALLET");
    b.excluded(h + "/.electrum/wallets/default_wallet", "X-WALLET");
    b.dir(h + "/.ethereum", E::excluded, "X-WALLET");
    b.excluded(h + "/.ethereum/keystore/UTC--2024-01-01T00-00-00Z--abc", "X-WALLET");
    b.dir(h + "/Library/Application Support/Exodus", E::excluded, "X-WALLET");
    b.excluded(h + "/Library/Application Support/Exodus/exodus.wallet/seed.seco", "X-WALLET");
    b.dir(h + "/Library/Application Support/Ledger Live", E::excluded, "X-WALLET");
    b.excluded(h + "/Library/Application Support/Ledger Live/app.json", "X-WALLET");
    const std::string extensions = h + "/Library/Application Support/Google/Chrome/Default/Local Extension Settings";
    // Only this one extension folder is covered; the otherextension sibling below stays an entry.
    b.dir(extensions + "/nkbihfbeogaeaoehlefnkodbefgpgknn", E::excluded, "X-WALLET");
    b.excluded(extensions + "/nkbihfbeogaeaoehlefnkodbefgpgknn/000003.log", "X-WALLET");
    b.text(h + "/Library/Application Support/Google/Chrome/Default/Local Extension Settings/otherextension/000003.log",
           "another extension\n");

    // X-PRIVKEY: key folders and key stores, with keys made by the standard tools.
    b.dir(h + "/.ssh", E::excluded, "X-PRIVKEY");
    b.excluded(h + "/.ssh/id_ed25519", "X-PRIVKEY", sshKey);
    b.excluded(h + "/.ssh/id_ed25519.pub", "X-PRIVKEY", sshPub);
    // This file is excluded only because it sits in the covered folder.
    b.excluded(h + "/.ssh/known_hosts", "X-PRIVKEY");
    b.dir(h + "/.gnupg", E::excluded, "X-PRIVKEY");
    b.excluded(h + "/.gnupg/private-keys-v1.d/0A1B.key", "X-PRIVKEY");
    // The credentials file is excluded, while .aws/config from addOrdinary stays an entry.
    b.excluded(h + "/.aws/credentials", "X-PRIVKEY", "[default]\naws_secret_access_key = fixture\n");
    b.excluded(h + "/Downloads/cert.p12", "X-PRIVKEY");
    b.excluded(h + "/Documents/client.PFX", "X-PRIVKEY");
    b.excluded(h + "/Desktop/server.ppk", "X-PRIVKEY", "PuTTY-User-Key-File-3: ssh-ed25519\n");
    b.excluded(h + "/Documents/keystore.jks", "X-PRIVKEY");
    // A link whose own name is covered is kept out like a file of that name.
    b.link(h + "/Documents/shortcut.kdbx", "Passwords.kdbx", E::excluded, "X-PWMGR");
    // A link into a covered folder is listed as a link; its target is never walked.
    b.link(h + "/Desktop/to-ssh", "../.ssh");

    // The Linux places of the same rules.
    b.dir(h + "/.local/share/keyrings", E::excluded, "X-KEYCHAIN");
    b.excluded(h + "/.local/share/keyrings/login.keyring", "X-KEYCHAIN");
    b.dir(h + "/.local/share/kwalletd", E::excluded, "X-KEYCHAIN");
    b.excluded(h + "/.local/share/kwalletd/kdewallet.kwl", "X-KEYCHAIN");
    b.dir(h + "/.pki", E::excluded, "X-KEYCHAIN");
    b.excluded(h + "/.pki/nssdb/cert9.db", "X-KEYCHAIN");
    b.text(h + "/.local/share/recently-used.xbel", "<xbel/>\n");
    b.dir(h + "/.password-store", E::excluded, "X-PWMGR");
    b.excluded(h + "/.password-store/email/example.com.gpg", "X-PWMGR");
    b.dir(h + "/.config/Bitwarden", E::excluded, "X-PWMGR");
    b.excluded(h + "/.config/Bitwarden/data.json", "X-PWMGR");
    b.dir(h + "/.config/1Password", E::excluded, "X-PWMGR");
    b.excluded(h + "/.config/1Password/settings/settings.json", "X-PWMGR");
    b.dir(h + "/.config/keepassxc", E::excluded, "X-PWMGR");
    b.excluded(h + "/.config/keepassxc/keepassxc.ini", "X-PWMGR");
    b.dir(h + "/.config/Exodus", E::excluded, "X-WALLET");
    b.excluded(h + "/.config/Exodus/exodus.wallet/seed.seco", "X-WALLET");
    b.dir(h + "/.config/Ledger Live", E::excluded, "X-WALLET");
    b.excluded(h + "/.config/Ledger Live/app.json", "X-WALLET");
    b.text(h + "/.config/Code/User/settings.json", "{}\n");

    // A backslash is part of a name, never a separator: these names are
    // judged where they lie, so none climbs out of its folder or into another.
    b.text(h + "/Documents/x\\..\\..\\.ssh/contract.docx", "a contract in an oddly named folder\n");
    b.text(h + "/Documents/vault.kdbx\\..", "a name that does not end in .kdbx\n");
    // Differs in case from the file above and is a folder, so it is covered, while
    // "vault.kdbx\\.." is not.
    b.dir(h + "/Documents/Vault.kdbx", E::excluded, "X-PWMGR");
    b.excluded(h + "/Documents/Vault.kdbx/\\..", "X-PWMGR");
    b.excluded(h + "/.password-store/x\\..\\..\\notes.txt", "X-PWMGR");

    // Private keys under harmless names: only the content sniff drops them.
    b.text(h + "/Documents/notes.txt", ecKey, E::sniffed);
    b.text(h + "/Downloads/backup-key", sshKey, E::sniffed);
    b.text(h + "/Desktop/putty-export.txt", "Comment: exported\nPuTTY-User-Key-File-2: ssh-rsa\n", E::sniffed);
    // Public halves are not secrets.
    b.text(h + "/Documents/public.pem", ecPub);
    // An entry, unlike the .pub file inside the covered .ssh folder.
    b.text(h + "/Documents/id_ed25519.pub", sshPub);

    // Per Options, these items make sense only when the fixture root is "/".
    if (options.rootAnchored) {
        for (const char* top : {"System", "Library", "Applications", "private"}) b.dir(top, E::excluded, "X-OS");
        b.excluded("System/Library/CoreServices/SystemVersion.plist", "X-OS");
        b.excluded("Library/Preferences/com.apple.loginwindow.plist", "X-OS");
        b.excluded("Applications/Safari.app/Contents/Info.plist", "X-OS");
        b.excluded("private/etc/master.passwd", "X-OS");
        b.dir("Users/bob", E::excluded, "X-OTHERUSER");
        b.excluded("Users/bob/Documents/secret.txt", "X-OTHERUSER");
        b.excluded("Users/bob/.ssh/id_ed25519", "X-OTHERUSER", sshKey);
        b.excluded("Users/bob/Library/Keychains/login.keychain-db", "X-OTHERUSER");
        // A shared folder under Users, not another user's home, so it stays an entry.
        b.text("Users/Shared/shared.txt", "shared with every user\n");
        // Linux: the system folders, other users under /home, and /root when it is not the home.
        for (const char* top : {"etc", "proc", "sys", "dev", "run", "boot", "var", "srv", "snap", "lib", "lib64"})
            b.dir(top, E::excluded, "X-OS");
        b.excluded("etc/shadow", "X-OS");
        b.excluded("proc/self/environ", "X-OS");
        b.excluded("var/lib/dpkg/status", "X-OS");
        b.excluded("lib64/ld-linux-x86-64.so.2", "X-OS");
        // Shows that the etc rule matches whole folder names, not prefixes.
        b.text("etcetera/notes.txt", "a folder that only starts like /etc\n");
        b.dir("home/bob", E::excluded, "X-OTHERUSER");
        b.excluded("home/bob/Documents/secret.txt", "X-OTHERUSER");
        b.excluded("home/bob/.local/share/keyrings/login.keyring", "X-OTHERUSER");
        // The backslashes are part of the name, so this file stays inside home/bob.
        b.excluded("home/bob/..\\..\\Users\\alice/notes.txt", "X-OTHERUSER");
        b.dir("root", E::excluded, "X-OTHERUSER");
        b.excluded("root/.bash_history", "X-OTHERUSER");
    }
}

}  // namespace

// Items come only from this factory. addMissingFolders runs last, so it sees every pushed item and
// leaves the list sorted for the writers.
FixtureHome FixtureHome::make(const Options& options) {
    FixtureHome fixture;
    fixture.options_ = options;
    Builder builder(fixture.items_);
    addOrdinary(builder);
    if (options.adversarial) addAdversarial(builder, options);
    builder.addMissingFolders();
    return fixture;
}

// Joins without doubling a slash: ("/tmp/f/", "a") and ("/tmp/f", "a") both give "/tmp/f/a". An
// empty root is treated like "/", and an empty relPath returns the root unchanged.
std::string FixtureHome::absolute(const std::string& root, const std::string& relPath) {
    if (relPath.empty()) return root;
    if (root.empty() || root == "/") return "/" + relPath;
    return root.back() == '/' ? root + relPath : root + "/" + relPath;
}

bool FixtureHome::materialize(const fs::path& root) const {
    bool xattrsOK = true;
    const std::string base = root.string();
    for (const FixtureItem& item : items_) {
        const std::string path = absolute(base, item.relPath);
        // Parents are created on demand for every item, not only through the sorted order.
        fs::create_directories(fs::path(path).parent_path());
        switch (item.kind) {
            case FixtureItem::Kind::directory:
                fs::create_directories(path);
                break;
            case FixtureItem::Kind::file: {
                // O_NOFOLLOW stops the write from going through an existing link at this path, and
                // O_TRUNC makes the content exactly item.content.
                int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
                if (fd < 0) throw std::runtime_error("fixture: cannot create " + path);
                std::size_t done = 0;
                while (done < item.content.size()) {
                    ssize_t n = ::write(fd, item.content.data() + done, item.content.size() - done);
                    // An interrupted write is retried. A short write continues from done, and a
                    // zero-byte write is treated as failure, so the loop cannot spin.
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) {
                        ::close(fd);
                        throw std::runtime_error("fixture: cannot write " + path);
                    }
                    done += static_cast<std::size_t>(n);
                }
                ::close(fd);
                break;
            }
            case FixtureItem::Kind::symlink:
                // The target is stored byte for byte and may be relative, absolute or dangling.
                if (::symlink(item.target.c_str(), path.c_str()) != 0) throw std::runtime_error("fixture: cannot link " + path);
                break;
            case FixtureItem::Kind::fifo:
                if (::mkfifo(path.c_str(), 0644) != 0) throw std::runtime_error("fixture: cannot make FIFO " + path);
                break;
        }
        for (const auto& [name, value] : item.xattrs) {
            const std::string full = "user." + name;
            // lsetxattr sets the attribute on a link itself, not on its target. A refusal only
            // clears the result flag, so every file is still written.
            if (::lsetxattr(path.c_str(), full.c_str(), value.data(), value.size(), 0) != 0) xattrsOK = false;
        }
    }
    // Times last, deepest first, so that writing children does not move a folder's mtime again.
    for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
        const std::string path = absolute(base, it->relPath);
        // Both the access time and the modification time take the item's mtime.
        // AT_SYMLINK_NOFOLLOW stamps a link itself, even when its target is outside the fixture or
        // missing.
        struct timespec times[2] = {{it->mtime, 0}, {it->mtime, 0}};
        ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
    return xattrsOK;
}

// Relies on the parent-first order, just as materialize does; the fake gets the same paths that
// materialize would create under the same root.
void FixtureHome::populate(FakeFileSystemSource& fake, const std::string& root) const {
    for (const FixtureItem& item : items_) {
        const std::string path = absolute(root, item.relPath);
        switch (item.kind) {
            case FixtureItem::Kind::directory: fake.addDirectory(path); break;
            case FixtureItem::Kind::file: fake.addFile(path, item.content); break;
            case FixtureItem::Kind::symlink: fake.addSymlink(path, item.target); break;
            case FixtureItem::Kind::fifo: fake.addOther(path); break;
        }
        // The time is set after the entry is added, because the entry must exist first.
        fake.setModified(path, FileTime{item.mtime, 0});
        // The fake receives names without the "user." prefix that materialize adds on disk.
        for (const auto& [name, value] : item.xattrs) fake.setXattr(path, name, value);
    }
}

// Keeps only Expect::entry items that lie under at least one walked root.
std::vector<std::string> FixtureHome::expectedEntries(const std::string& root, const std::vector<std::string>& relRoots) const {
    std::vector<std::string> out;
    for (const FixtureItem& item : items_) {
        if (item.expect != FixtureItem::Expect::entry) continue;
        bool below = false;
        for (const std::string& r : relRoots) {
            // An empty root matches everything. Otherwise the path must equal the root or start
            // with root + "/", so "Users/alice/Doc" does not match "Users/alice/Documents/a.txt".
            if (r.empty() || item.relPath == r || item.relPath.rfind(r + "/", 0) == 0) below = true;
        }
        if (below) out.push_back(absolute(root, item.relPath));
    }
    // std::string compares characters as unsigned char, so this is byte order even for multibyte
    // and non-UTF-8 names; unique then drops any repeated path.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Returned in item order, unsorted. Excluded folders, links, and added folders that inherited a
// rule are all included.
std::vector<std::pair<std::string, std::string>> FixtureHome::expectedExclusions(const std::string& root) const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const FixtureItem& item : items_) {
        if (item.expect == FixtureItem::Expect::excluded) out.emplace_back(absolute(root, item.relPath), item.rule);
    }
    return out;
}

// Not limited to any walked root; every item that is not excluded is returned, in item order.
std::vector<std::string> FixtureHome::expectedAllowed(const std::string& root) const {
    std::vector<std::string> out;
    for (const FixtureItem& item : items_) {
        if (item.expect != FixtureItem::Expect::excluded) out.push_back(absolute(root, item.relPath));
    }
    return out;
}

}  // namespace orvo::test
