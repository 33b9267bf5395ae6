/*
 * Builds the usage, help and version texts once each, as function-local statics, and hands out
 * references to them that stay valid for the program's life. helpText starts from usageText, so
 * the usage lines appear word for word at its head. Both texts splice in
 * CollectorSourceKinds::defaultList() where the source kinds are named, so the listed kinds follow
 * that list. versionText joins the header's programVersion with packageVersion, whose value comes
 * from the ORVO_PACKAGE_VERSION macro.
 */
#include "orvo_collect/Usage.h"

#include "OrvoCollectorAgent/Sources/CollectorSourceKind.h"

namespace orvo::collect {

// The text is built on the first call only; the language makes that initialisation thread-safe, so
// callers racing at start-up still build it once. Every later call returns the same reference, and
// defaultList() is read just that once.
const std::string& usageText() {
    // The string literal plus defaultList() yields a std::string, and the adjacent literals after
    // it merge at compile time, so each + appends one whole block. The result is four lines, each
    // ending in a line feed.
    static const std::string text =
        "usage: orvo-collect --root <dir> --server <url> [--enroll <link|->] [--sources " +
        CollectorSourceKinds::defaultList() +
        "]\n"
        "                    [--daemon [--interval <s>]] [--fixture] [--device-label <label>] [--ack-scope-digest <hex>]\n"
        "       orvo-collect --root <fixture home> --fixture (--golden | --dry-run [--sources ...])\n"
        "       orvo-collect status | pause | resume [--root <home>] [--fixture] [--state-dir <dir>]\n";
    return text;
}

// Its initialiser calls usageText(), so the usage static is always built before this one and the
// help text cannot start from an empty usage.
const std::string& helpText() {
    // The source kinds appear here a second time, in the --sources description, so usage and help
    // cannot disagree about them.
    static const std::string text = usageText() +
        "\n"
        "Collects what a law firm's legal hold names from this computer and sends it to the firm's collector\n"
        "server, once or as a background agent. Nothing is sent before you accept the firm's scope.\n"
        "\n"
        "options:\n"
        "  --root <dir>    the folder to collect from, inside your home (status, pause and resume: the home\n"
        "                  whose collector is meant; default your home)\n"
        "  --server <url>  the firm's collector server, the https address ending in /collector/v1 (http only\n"
        "                  to this computer)\n"
        "  --enroll <link|->\n"
        "                  enroll this computer with the link from the firm's message; \"-\" reads it from\n"
        "                  standard input (asked for on a terminal); not needed once enrolled\n"
        "  --ack-scope-digest <hex>\n"
        "                  accept the firm's scope only if its digest is this one, without asking (needed\n"
        "                  when standard input is not a terminal, as with --enroll - < link.txt)\n"
        "  --sources <list>\n"
        "                  what to collect, comma-separated from " +
        CollectorSourceKinds::defaultList() +
        "\n"
        "                  (default files); kinds the scope does not name are left out\n"
        "  --whatsapp <zip>\n"
        "                  a WhatsApp chat export to collect (repeat for several)\n"
        "  --device-label <label>\n"
        "                  how the firm sees this computer (default: its host name)\n"
        "  --daemon        keep running: a pass now and then one every --interval seconds\n"
        "  --interval <s>  seconds between the passes of --daemon, at least 60 (default 900)\n"
        "  --agent         the background agent as the service starts it: settings from the application,\n"
        "                  never asks\n"
        "  --wait <s>      a one-shot run waits at most this many seconds (default 600) for a server it cannot\n"
        "                  reach, saying why and that it retries, then gives up with exit 1; the agent\n"
        "                  (--daemon) retries without limit\n"
        "  --uploads <n>   how many items are sent to the server at once, 1 to 16 (default 4)\n"
        "  --state-dir <dir>\n"
        "                  the collector's state folder (default $XDG_DATA_HOME/quintar-collector, else\n"
        "                  ~/.local/share/quintar-collector; with --fixture the same place below the root)\n"
        "  --fixture       the root is a synthetic test home; sends only to a server on this computer\n"
        "  --golden        with --fixture: print the fixture's expected walk and send nothing\n"
        "  --dry-run       with --fixture: walk and count what would be sent, send nothing\n"
        "  --verbose       every item's event record on standard error, also on a terminal\n"
        "  --json          with status: the same facts as one JSON object\n"
        "  -h, --help      this text\n"
        "  --version       the version\n"
        "\n"
        "commands:\n"
        "  status          whether the agent runs, the server, the last and next pass, the items on this\n"
        "                  computer that the firm holds (apart: what it holds of items no longer here), what\n"
        "                  waits and what was held back\n"
        "  pause, resume   stop the collector's work on this computer for now, and let it go on\n"
        "\n"
        "examples:\n"
        "  orvo-collect --root ~ --server https://collect.firm.example/collector/v1 --enroll -\n"
        "  orvo-collect --root ~/Documents --server https://collect.firm.example/collector/v1 \\\n"
        "               --enroll - --ack-scope-digest <hex from the firm> < link.txt\n"
        "  orvo-collect status --json\n"
        "  orvo-collect pause\n"
        "\n"
        "Event records go to standard error (with their priority when it is the systemd journal); on a\n"
        "terminal only a progress line and the summary are shown.\n"
        "\n"
        "exit codes: 0 done; 1 failed at its work; 2 unusable command line or folders; 3 scope not accepted;\n"
        "            130 or 143 stopped by SIGINT or SIGTERM (the request in flight is settled first; a second\n"
        "            Ctrl-C stops at once); the agent told to stop ends with 0\n";
    return text;
}

// Defined here rather than inline in the header, so ORVO_PACKAGE_VERSION has to be defined only
// when compiling this file; without it the file does not compile.
const char* const packageVersion = ORVO_PACKAGE_VERSION;

const std::string& versionText() {
    // The first operand is made a std::string so that + concatenates text instead of adding char
    // pointers; with programVersion "0.2.0" the line reads "orvo-collect 0.2.0 (orvo-collector
    // package …)" and a line feed.
    static const std::string text =
        std::string("orvo-collect ") + programVersion + " (orvo-collector package " + packageVersion + ")\n";
    return text;
}

}  // namespace orvo::collect
