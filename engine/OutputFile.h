// Files other programs read (a JSON summary, a JUnit report, a metrics file), written in one step:
// a synced temporary file beside the destination, renamed over it. A rename replaces whatever
// holds the name, so only a regular file or a name nothing holds yet may be a destination: a
// device node, a FIFO, a socket, a directory or a symbolic link (to anything: the rename would
// replace the link, /dev/stdout for one, not what it names) is refused, since the rename would
// put a regular file in its place (as root, /dev/null).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// Empty when an output may replace what is at path; otherwise what is there ("a FIFO", "a
// symbolic link to a character device"), for a message that reads "it is <that>".
std::string NotReplaceable(const std::filesystem::path &path);

// Checks before a run that an output can be written at path as it will be at the end: what is
// there may be replaced, its directory takes a file, and path itself is a name the file system
// takes (a name nothing holds yet is tried by placing a file there and removing it again).
// False with why.
bool CheckOutputFile(const std::filesystem::path &path, std::string &reason);

// Writes bytes to path in one step, refused when what is at path may not be replaced at that
// moment; false with why.
bool ReplaceOutputFile(const std::filesystem::path &path, std::string_view bytes,
                       std::string &reason);
