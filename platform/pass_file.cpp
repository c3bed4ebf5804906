/*
 * Takes a pass phrase from the first line of a file and later wipes it from memory. File type and
 * permissions are checked on the open descriptor before a byte is read. The text passes through a
 * stack buffer, zeroed on each return once reading has begun; the caller's copy stays until
 * forget_pass.
 */
#include "platform/pass_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/net.h"

namespace brix {

bool read_pass_file(const std::string& path, std::string* pass, std::string* error) {
    // The mode is checked on the file that was opened, not on a name that may have
    // changed in between.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) {
        *error = "cannot open the pass-phrase file " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = "the pass-phrase file " + path + " is not a regular file";
        return false;
    }
    // Any group or other bit refuses the file: 0640 & 077 leaves 040, while 0600 leaves 0.
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        *error = "the pass-phrase file " + path + " has mode " + mode +
                 ": only its owner may have access to it (chmod 600 " + path + ")";
        return false;
    }
    // The first line and one byte more, to tell a line that is too long.
    char buf[kMaxPassBytes + 3];
    size_t held = 0;
    // A read may return less than asked, so reading goes on until a newline, end of file or a full
    // buffer.
    while (held < sizeof buf) {
        ssize_t n = ::read(fd.get(), buf + held, sizeof buf - held);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = "cannot read the pass-phrase file " + path + ": " + std::strerror(errno);
            explicit_bzero(buf, sizeof buf);
            return false;
        }
        if (n == 0) break;
        held += static_cast<size_t>(n);
        if (std::memchr(buf, '\n', held)) break;
    }
    const char* lf = static_cast<const char*>(std::memchr(buf, '\n', held));
    size_t len = lf ? static_cast<size_t>(lf - buf) : held;
    if (len > 0 && buf[len - 1] == '\r') --len;
    // A 1023-byte phrase with CR LF takes 1025 of the 1026 bytes; a longer line still leaves len
    // above 1023.
    bool fits = len <= kMaxPassBytes;
    if (fits) pass->assign(buf, len);
    explicit_bzero(buf, sizeof buf);
    if (!fits) *error = "the pass phrase in " + path + " is longer than " + std::to_string(kMaxPassBytes) + " bytes";
    return fits;
}

void forget_pass(std::string* pass) {
    // clear() alone would only reset the length and leave the characters in memory.
    if (!pass->empty()) explicit_bzero(&(*pass)[0], pass->size());
    pass->clear();
}

}  // namespace brix
