/*
 * Plain POSIX file helpers that report a failure as "path: system message" in err and return
 * false, never throwing. The path helpers work on text alone and never touch the disk. A write
 * goes to a uniquely named temporary file beside the target, is synced, and is then renamed over
 * the target; copying is built on reading the source whole and writing it that way. Folders are
 * created owner-only.
 */
#include "hp_files.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Must run straight after the failing call, before anything else can change errno.
std::string errno_text(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

bool write_all(int fd, const char* p, size_t n)
{
    // write may take fewer bytes than asked; the loop goes on from where it stopped and retries
    // when a signal interrupts it.
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

} // namespace

std::string hp_user_config_home()
{
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg)
        return xdg;
    const char* home = std::getenv("HOME");
    std::string h = home && *home ? home : "";
    // With HOME unset or empty the password entry is used; if that fails too, h stays empty and
    // the result is the relative ".config".
    if (h.empty()) {
        if (const passwd* pw = ::getpwuid(::getuid()))
            h = pw->pw_dir;
    }
    return hp_join(h, ".config");
}

std::string hp_dirname(const std::string& path)
{
    // "a/b" gives "a", "/a" gives "/", "a" gives "."; "a/b/" gives "a/b".
    size_t pos = path.find_last_of('/');
    if (pos == std::string::npos)
        return ".";
    if (pos == 0)
        return "/";
    return path.substr(0, pos);
}

std::string hp_basename(const std::string& path)
{
    size_t pos = path.find_last_of('/');
    // A trailing slash gives an empty name: "a/b/" yields "".
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

std::string hp_join(const std::string& dir, const std::string& name)
{
    if (dir.empty())
        return name;
    if (dir.back() == '/')
        return dir + name;
    return dir + "/" + name;
}

bool hp_read_file(const std::string& path, std::string& data, std::string& err)
{
    // O_CLOEXEC keeps the descriptor out of any program started meanwhile.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        err = errno_text(path);
        return false;
    }
    data.clear();
    char buf[8192];
    for (;;) {
        ssize_t r = ::read(fd, buf, sizeof(buf));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            // On a read error data keeps whatever was read up to then.
            err = errno_text(path);
            ::close(fd);
            return false;
        }
        if (r == 0)
            break;
        data.append(buf, static_cast<size_t>(r));
    }
    ::close(fd);
    return true;
}

bool hp_write_file_atomic(const std::string& path, const std::string& data, unsigned mode,
                          std::string& err)
{
    // The temporary file sits in the same folder, so the rename stays on one file system and
    // replaces path in a single step; mkostemp fills in the six X's and creates the file
    // exclusively.
    std::string tmpl = path + ".tmp-XXXXXX";
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) {
        err = errno_text(path);
        return false;
    }
    // fsync before the rename, so the name never points at content not yet on disk.
    bool ok = ::fchmod(fd, mode) == 0 && write_all(fd, data.data(), data.size()) && ::fsync(fd) == 0;
    if (!ok)
        err = errno_text(path);
    // A failing close is reported only when nothing failed earlier, so err keeps the first
    // failure.
    if (::close(fd) != 0 && ok) {
        err = errno_text(path);
        ok = false;
    }
    if (ok && ::rename(tmpl.c_str(), path.c_str()) != 0) {
        err = errno_text(path);
        ok = false;
    }
    // On any failure the temporary file is removed and path is left as it was.
    if (!ok)
        ::unlink(tmpl.c_str());
    return ok;
}

bool hp_copy_file(const std::string& src, const std::string& dst, std::string& err)
{
    struct stat st {};
    if (::stat(src.c_str(), &st) != 0) {
        err = errno_text(src);
        return false;
    }
    std::string data;
    if (!hp_read_file(src, data, err))
        return false;
    if (!hp_write_file_atomic(dst, data, 0600, err))
        return false;
    // Access time first, then modification time, both taken from the stat done before reading.
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::utimensat(AT_FDCWD, dst.c_str(), times, 0) != 0) {
        err = errno_text(dst);
        return false;
    }
    return true;
}

bool hp_path_exists(const std::string& path, bool& exists, std::string& err)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        exists = true;
        return true;
    }
    exists = false;
    // ENOTDIR means some part of the path is a file, so the path cannot exist: reported as absent,
    // not as an error.
    if (errno == ENOENT || errno == ENOTDIR)
        return true;
    err = errno_text(path);
    return false;
}

bool hp_make_dirs(const std::string& path, std::string& err)
{
    if (path.empty())
        return true;
    std::string cur;
    size_t pos = 0;
    while (pos != std::string::npos) {
        // Searching from pos + 1 passes over a leading slash; "/a/b" yields "/a", then "/a/b", the
        // last prefix being the whole path once no slash is left.
        pos = path.find('/', pos + 1);
        cur = path.substr(0, pos);
        if (cur.empty() || cur == "/")
            continue;
        // EEXIST is accepted even when the entry is a file; the final stat catches that case.
        if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) {
            err = errno_text(cur);
            return false;
        }
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        err = path + ": not a folder";
        return false;
    }
    return true;
}
