#pragma once

namespace orvo {

// What a look at the program file a background process runs from found,
// through the path it was started by.
struct ProgramLook {
    enum class Seen {
        // The path still names the file this process runs from.
        same,
        // The path names another executable file: an upgrade put a new
        // program there (renamed over it, or a link turned to a new copy).
        replaced,
        // Nothing is there any more: the package was removed.
        removed,
        // The path could not be looked at (a folder on the way unreadable,
        // a link loop) or names something that is no program; nothing is
        // known of the program.
        unknown,
    };
    Seen seen = Seen::same;
    // With `unknown`: the errno of the look, or 0 when the path names
    // something other than an executable regular file.
    int error = 0;

    friend bool operator==(const ProgramLook&, const ProgramLook&) = default;
};

}  // namespace orvo
