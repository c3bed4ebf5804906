#include "tools/sign/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace sign {

namespace {

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// A descriptor closed on every path; close() reports what a failed close says.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool close() {
        int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

// A temporary file that is removed unless it was renamed into place.
class TempFile {
public:
    explicit TempFile(std::string path) : path_(std::move(path)) {}
    ~TempFile() {
        if (!path_.empty()) unlink(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const char* path() const { return path_.c_str(); }
    bool rename_to(const std::string& target) {
        if (rename(path_.c_str(), target.c_str()) != 0) return false;
        path_.clear();
        return true;
    }

private:
    std::string path_;
};

bool write_all(int fd, const uint8_t* data, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t k = write(fd, data + done, n - done);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        done += static_cast<size_t>(k);
    }
    return true;
}

std::string directory_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// What the output name leads to. A regular file, or a name not yet taken, is replaced
// through a temporary file beside it; a link to a regular file keeps its link and gets
// its target replaced. Anything else (a device, a pipe, a dangling link) is written in
// place: there is no file content there to lose.
struct Target {
    bool in_place = false;
    bool existed = false;
    std::string path;
    struct stat st = {};
};

Target target_of(const char* path) {
    Target t;
    t.path = path;
    struct stat by_name;
    if (lstat(path, &by_name) != 0) return t;
    if (stat(path, &t.st) != 0 || !S_ISREG(t.st.st_mode)) {
        t.in_place = true;
        return t;
    }
    t.existed = true;
    if (S_ISLNK(by_name.st_mode)) {
        char* real = realpath(path, nullptr);
        if (real) t.path = real;
        std::free(real);
    }
    return t;
}

bool write_in_place(const char* path, const uint8_t* data, size_t n) {
    Fd fd(open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0) {
        std::fprintf(stderr, "ERROR: cannot create '%s'\n", path);
        return false;
    }
    if (!write_all(fd.get(), data, n)) {
        std::fprintf(stderr, "ERROR: cannot write '%s'\n", path);
        return false;
    }
    if (!fd.close()) {
        std::fprintf(stderr, "ERROR: cannot close '%s'\n", path);
        return false;
    }
    return true;
}

mode_t new_file_mode() {
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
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
    Target target = target_of(path);
    if (target.in_place) return write_in_place(path, data, n);

    // The output may be the input: the old file stays whole until the new one is.
    std::string name = directory_of(target.path) + "/.sign-XXXXXX";
    int raw = mkostemp(name.data(), O_CLOEXEC);
    if (raw < 0) {
        std::fprintf(stderr, "ERROR: cannot create '%s'\n", path);
        return false;
    }
    Fd fd(raw);
    TempFile temp(name);
    if (target.existed) {
        // Owner and mode as the file had them. Only root may give a file away; a file
        // that stays ours must not keep set-id bits meant for another owner.
        mode_t mode = target.st.st_mode & 07777;
        if (fchown(fd.get(), target.st.st_uid, target.st.st_gid) != 0) mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
        fchmod(fd.get(), mode);
    } else {
        fchmod(fd.get(), new_file_mode());
    }
    if (!write_all(fd.get(), data, n) || fsync(fd.get()) != 0) {
        std::fprintf(stderr, "ERROR: cannot write '%s'\n", path);
        return false;
    }
    if (!fd.close()) {
        std::fprintf(stderr, "ERROR: cannot close '%s'\n", path);
        return false;
    }
    if (!temp.rename_to(target.path)) {
        std::fprintf(stderr, "ERROR: cannot create '%s'\n", path);
        return false;
    }
    // The new name survives a crash only once its directory is on disk too.
    Fd dir(open(directory_of(target.path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) fsync(dir.get());
    return true;
}

}  // namespace sign
