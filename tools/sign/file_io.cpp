#include "tools/sign/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace sign {

namespace {

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Removes path only when it still names the regular file that was written: a device
// such as /dev/full, or a name that was replaced meanwhile, is left alone.
void remove_partial(const char* path, const struct stat& written) {
    struct stat by_name;
    if (lstat(path, &by_name) != 0) return;
    if (!S_ISREG(by_name.st_mode) || written.st_dev != by_name.st_dev ||
        written.st_ino != by_name.st_ino)
        return;
    unlink(path);
}

}  // namespace

bool read_whole_file(const char* path, Bytes* out) {
    File f(std::fopen(path, "rb"));
    if (!f) {
        std::fprintf(stderr, "ERROR: cannot open '%s'\n", path);
        return false;
    }
    // A directory opens and seeks, and then claims an absurd size.
    struct stat st;
    if (fstat(fileno(f.get()), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "ERROR: cannot read '%s'\n", path);
        return false;
    }
    if (std::fseek(f.get(), 0, SEEK_END) != 0) {
        std::fprintf(stderr, "ERROR: cannot seek '%s'\n", path);
        return false;
    }
    long size = std::ftell(f.get());
    if (size < 0) {
        std::fprintf(stderr, "ERROR: cannot determine size of '%s'\n", path);
        return false;
    }
    if (std::fseek(f.get(), 0, SEEK_SET) != 0) {
        std::fprintf(stderr, "ERROR: cannot rewind '%s'\n", path);
        return false;
    }
    if (!out->allocate(static_cast<size_t>(size))) {
        std::fprintf(stderr, "ERROR: out of memory\n");
        return false;
    }
    if (std::fread(out->data.get(), 1, out->size, f.get()) != out->size) {
        std::fprintf(stderr, "ERROR: cannot read '%s'\n", path);
        return false;
    }
    return true;
}

bool write_whole_file(const char* path, const uint8_t* data, size_t n) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        std::fprintf(stderr, "ERROR: cannot create '%s'\n", path);
        return false;
    }
    struct stat written;
    bool removable = fstat(fd, &written) == 0 && S_ISREG(written.st_mode);
    size_t done = 0;
    while (done < n) {
        ssize_t k = write(fd, data + done, n - done);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) {
            std::fprintf(stderr, "ERROR: cannot write '%s'\n", path);
            close(fd);
            if (removable) remove_partial(path, written);
            return false;
        }
        done += static_cast<size_t>(k);
    }
    // A failed close can mean the data never reached the file.
    if (close(fd) != 0) {
        std::fprintf(stderr, "ERROR: cannot close '%s'\n", path);
        if (removable) remove_partial(path, written);
        return false;
    }
    return true;
}

}  // namespace sign
