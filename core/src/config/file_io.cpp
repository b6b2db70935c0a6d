#include "core/src/config/file_io.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace varnel::core {
namespace {

std::string sys_message(int err) { return std::system_category().message(err); }

bool write_all(int fd, std::string_view data, int& err) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return false;
        }
        if (n == 0) {
            err = EIO;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

std::filesystem::path folder_of(const std::filesystem::path& path) {
    auto dir = path.parent_path();
    return dir.empty() ? std::filesystem::path(".") : dir;
}

// ".{name}.tmp-XXXXXX": hidden beside the file, for mkostemp.
std::string temp_name_for(const std::filesystem::path& file) {
    std::string name = ".";
    name += file.filename().string();
    name += ".tmp-XXXXXX";
    return name;
}

void sync_folder(const std::filesystem::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

}  // namespace

// A file kept elsewhere and linked in by the user (a dotfiles folder) stays where it is: the link is
// followed and the file it points at is the one replaced, even before it first exists.
std::filesystem::path resolve_link(const std::filesystem::path& path) {
    std::filesystem::path p = path;
    for (int hops = 0; hops < 40; ++hops) {  // the system's own limit on a chain of links
        std::error_code ec;
        if (!std::filesystem::is_symlink(std::filesystem::symlink_status(p, ec)) || ec) return p;
        auto target = std::filesystem::read_symlink(p, ec);
        if (ec) return p;
        p = target.is_absolute() ? target : folder_of(p) / target;
    }
    return p;
}

Result<void, std::string> create_private_directories(const std::filesystem::path& dir) {
    if (dir.empty()) return {};
    std::filesystem::path at;
    for (const auto& part : dir) {
        at /= part;
        if (::mkdir(at.c_str(), 0700) == 0) {
            // mkdir applies the umask; a folder we make is private whatever it is.
            if (::chmod(at.c_str(), 0700) != 0) return Err{sys_message(errno)};
        } else if (errno != EEXIST) {
            return Err{sys_message(errno)};
        } else if (struct stat st {}; ::stat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            // Something that is no folder (a file, a dangling link) stands where one is needed.
            return Err{sys_message(ENOTDIR)};
        }
    }
    return {};
}

Result<std::string, std::string> read_file_limited(const std::filesystem::path& path, std::size_t max_bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Err{sys_message(errno)};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        return Err{sys_message(e)};
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        return Err{sys_message(EISDIR)};
    }
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd);
            return Err{sys_message(e)};
        }
        if (n == 0) break;
        if (out.size() + static_cast<size_t>(n) > max_bytes) {
            ::close(fd);
            return Err{"file is larger than " + std::to_string(max_bytes / (1024 * 1024)) + " MiB"};
        }
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

Result<void, std::string> write_file_atomically(const std::filesystem::path& link_or_file, std::string_view content,
                                                const AtomicWriteOptions& options) {
    const auto path = resolve_link(link_or_file);
    const auto dir = folder_of(path);
    if (path != link_or_file) {
        if (auto made = create_private_directories(dir); !made) return Err{std::move(made).error()};
    }
    std::string temp = (dir / temp_name_for(path)).string();
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return Err{sys_message(errno)};
    auto fail = [&](int err) -> Result<void, std::string> {
        ::unlink(temp.c_str());
        return Err{sys_message(err)};
    };
    int err = 0;
    if (::fchmod(fd, options.mode) != 0) {
        err = errno;
        ::close(fd);
        return fail(err);
    }
    if (!write_all(fd, content, err)) {
        ::close(fd);
        return fail(err);
    }
    if (::fsync(fd) != 0) {
        err = errno;
        ::close(fd);
        return fail(err);
    }
    if (::close(fd) != 0) return fail(errno);
    if (options.before_rename) {
        if (auto r = options.before_rename(temp); !r) {
            ::unlink(temp.c_str());
            return Err{std::move(r).error()};
        }
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
    sync_folder(dir);
    return {};
}

Result<void, std::string> keep_backup(const std::filesystem::path& path, const std::filesystem::path& backup) {
    const auto dir = folder_of(backup);
    // A hard link keeps the file as it is, whatever its size or permissions, and costs nothing; the
    // link is made under a temporary name and renamed so that an older backup is replaced in one step.
    std::string temp = (dir / temp_name_for(backup)).string();
    const int tfd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (tfd < 0) return Err{sys_message(errno)};
    ::close(tfd);
    ::unlink(temp.c_str());
    if (::linkat(AT_FDCWD, path.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        // The old file is replaced right after this, so its mode is the backup's alone.
        if (::chmod(temp.c_str(), 0600) != 0 || ::rename(temp.c_str(), backup.c_str()) != 0) {
            const int e = errno;
            ::unlink(temp.c_str());
            return Err{sys_message(e)};
        }
        sync_folder(dir);
        return {};
    }
    // No hard links here: copy the bytes.
    const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return Err{sys_message(errno)};
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(in);
            return Err{sys_message(e)};
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    ::close(in);
    return write_file_atomically(backup, data);
}

}  // namespace varnel::core
