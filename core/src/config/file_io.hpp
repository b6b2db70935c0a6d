#pragma once
// Small, careful file operations for configuration files.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "runtime/src/result.hpp"

namespace varnel::core {

// Configuration files are small; anything bigger is refused rather than read into memory.
inline constexpr std::size_t kMaxConfigFileBytes = 4 * 1024 * 1024;

// Reads a whole file of at most `max_bytes`; the error is the system's message (or a size message).
Result<std::string, std::string> read_file_limited(const std::filesystem::path& path,
                                                   std::size_t max_bytes = kMaxConfigFileBytes);

struct AtomicWriteOptions {
    mode_t mode = 0600;
    // Runs after the temporary file is written and flushed, before it is renamed over the target.
    // An error ends the write there (tests use it to stand in for a crash or a full disk).
    std::function<Result<void, std::string>(const std::filesystem::path& temp)> before_rename;
};

// Replaces `path` with `content` so that a reader (or the next start after a crash) sees either the
// old file or the new one, never a torn one: a temporary file in the same folder, written, flushed to
// disk, given `mode`, renamed over `path`, and the folder flushed. On failure the temporary file is
// removed and the old file is untouched; the error is the system's message. When `path` is a symbolic
// link, the file it points at is replaced (or created, with its missing folders) and the link kept.
Result<void, std::string> write_file_atomically(const std::filesystem::path& path, std::string_view content,
                                                const AtomicWriteOptions& options = {});

// Creates the missing folders of `dir` with mode 0700 whatever the umask (folders that exist keep
// theirs). The error is the system's message.
Result<void, std::string> create_private_directories(const std::filesystem::path& dir);

// Follows `path` through symbolic links (relative ones against their own folder) to the file they
// name, which need not exist yet; `path` itself when it is no link.
std::filesystem::path resolve_link(const std::filesystem::path& path);

// Keeps the current file at `path` as `backup` (replacing an older backup), without reading it when
// the file system allows a hard link, else by copying it. The backup is mode 0600 whatever the old
// file's mode: it may hold a login. The error is the system's message.
Result<void, std::string> keep_backup(const std::filesystem::path& path, const std::filesystem::path& backup);

}  // namespace varnel::core
