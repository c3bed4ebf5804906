/*
 * Builds the whole map text in memory, then puts it in place through a temporary file in the
 * target's own directory. TempFile owns both the descriptor and the name: its destructor removes
 * whatever commit has not renamed, so an early return in write_map_file leaves nothing behind.
 */
#include "tools/senmap/map_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace senmap {

namespace {

// The temporary file until it has been renamed into place.
class TempFile {
public:
    explicit TempFile(const std::string& target) : path_(target + ".XXXXXX") {
        fd_ = mkstemp(&path_[0]);
        if (fd_ < 0) path_.clear();
    }
    ~TempFile() {
        if (fd_ >= 0) close(fd_);
        // An empty path_ means that nothing is left to remove: either mkstemp failed or commit has
        // renamed the file.
        if (!path_.empty()) unlink(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    int fd() const { return fd_; }
    bool write_all(const std::string& text) {
        const char* p = text.data();
        size_t left = text.size();
        while (left > 0) {
            ssize_t n = ::write(fd_, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            p += n;
            left -= static_cast<size_t>(n);
        }
        return true;
    }
    // Flushed to disk, closed and renamed to target; false (errno set) on failure.
    bool commit(const std::string& target) {
        // mkstemp creates the file with mode 0600, so it is opened to other readers here. fsync
        // comes before the rename, or a crash could leave the final name on a file whose data
        // never reached the disk.
        if (fchmod(fd_, 0644) != 0 || fsync(fd_) != 0) return false;
        int fd = fd_;
        // Given up before close, because the destructor would otherwise close the same number
        // again, even after a failed close.
        fd_ = -1;
        if (close(fd) != 0 || rename(path_.c_str(), target.c_str()) != 0) return false;
        path_.clear();
        return true;
    }

private:
    std::string path_;
    int fd_ = -1;
};

}  // namespace

bool write_map_file(const std::string& path, const MapEntries& entries, std::string* error) {
    std::string text = "# SEN -> backend, written by senmap\n";
    for (const auto& e : entries) text += e.first + " " + e.second + "\n";
    TempFile tmp(path);
    if (tmp.fd() < 0) {
        *error = std::string("cannot create a file beside ") + path + ": " + std::strerror(errno);
        return false;
    }
    if (!tmp.write_all(text) || !tmp.commit(path)) {
        *error = std::string("cannot write ") + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace senmap
