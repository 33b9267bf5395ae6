#include "Platform/Linux/GMimeMboxReader.h"

#include <fcntl.h>
#include <gmime/gmime.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>

#include "OrvoCollectorKit/Walk/FileSystemError.h"

namespace orvo {

namespace {

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct OptionsFree {
    void operator()(GMimeParserOptions* options) const { g_mime_parser_options_free(options); }
};

// What the parser said about the message it is reading.
struct Warnings {
    bool truncated = false;
};

void onWarning(gint64, GMimeParserWarning code, const gchar*, gpointer data) {
    if (code == GMIME_WARN_TRUNCATED_MESSAGE) static_cast<Warnings*>(data)->truncated = true;
}

GMimeParser* mboxParser(GMimeStream* stream) {
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    g_mime_parser_set_format(parser, GMIME_FORMAT_MBOX);
    // Leaf parts refer to the file instead of holding their bytes.
    g_mime_parser_set_persist_stream(parser, TRUE);
    return parser;
}

}  // namespace

GMimeMboxReader::GMimeMboxReader() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

void GMimeMboxReader::read(int fd, const std::function<void(const MboxMessage&)>& each) const {
    struct stat file {};
    if (::fstat(fd, &file) != 0) throw FileSystemError::fromErrno(errno);
    if (!S_ISREG(file.st_mode)) throw FileSystemError("ENOTREG");
    // A descriptor of its own (the stream closes it), reading from the start.
    int own;
    do {
        own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    } while (own < 0 && errno == EINTR);
    if (own < 0) throw FileSystemError::fromErrno(errno);
    if (::lseek(own, 0, SEEK_SET) < 0) {
        const int saved = errno;
        ::close(own);
        throw FileSystemError::fromErrno(saved);
    }
    const GObjectPtr<GMimeStream> stream(g_mime_stream_fs_new(own));
    GObjectPtr<GMimeParser> parser(mboxParser(stream.get()));
    Warnings warnings;
    const std::unique_ptr<GMimeParserOptions, OptionsFree> options(g_mime_parser_options_new());
    g_mime_parser_options_set_warning_callback(options.get(), onWarning, &warnings);

    // A message is handed on once the next separator (or the end) is known.
    std::optional<MboxMessage> pending;
    const auto settle = [&](std::int64_t end) {
        if (!pending) return;
        pending->end = end;
        each(*pending);
        pending.reset();
    };
    std::int64_t restart = -1;
    while (true) {
        warnings = Warnings{};
        const GObjectPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), options.get()));
        const std::int64_t marker = g_mime_parser_get_mbox_marker_offset(parser.get());
        const std::int64_t position = g_mime_parser_tell(parser.get());
        const bool fresh = marker >= 0 && (!pending || marker > pending->separatorOffset);
        if (message) {
            if (fresh) {
                settle(marker);
                pending = MboxMessage{marker, 0, warnings.truncated, false};
            }
            if (g_mime_parser_eos(parser.get())) {
                settle(position);
                return;
            }
            continue;
        }
        // The parser gave up on this message: keep its bytes as a message of
        // their own and carry on from the next separator after the failure.
        if (fresh) {
            settle(marker);
            pending = MboxMessage{marker, 0, warnings.truncated, true};
        }
        if (g_mime_parser_eos(parser.get())) {
            settle(position);
            return;
        }
        if (position > restart) {
            restart = position;
        } else {
            // No progress: step over one byte, unless the file ends or fails here.
            char byte;
            ssize_t n;
            do {
                n = ::pread(fd, &byte, 1, static_cast<off_t>(restart));
            } while (n < 0 && errno == EINTR);
            if (n < 0) throw FileSystemError::fromErrno(errno);
            if (n == 0) {
                settle(restart);
                return;
            }
            ++restart;
        }
        if (g_mime_stream_seek(stream.get(), restart, GMIME_STREAM_SEEK_SET) < 0) {
            settle(position);
            return;
        }
        parser.reset(mboxParser(stream.get()));
    }
}

}  // namespace orvo
